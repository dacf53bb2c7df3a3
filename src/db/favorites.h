#pragma once
// The favourite flag of media rows. The flag is written whatever the row's trash state; only
// `is_favorite` and `updated_at` change. The caller holds the write connection.
#include <cstdint>
#include <optional>
#include <span>

#include "db/sqlite.h"

namespace velvio::db {

// One item; an id without a row is no error. Throws DbError.
void set_media_favorite(Connection& conn, int64_t media_id, bool is_favorite);

// Every listed item with one statement (the flag, then one parameter per id); returns the rows
// changed, so an id given twice counts once and an id without a row not at all. Throws DbError.
int64_t set_favorites(Connection& conn, std::span<const int64_t> ids, bool is_favorite);

// The item's flag; none when there is no such row. Throws DbError.
std::optional<bool> media_is_favorite(Connection& conn, int64_t media_id);

}  // namespace velvio::db
