#pragma once
// Applying the server's change feed to the catalogue: tags, albums and media created, changed or
// deleted on another PC, and tag assignments and album memberships added or removed there. A
// change names its entity by server id; entities this PC has not paired, or whose row is gone
// here, are passed over, except creates, which find or make the local row and pair it. A tag or
// album is found by name as its table compares names; a rename into a name another one has here
// merges the two, so equal names end on one row on every PC. Runs on the sync task with its own
// connection, one change at a time, each in a transaction of its own (poll.h).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/queries.h"
#include "db/sqlite.h"
#include "sync/config.h"
#include "sync/change_keys.h"
#include "sync/records.h"

namespace velvio::sync {

// Media whose thumbnail another PC made again: (id, file_path, media_type) as the catalogue holds them.
using RegenerationList = std::vector<db::MediaFile>;

// A catalogued row just paired with a record the server held before (another PC uploaded the same
// file first): the row takes the record's favourite, trash, date taken and edits from
// `server_fields` (keys as in a media record), except the fields that a change still queued here
// will write on the server (`queued`, from queued_change_keys), which reach the server later and
// win there too. An item in the trash here, or starred here, stays so, and that goes to the
// server: a PC keeps its own trash and favourites when it joins. Throws db::DbError.
void adopt_server_media(db::Connection& conn, int64_t local_id, int64_t server_id, const Json& server_fields,
                        const WrittenKeys& queued);
void adopt_server_media(db::Connection& conn, int64_t local_id, const RemoteMedia& record, const WrittenKeys& queued);

// A server record of an item this PC removed (deleted from disk, or from the catalogue) before it
// was paired: the record is trashed on the server, once, and trashed again when another PC
// restores it. Throws db::DbError.
void trash_record_of_removed_item(db::Connection& conn, int64_t server_id);

// Asked inside a change's transaction, with the write lock held, what is left of the change to
// apply (none: nothing): what the catalogue holds then stays as it is until the change is applied.
using LastLook = std::function<std::optional<SyncChange>(const SyncChange&)>;

// Asked inside a change's transaction, before it writes, whether this PC wrote `field` (a colour or
// description) of the tag or album row `local_id` in a change that reaches the server after the one
// being applied: its value is then the later one.
using WrittenHereLater = std::function<bool(RecordKind kind, int64_t local_id, std::string_view field)>;

// Applies one change inside the caller's transaction, begun IMMEDIATE (the last look is taken
// with the write lock held), which it leaves to the caller to commit or roll back: every catalogue
// failure throws db::DbError, whatever it wrote before. An unknown (entity type, action) pair is
// logged and counts as applied; a relative path that would leave the shared root and an edit record
// the strict reader refuses are logged and left out.
// A rename that joins its row to another row here leaves that row's colour or description as it
// is when `written_later` says this PC wrote it later.
void apply_remote_change(db::Connection& conn, const SyncChange& change, const SyncConfig& config,
                         RegenerationList& regeneration, const LastLook& last_look = {},
                         const WrittenHereLater& written_later = {});

}  // namespace velvio::sync
