#pragma once
// The statements behind catalogue maintenance: the live rows and their files, the rows a cloud
// client left in its temporary folders, and the figures of the report on items without a thumbnail.
//
// Every function runs on a connection the caller holds and throws DbError; none takes a lock of
// its own. Removing rows is in db/purge.h.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"

namespace velvio::db {

struct LiveMediaFile {
  int64_t id = 0;
  std::string file_path;
  std::optional<int64_t> source_id;
};

// Every row not in the trash, in the order SQLite returns them (a bad row fails the whole list).
std::vector<LiveMediaFile> list_live_media_files(Connection& conn);

// The rows (trashed ones too) whose paths lie in a cloud client's temporary folders.
std::vector<int64_t> list_cloud_temporary_media(Connection& conn);

// A text and its number of rows, as the report lists them.
using CountedText = std::pair<std::string, int64_t>;

// The live, non-empty rows without a thumbnail, and the same rows by figure.
int64_t count_missing_thumbnails(Connection& conn);
std::vector<CountedText> count_missing_thumbnails_by_type(Connection& conn);
// The 20 most frequent extensions (the text after the name's first "."), most frequent first.
std::vector<CountedText> count_missing_thumbnails_by_extension(Connection& conn);
int64_t count_missing_thumbnails_in_onedrive(Connection& conn);
// Live rows without a thumbnail that are empty, or that lie in a cloud client's temporary folders.
int64_t count_empty_without_thumbnail(Connection& conn);
int64_t count_cloud_temporary_without_thumbnail(Connection& conn);
// Paths that more than one live, non-empty row holds.
int64_t count_duplicate_paths(Connection& conn);

struct MissingThumbnailSample {
  int64_t id = 0;
  std::string file_path;
  std::string file_name;
  int64_t file_size = 0;
  std::string media_type;
};
void to_json(Json& j, const MissingThumbnailSample& s);

// The first rows without a thumbnail by id (a negative limit means all); rows with a NULL path,
// name or type are passed over.
std::vector<MissingThumbnailSample> sample_missing_thumbnails(Connection& conn, int64_t limit);

// Whether the item's last thumbnail attempt failed; false for an unknown id.
bool thumbnail_failed(Connection& conn, int64_t media_id);

}  // namespace velvio::db
