#pragma once
// The trash: media rows stay in the catalogue, flagged, until they are restored or purged.
#include <cstdint>
#include <vector>

#include "db/sqlite.h"

namespace velvio::db {

// Moves the items to the trash with one statement (is_deleted, deleted_at now) and returns the
// number of rows changed; ids without a row are not counted. Files, thumbnails, memberships and
// the sync outbox are left alone. Throws DbError; no row changes then. The caller holds the
// write connection.
int64_t soft_delete_media(Connection& conn, const std::vector<int64_t>& ids);

}  // namespace velvio::db
