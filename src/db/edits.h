#pragma once
// The statements of stored edit records and of edited copies: the `edits_json` column, the
// source lookup of an item, and the copy of an item's dates, camera data and position to the row
// of its edited copy. Every function runs on a connection the caller holds and throws DbError.
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.h"

namespace velvio::db {

// Stores the text (or NULL) and touches `updated_at`; an id without a row changes nothing.
void set_edits_json(Connection& conn, int64_t media_id, const std::optional<std::string>& edits_json);
// The stored text; none when it is NULL or no row has the id.
std::optional<std::string> get_edits_json(Connection& conn, int64_t media_id);

// The item's `source_id`. A missing row or a NULL value fails (DbError).
int64_t get_media_source_id(Connection& conn, int64_t media_id);

// Copies date_taken, date_imported, date_modified, the camera and lens columns and the GPS
// position from `from_id` to `to_id`, and sets its size and `metadata_extracted`.
void copy_media_metadata(Connection& conn, int64_t from_id, int64_t to_id, int64_t width, int64_t height);

}  // namespace velvio::db
