#pragma once
// The sources table: the folders the library is made of, with their switches and item counts,
// and the removal of a source together with every row that points at its media.
//
// Every function runs on a connection the caller holds (the write connection for changes) and
// throws DbError; none takes a lock of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"

namespace velvio::db {

struct Source {
  int64_t id = 0;
  std::string path;
  std::string source_type;
  std::optional<std::string> display_name;
  bool is_active = true;
  std::optional<std::string> last_scanned_at;
  std::string created_at;
  bool scan_subfolders = true;
  bool watch_enabled = false;
  int64_t item_count = 0;
};
void to_json(Json& j, const Source& s);

int64_t insert_source(Connection& conn, const std::string& path,
                      const std::optional<std::string>& display_name);  // DbError "Failed to insert source"
std::vector<Source> load_sources(Connection& conn);
std::optional<Source> get_source_by_path(Connection& conn, const std::string& path);
std::optional<Source> get_source_by_id(Connection& conn, int64_t id);
// The active sources with watching enabled (a NULL switch does not match), newest first.
std::vector<Source> load_watched_sources(Connection& conn);
void mark_source_scanned(Connection& conn, int64_t id);

// Writes the given fields of a source; runs nothing when none is given.
void update_source_fields(Connection& conn, int64_t source_id, const std::optional<std::string>& display_name,
                          std::optional<bool> scan_subfolders, std::optional<bool> watch_enabled);

// Every media row of the source, trashed and empty files included.
int64_t count_source_media(Connection& conn, int64_t source_id);

// Deletes the source, its media rows and the tag, album and duplicate-group rows that point at
// them, in one transaction: all or nothing. Returns the number of media rows the source had.
int64_t delete_source_with_media(Connection& conn, int64_t source_id);

// The id and folder of every source, in the order SQLite returns them.
std::vector<std::pair<int64_t, std::string>> list_source_folders(Connection& conn);

}  // namespace velvio::db
