#pragma once
// Catalogue maintenance: removing the rows of files that are gone or that a cloud client left in
// its temporary folders, deleting thumbnail and preview files that belong to no live item, and
// explaining in the log why items have no thumbnail.
//
// The callers hold the catalogue lock they took for the whole run, file-system work included;
// nothing here takes a lock, queues a sync change or sends an event.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.h"
#include "db/maintenance.h"
#include "db/sqlite.h"
#include "platform/file_io.h"

namespace velvio::services {

struct OrphanCleanupResult {
  int64_t total_checked = 0;
  int64_t orphans_found = 0;
  int64_t orphans_removed = 0;
};
void to_json(Json& j, const OrphanCleanupResult& r);

// Removes the live rows whose files are gone (services/file_presence.h). Catalogue errors come as
// DbError from the listing ("Database error") and as PurgeError from the removal.
struct PurgeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
OrphanCleanupResult cleanup_orphaned_media(db::Connection& conn);

// Removes the rows (trashed ones too) whose paths lie in a cloud client's temporary folders.
// Returns [found, deleted]. Throws DbError.
std::pair<int64_t, int64_t> cleanup_cloud_placeholders(db::Connection& conn);

// A path in the form two paths are compared in: component by component, so doubled separators,
// "." components and a trailing separator make no difference; letter case counts.
std::string comparable_path(const std::filesystem::path& path);

struct SweepTotals {
  int64_t checked = 0;
  int64_t deleted = 0;
};

// Deletes every regular file below `folder` (subfolders included, links neither followed nor
// counted) whose comparable path is not in `expected`. Never fails: a folder that cannot be read
// is skipped, a file that cannot be deleted is logged and left.
void sweep_orphaned_previews_and_thumbnails(const platform::RealFolder& folder,
                                            const std::unordered_set<std::string>& expected, SweepTotals& totals,
                                            int64_t& bytes_freed);

struct ThumbnailCleanupResult {
  int64_t thumbnails_checked = 0;
  int64_t thumbnails_deleted = 0;
  int64_t previews_checked = 0;
  int64_t previews_deleted = 0;
  int64_t bytes_freed = 0;
};
void to_json(Json& j, const ThumbnailCleanupResult& r);

// Deletes the thumbnail and preview files that no live row expects under the current shared
// root setting. Throws DbError when the rows cannot be listed.
ThumbnailCleanupResult cleanup_orphaned_thumbnails(db::Connection& conn);

struct ThumbnailDiagnosis {
  int64_t total_missing = 0;
  std::vector<std::pair<std::string, int64_t>> by_type;
  std::vector<std::pair<std::string, int64_t>> by_extension;
  int64_t zero_size_count = 0;
  int64_t temp_folder_count = 0;
  int64_t onedrive_count = 0;
  int64_t duplicate_paths = 0;
  std::vector<db::MissingThumbnailSample> samples;
  std::vector<std::string> test_results;
};
void to_json(Json& j, const ThumbnailDiagnosis& d);

// How many samples get a test generation, whatever the sample limit.
inline constexpr size_t kDiagnosisTests = 5;

// Gathers the figures on the live rows without a thumbnail (at most `sample_limit` samples; a
// negative limit means all), logs the report, and test-generates the first samples' thumbnails
// into a private temporary folder (ffmpeg looked for in `bin_dir` first). Throws DbError on the
// first failing statement, before any report line.
ThumbnailDiagnosis diagnose_missing_thumbnails(db::Connection& conn, int64_t sample_limit,
                                               const std::optional<std::filesystem::path>& bin_dir);

}  // namespace velvio::services
