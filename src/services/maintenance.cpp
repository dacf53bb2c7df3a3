/*
 * Brings the catalogue and the thumbnail and preview caches back in line with each other and with
 * the files on disk, and reports on items that lack a thumbnail. Two clean-ups purge catalogue
 * rows: those whose file is gone, and those listed as cloud temporaries. The cache clean-up works
 * the other way round: it derives from the live rows which cache files should exist, then deletes
 * the files outside that set, so the set must be complete before a sweep begins. The diagnosis
 * gathers counts first and then tries a few samples for real in a temporary folder.
 */
#include "services/maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "platform/dir_walker.h"
#include "platform/known_folders.h"
#include "platform/temp_folder.h"
#include "services/thumbnails/cache_paths.h"
#include "services/file_presence.h"
#include "services/thumbnails/thumbnail.h"
#include "platform/file_io.h"
#include "utils/path_text.h"
#include "db/purge.h"
#include "db/settings.h"
#include "db/sources.h"
#include "utils/shared_root.h"
#include "platform/media_file.h"
#include "platform/system.h"

namespace velvio::services {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLog = log::target::kCommands;

// The pairs as a debug listing: [("photo", 3), ("video", 1)].
std::string debug_pairs(const std::vector<std::pair<std::string, int64_t>>& pairs) {
  std::vector<std::string> items;
  for (const auto& [text, n] : pairs) items.push_back(fmt::format("({}, {})", utils::quoted_path(text), n));
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// The bytes that one read of at most 16 bytes gives from the file's start, as lower-case hex
// pairs; empty when the file cannot be opened or read.
std::string header_hex(const std::string& path) {
  std::vector<uint8_t> head;
  try {
    head = platform::MediaFile::open(path).read_head(16);
  } catch (const std::exception&) {
    // The caller prints this between brackets, so an unreadable file shows as header=[] and the
    // rest of its line is still reported.
    return "";
  }
  std::vector<std::string> bytes;
  // Two digits for each byte, zero-padded: the bytes 255, 216, 10 come out as "ff d8 0a".
  for (uint8_t byte : head) bytes.push_back(fmt::format("{:02x}", byte));
  return fmt::format("{}", fmt::join(bytes, " "));
}

// Makes one sample's thumbnail in the private folder and removes it again.
std::string test_generation(const db::MissingThumbnailSample& sample, std::unique_ptr<platform::TempFolder>& folder,
                            const std::optional<fs::path>& bin_dir) {
  try {
    // The first call makes the folder and the caller keeps it for the samples that follow. Because
    // it is made inside the try, a failure becomes this sample's FAIL text; the pointer stays null
    // and the next sample tries again.
    if (!folder) folder = std::make_unique<platform::TempFolder>("velvio-diag");
    const fs::path destination = *folder / fmt::format("diag_thumb_{}.jpg", sample.id);
    generate_thumbnail(sample.file_path, destination, false, bin_dir);
    std::error_code ignored;
    // The outcome is already known here, so an error in removing the test file must not turn a
    // success into a failure.
    platform::os().remove(destination, ignored);
    return "OK: generated successfully";
  } catch (const std::exception& e) {
    return fmt::format("FAIL: {}", e.what());
  }
}

}  // namespace

void to_json(Json& j, const OrphanCleanupResult& r) {
  j = Json::object();
  j["total_checked"] = r.total_checked;
  j["orphans_found"] = r.orphans_found;
  j["orphans_removed"] = r.orphans_removed;
}

OrphanCleanupResult cleanup_orphaned_media(db::Connection& conn) {
  const auto rows = db::list_live_media_files(conn);
  FilePresence presence(db::list_source_folders(conn));
  std::vector<int64_t> orphans;
  int64_t unreachable = 0;
  for (const auto& row : rows) {
    switch (presence.check(row.file_path, row.source_id).check) {
      case FileCheck::Gone: orphans.push_back(row.id); break;
      // An unreachable file may merely be on a drive that is not mounted. Its row is counted and
      // kept, since purging it would drop the entry of a file that may still exist.
      case FileCheck::Unreachable: ++unreachable; break;
      case FileCheck::Present: break;
    }
  }
  if (unreachable > 0) {
    log::info(kLog, "Kept {} media entries whose files cannot be checked (folder unreachable or access refused)",
              unreachable);
  }

  // The removed count starts at 0 and is filled in by the purge. With 100 rows of which 3 are
  // gone, the result is {100, 3, 0} until then; with none gone it is returned as it is.
  OrphanCleanupResult result{static_cast<int64_t>(rows.size()), static_cast<int64_t>(orphans.size()), 0};
  if (orphans.empty()) return result;
  log::info(kLog, "Found {} orphaned media entries, removing...", orphans.size());
  try {
    result.orphans_removed = db::purge_media_rows(conn, orphans);
  } catch (const std::exception& e) {
    // Only a failed purge becomes a PurgeError; an error from listing the rows or folders passes
    // through with its own type.
    throw PurgeError(e.what());
  }
  log::info(kLog, "Removed {} orphaned entries", result.orphans_removed);
  return result;
}

std::pair<int64_t, int64_t> cleanup_cloud_placeholders(db::Connection& conn) {
  log::info(kLog, "Running cloud placeholder cleanup...");
  const std::vector<int64_t> ids = db::list_cloud_temporary_media(conn);
  const int64_t deleted = db::purge_media_rows(conn, ids);
  log::info(kLog, "Cloud placeholder cleanup complete: found {}, deleted {}", ids.size(), deleted);
  try {
    log::info(kLog, "Current missing thumbnails: {}", db::count_missing_thumbnails(conn));
  } catch (const std::exception&) {
    let_go("only a report line; the clean-up itself is done");
  }
  // First the entries found, then the rows the purge reports as deleted; the two are counted
  // separately and need not agree.
  return {static_cast<int64_t>(ids.size()), deleted};
}

// Rebuilds the path without empty and "." parts, so "/cache/./thumbs//a.jpg" gives
// "/cache/thumbs/a.jpg". It works on the text alone: ".." stays and links are not followed.
// Expected paths and walked paths must both pass through it, or a wanted file would miss its match
// in the set and be deleted.
std::string comparable_path(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.string();
}

void sweep_orphaned_previews_and_thumbnails(const platform::RealFolder& folder,
                                            const std::unordered_set<std::string>& expected, SweepTotals& totals,
                                            int64_t& bytes_freed) {
  platform::walk_directory(folder.path().string(), {}, [&](const platform::WalkEntry& entry) {
    if (entry.type != platform::EntryType::File) return;
    // A running job's new file waits there for its rename; what a stopped job left goes as a whole.
    if (is_in_scratch_folder(fs::path(entry.path).lexically_relative(folder.path()))) return;
    // Counted after the two filters above, so folders and scratch files do not appear in the
    // checked total.
    ++totals.checked;
    if (expected.contains(comparable_path(entry.path))) return;
    struct stat st {};
    // The size has to be read before the removal. If it cannot be read, the file is still removed
    // but adds 0 to the bytes freed.
    const int64_t size = platform::os().lstat(entry.path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    if (!folder.remove_file(fs::path(entry.path).lexically_relative(folder.path()))) {
      log::warn(kLog, "Failed to delete orphaned file {}: {}", entry.path, std::strerror(errno));
      // Leaves only this entry: the file counts as checked but not as deleted, and the walk goes
      // on.
      return;
    }
    ++totals.deleted;
    bytes_freed += size;
  });
}

void to_json(Json& j, const ThumbnailCleanupResult& r) {
  j = Json::object();
  j["thumbnails_checked"] = r.thumbnails_checked;
  j["thumbnails_deleted"] = r.thumbnails_deleted;
  j["previews_checked"] = r.previews_checked;
  j["previews_deleted"] = r.previews_deleted;
  j["bytes_freed"] = r.bytes_freed;
}

ThumbnailCleanupResult cleanup_orphaned_thumbnails(db::Connection& conn) {
  const auto root = db::read_shared_root(conn);
  const auto rows = db::list_live_media_files(conn);

  std::unordered_set<std::string> expected_thumbnails, expected_previews;
  for (const auto& row : rows) {
    // Outside the try blocks on purpose of order: an error here ends the clean-up before anything
    // is swept, whereas skipping the row would expose its cache files to deletion.
    const CacheLocation location = cache_location(row.file_path, root);
    try {
      expected_thumbnails.insert(comparable_path(thumbnail_path(location, row.id)));
    } catch (const std::exception&) {
      let_go("an item whose thumbnail name cannot be formed has no file to keep");
    }
    // A try of its own, so that an item whose thumbnail name fails can still protect its preview.
    try {
      expected_previews.insert(comparable_path(preview_path(location, row.id)));
    } catch (const std::exception&) {
      let_go("an item whose preview name cannot be formed has no file to keep");
    }
  }
  log::info(kLog, "Cleanup: {} media items \u2192 {} expected thumbs, {} expected previews", rows.size(),
            expected_thumbnails.size(), expected_previews.size());

  // The sweeps pass over scratch folders, so abandoned ones are dealt with here.
  remove_abandoned_scratch_folders(root);
  // Totals are kept for each kind and add up over the shared root and the local folders;
  // bytes_freed runs through all the sweeps.
  SweepTotals thumbnails, previews;
  int64_t bytes_freed = 0;
  // Each folder is swept only as a real folder under its root: one that is a link, or missing, is
  // passed over.
  auto sweep = [&](CacheKind kind, const std::optional<std::string>& in_root,
                   const std::unordered_set<std::string>& expected, SweepTotals& totals) {
    try {
      sweep_orphaned_previews_and_thumbnails(open_cache_folder(kind, in_root, false), expected, totals, bytes_freed);
    } catch (const std::exception& e) {
      // Opening also fails when the folder was never made, which is no cause for a warning. Only a
      // path that exists is reported, and either way the remaining sweeps still run.
      if (platform::file_metadata(kind == CacheKind::Thumbnail ? thumbnail_folder(in_root).string()
                                                            : preview_folder(in_root).string()))
        log::warn(kLog, "Not cleaning up: {}", e.what());
    }
  };
  if (root) {
    sweep(CacheKind::Thumbnail, root, expected_thumbnails, thumbnails);
    sweep(CacheKind::Preview, root, expected_previews, previews);
  }
  // The local folders are swept even when there is a shared root, against the same sets. These
  // hold full paths, so a local file goes when its item's expected path lies under the root.
  sweep(CacheKind::Thumbnail, std::nullopt, expected_thumbnails, thumbnails);
  sweep(CacheKind::Preview, std::nullopt, expected_previews, previews);

  log::info(kLog, "Cleanup complete: deleted {} thumbnails + {} previews, freed {} bytes", thumbnails.deleted,
            previews.deleted, bytes_freed);
  return {thumbnails.checked, thumbnails.deleted, previews.checked, previews.deleted, bytes_freed};
}

void to_json(Json& j, const ThumbnailDiagnosis& d) {
  auto pairs = [](const std::vector<std::pair<std::string, int64_t>>& list) {
    Json out = Json::array();
    // Each pair becomes a two-element array, which keeps the list's order: [["photo", 3],
    // ["video", 1]].
    for (const auto& [text, n] : list) out.push_back(Json::array({text, n}));
    return out;
  };
  j = Json::object();
  j["total_missing"] = d.total_missing;
  j["by_type"] = pairs(d.by_type);
  j["by_extension"] = pairs(d.by_extension);
  j["zero_size_count"] = d.zero_size_count;
  j["temp_folder_count"] = d.temp_folder_count;
  j["onedrive_count"] = d.onedrive_count;
  j["duplicate_paths"] = d.duplicate_paths;
  j["samples"] = d.samples;
  j["test_results"] = d.test_results;
}

// An error from the counting queries ends the diagnosis, while a failure in reading, looking up or
// generating a sample only shows in that sample's line.
ThumbnailDiagnosis diagnose_missing_thumbnails(db::Connection& conn, int64_t sample_limit,
                                               const std::optional<fs::path>& bin_dir) {
  ThumbnailDiagnosis d;
  d.total_missing = db::count_missing_thumbnails(conn);
  d.by_type = db::count_missing_thumbnails_by_type(conn);
  d.zero_size_count = db::count_empty_without_thumbnail(conn);
  d.temp_folder_count = db::count_cloud_temporary_without_thumbnail(conn);
  d.onedrive_count = db::count_missing_thumbnails_in_onedrive(conn);
  d.samples = db::sample_missing_thumbnails(conn, sample_limit);
  d.by_extension = db::count_missing_thumbnails_by_extension(conn);
  d.duplicate_paths = db::count_duplicate_paths(conn);

  log::info(kLog, "=== MISSING THUMBNAIL DIAGNOSIS ===");
  log::info(kLog, "Total missing: {}", d.total_missing);
  log::info(kLog, "By type: {}", debug_pairs(d.by_type));
  log::info(kLog, "By extension: {}", debug_pairs(d.by_extension));
  log::info(kLog, "Zero-size files: {}", d.zero_size_count);
  log::info(kLog, "In TempParent folders: {}", d.temp_folder_count);
  log::info(kLog, "In OneDrive: {}", d.onedrive_count);
  log::info(kLog, "Duplicate file paths: {}", d.duplicate_paths);

  // The test files go to a private folder of our own: a fixed name in the shared temporary
  // folder could be planted beforehand (and an existing file would pass as a success).
  std::unique_ptr<platform::TempFolder> test_folder;
  // Stops at the shorter of the sample list and kDiagnosisTests; samples beyond that are still
  // returned, only without a test line.
  for (size_t i = 0; i < d.samples.size() && i < kDiagnosisTests; ++i) {
    const db::MissingThumbnailSample& sample = d.samples[i];
    const auto metadata = platform::file_metadata(sample.file_path);
    // 0 stands both for an empty file and for one without metadata; the exists value in the same
    // line tells them apart.
    const int64_t disk_size = metadata ? static_cast<int64_t>(metadata->st_size) : 0;
    const bool exists = platform::file_metadata(sample.file_path).has_value();
    bool failed = false;
    try {
      failed = db::thumbnail_failed(conn, sample.id);
    } catch (const std::exception&) {
      let_go("the diagnosis reports the item as not failed");
    }
    const std::string header = header_hex(sample.file_path);
    const std::string test = test_generation(sample, test_folder, bin_dir);
    std::string line = fmt::format("[{}] exists={}, db={}B, disk={}B, failed={}, header=[{}], thumb={}", sample.id,
                                   exists, sample.file_size, disk_size, failed, header, test);
    log::info(kLog, "  Test: {}", line);
    // Moved only after it has been logged, since a moved-from string has no dependable content.
    d.test_results.push_back(std::move(line));
  }
  return d;
}

}  // namespace velvio::services
