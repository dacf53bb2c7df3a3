#pragma once
// Favourites: the flag of one item or of many at once, queued for the sync server as
// "media_favorite" for every item that has a server id. Callers hold the write connection.
#include <cstdint>
#include <span>

#include "core/events.h"
#include "db/records.h"
#include "db/sqlite.h"

namespace velvio::services {

// Throws DbError; nothing is queued then.
void set_media_favorite(db::Connection& conn, int64_t media_id, bool is_favorite);

// A member of the bulk-change procedure (services/bulk_change.h), operation "favorite".
db::BulkResult set_bulk_favorite(db::Connection& conn, EventSink& events, std::span<const int64_t> ids,
                                 bool is_favorite);

}  // namespace velvio::services
