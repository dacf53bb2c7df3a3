#pragma once
// The outbox through which every change that other PCs must learn is queued for the sync server.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/json.h"
#include "core/outbox_action.h"
#include "core/outbox_payload.h"
#include "db/outbox.h"
#include "db/sqlite.h"

namespace velvio::services {

// A queued change is given up after this many refusals of it by the server (sync/outbox.h).
inline constexpr int64_t kOutboxMaxAttempts = 5;

// Whether changes are queued now: while sync runs (the setting `sync_enabled` is exactly "true"),
// and while it is stopped on a PC that has synced or holds changes queued while sync ran
// (db::has_synced), so that what the user does meanwhile is sent when sync starts again, after them.
// A PC that never synced and holds nothing queued queues nothing: its first push sends the library
// as it then is. (Queued changes go up as they were queued, the first push leaving to them the tags
// and albums whose create waits, and a star given to an item before its pairing wins over the
// server's: a later change not queued would be overtaken by them.) An unreadable setting counts as
// off. Work that would look up many server ids asks once, first.
bool outbox_queues(db::Connection& conn);

// Queues one change on the caller's connection (so it commits or rolls back with the caller's own
// transaction), only while outbox_queues. The payload is stored as compact JSON with the members
// of every object sorted by name. Never fails its caller: a failed insert is logged and the change
// dropped.
void enqueue_outbox_change(db::Connection& conn, OutboxAction action, const Json& payload);
// The same for the sync task's own changes, which are whole or not at all: a failed read of the
// setting or a failed insert throws db::DbError, and the caller's transaction goes with it.
void queue_outbox_change(db::Connection& conn, OutboxAction action, const Json& payload);

// What becomes of a change of an item that has no server id yet. The user's own changes of a live
// item (favourite, date, edits, a restore from the trash) wait under the item's local id until the
// upload pairs it, or until this PC pairs it with the record another PC uploaded of the same file
// (which may be in the trash there): what the user did before that would otherwise never reach the
// others. What media processing finds goes up with the upload, and a trash with the first push that
// pairs the item (one in the trash is not uploaded), so neither is queued.
enum class Unuploaded { skip, wait_for_upload };

// The change to queue for many items at once with db::insert_media_outbox_changes (inside the
// caller's transaction), or none while nothing is queued. `payload` holds no "remote_id"; each row gets
// exactly the text that queue_media_change would write for its item.
std::optional<db::MediaOutboxChange> media_outbox_change(db::Connection& conn, OutboxAction action,
                                                         const Json& payload = Json::object(),
                                                         Unuploaded unuploaded = Unuploaded::skip);

// Drops what media_outbox_change(conn, action, payload, Unuploaded::wait_for_upload) queued for
// `media_ids` and still holds under their local ids (also while sync is off): for a later change
// that undoes it before the items reach the server. Throws db::DbError.
void drop_waiting_media_changes(db::Connection& conn, OutboxAction action, const Json& payload,
                                std::span<const int64_t> media_ids);

// Queues `action` with the payload and the item's server id as `remote_id` when the item has
// one, or (with wait_for_upload, while its row remains) its id as `local_id`; items whose id cannot
// be looked up get none. True when one was queued.
bool queue_media_change(db::Connection& conn, int64_t media_id, OutboxAction action,
                        Json payload = Json::object(), Unuploaded unuploaded = Unuploaded::skip);

// The media item as a link change (a tag or album membership) names it: {"media_remote_id": its
// server id}, or, while it has not been uploaded, {"media_local_id": its id}, which the sync task
// turns into the server id once the upload paired the item. None when there is no such item (or
// it cannot be looked up).
std::optional<Json> media_link_reference(db::Connection& conn, int64_t media_id);

// Queues a "media_update" with the changed fields, as queue_media_change does.
bool queue_media_update(db::Connection& conn, int64_t media_id, Json fields,
                        Unuploaded unuploaded = Unuploaded::skip);

}  // namespace velvio::services
