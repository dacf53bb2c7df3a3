#pragma once
// The media rows that path reconciliation looks at, and the one change it makes: pointing a row at
// the file where this PC has it. Runs on the connection the caller holds; throws DbError.
#include <cstdint>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace velvio::db {

struct MediaPathRow {
  int64_t id = 0;
  std::string file_path;
  std::string file_name;
  int64_t file_size = 0;
};

// Every live media row, read into memory. Throws only when the query cannot be prepared; a row
// whose columns are not (integer, text, text, integer) is skipped, and a failure while stepping
// ends the list there.
std::vector<MediaPathRow> load_live_media_paths(Connection& conn);

// Sets the row's file_path; throws when the statement fails (another row holding the path, ...).
void update_media_path(Connection& conn, int64_t media_id, const std::string& path);

}  // namespace velvio::db
