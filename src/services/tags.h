#pragma once
// Tags and their assignment to items, with the sync actions that tell the other PCs: a new tag
// ("tag_create", with its local id, as it has no server id yet), a changed or deleted tag
// ("tag_update", "tag_delete") and every link added or removed ("media_tag_add",
// "media_tag_remove"). A tag or item without a server id yet is named by its local id
// ("tag_local_id", "media_local_id"); the sync task sends the change once both are on the server.
//
// Callers hold the write connection for the whole call, sync actions included. Catalogue failures
// throw DbError and queue nothing; none of these uses a transaction, except the bulk link, which
// follows the bulk-change procedure (services/bulk_change.h).
#include <cstdint>
#include <span>

#include "core/events.h"
#include "db/records.h"
#include "db/sqlite.h"

namespace velvio::services {

// The new tag's id.
int64_t create_tag(db::Connection& conn, const db::NewTag& tag);

// Renames, then recolours, each only when given; a rename stays when the recolouring fails. A tag
// with a server id is queued as changed, with both fields (null when not given), even when neither
// was given.
void update_tag(db::Connection& conn, int64_t tag_id, const db::UpdateTag& updates);

// Removes the tag's links and the tag; its server id, looked up first, is queued as deleted.
void delete_tag(db::Connection& conn, int64_t tag_id);

// One statement per tag id in the order given, no transaction (links made or removed before a
// failure stay so); the links inserted or deleted. Every requested tag that exists is queued for
// the item, whether or not its link changed.
int64_t add_tags_to_media(db::Connection& conn, int64_t media_id, std::span<const int64_t> tag_ids);
int64_t remove_tags_from_media(db::Connection& conn, int64_t media_id, std::span<const int64_t> tag_ids);

// A member of the bulk-change procedure, operation "tags": the unit is one pair of an item and a tag
// (n = items x tags), the chunks are 500 items with every tag, the count is the links inserted, and
// "media_tag_add" is queued per pair of existing item and tag. Failures throw Error with
// "Failed to bulk add tags: {}".
db::BulkResult add_tags_to_media_bulk(db::Connection& conn, EventSink& events, std::span<const int64_t> media_ids,
                                      std::span<const int64_t> tag_ids);

}  // namespace velvio::services
