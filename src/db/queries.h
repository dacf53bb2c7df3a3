#pragma once
// Shared statements on single media rows: the insert, the existence check, one row in its short
// or full form. The column readers the row queries share are in column_readers.h, the sources table
// in sources.h.
//
// Every function runs on a connection the caller holds and throws DbError; none takes a lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/column_readers.h"
#include "db/media_columns.h"
#include "db/sqlite.h"

namespace velvio::db {

// One whole media row, as the detail view, the exports and printing read it.
struct MediaDetail : MediaColumns {
  int64_t id = 0;
  std::string file_path;
  std::optional<double> duration_seconds;
  std::string date_imported;
  std::optional<std::string> edits_json;
};
void to_json(Json& j, const MediaDetail& m);

struct NewMedia {
  int64_t source_id = 0;
  std::string file_path;
  std::string file_name;
  int64_t file_size = 0;
  std::optional<std::string> file_hash;
  std::string media_type;  // "photo" or "video"
  std::optional<std::string> date_modified;
};

// The short form of a media row.
struct MediaFile {
  int64_t id = 0;
  std::string file_path;
  std::string media_type;
};

int64_t insert_media(Connection& conn, const NewMedia& media);  // DbError "Failed to insert media"
bool media_exists(Connection& conn, const std::string& path);
int64_t count_local_media(Connection& conn);
std::optional<MediaFile> get_media_file(Connection& conn, int64_t id);
std::optional<MediaDetail> get_media_detail_row(Connection& conn, int64_t id);

// Brings a catalogued file's stored size and modification time up to date; returns the number of
// rows changed (none when both already match).
int64_t update_media_file_stat(Connection& conn, const std::string& file_path, int64_t size,
                               const std::optional<std::string>& modified);


}  // namespace velvio::db
