#include "services/maintenance.h"

#include <dirent.h>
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
#include "services/cache_paths.h"
#include "services/thumbnail.h"
#include "utils/file_io.h"
#include "utils/path_text.h"
#include "db/settings.h"
#include "utils/shared_root.h"
#include "utils/media_file.h"

namespace velvio::services {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLog = log::target::kCommands;

// The live rows without a thumbnail that could have one.
constexpr const char* kMissingThumbnails =
    "FROM media WHERE thumbnail_generated = FALSE AND is_deleted = FALSE AND file_size > 0";

int64_t count(db::Connection& conn, const std::string& sql) { return conn.query_int(sql).value_or(0); }

// The pairs of a two-column statement (text, count); a row that cannot be read is skipped.
std::vector<std::pair<std::string, int64_t>> counted_pairs(db::Connection& conn, const std::string& sql) {
  std::vector<std::pair<std::string, int64_t>> out;
  db::Statement stmt = conn.prepare(sql);
  while (stmt.step()) {
    if (stmt.is_null(0)) continue;
    out.emplace_back(stmt.get_text(0), stmt.get_int(1));
  }
  return out;
}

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
    head = utils::MediaFile::open(path).read_head(16);
  } catch (const std::exception&) {
    return "";
  }
  std::vector<std::string> bytes;
  for (uint8_t byte : head) bytes.push_back(fmt::format("{:02x}", byte));
  return fmt::format("{}", fmt::join(bytes, " "));
}

// Makes one sample's thumbnail in the private folder and removes it again.
std::string test_generation(const DiagnosisSample& sample, std::unique_ptr<platform::TempFolder>& folder) {
  try {
    if (!folder) folder = std::make_unique<platform::TempFolder>("velvio-diag");
    const fs::path destination = *folder / fmt::format("diag_thumb_{}.jpg", sample.id);
    generate_thumbnail(sample.file_path, destination, false);
    std::error_code ignored;
    fs::remove(destination, ignored);
    return "OK: generated successfully";
  } catch (const std::exception& e) {
    return fmt::format("FAIL: {}", e.what());
  }
}

}  // namespace

std::vector<LiveMediaFile> list_live_media_files(db::Connection& conn) {
  std::vector<LiveMediaFile> out;
  db::Statement stmt = conn.prepare("SELECT id, file_path, source_id FROM media WHERE is_deleted = FALSE");
  while (stmt.step()) out.push_back({stmt.get_int(0), stmt.get_text(1), stmt.get_opt_int(2)});
  return out;
}

int64_t purge_media_rows(db::Connection& conn, const std::vector<int64_t>& ids) {
  if (ids.empty()) return 0;
  std::string placeholders;
  for (size_t i = 0; i < ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  db::Transaction transaction(conn);
  int64_t deleted = 0;
  for (const char* sql : {"DELETE FROM media_tags WHERE media_id IN ({})", "DELETE FROM album_media WHERE media_id IN ({})",
                          "DELETE FROM duplicate_members WHERE media_id IN ({})", "DELETE FROM media WHERE id IN ({})"}) {
    db::Statement stmt = conn.prepare(fmt::format(fmt::runtime(sql), placeholders));
    for (size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 1), ids[i]);
    deleted = stmt.execute();
  }
  transaction.commit();
  return deleted;
}

FileCheck OrphanCheck::check(const std::string& file_path, const std::string& holding_folder) {
  if (file_path.find('\0') != std::string::npos) return FileCheck::Unreachable;
  if (utils::file_metadata(file_path)) return FileCheck::Present;
  if (errno != ENOENT) return FileCheck::Unreachable;
  // "Not found" is only believed when the folder that should hold the file answers: an unplugged
  // drive or an unmounted share also makes its files "not found".
  return folder_reachable(holding_folder) ? FileCheck::Gone : FileCheck::Unreachable;
}

bool OrphanCheck::folder_reachable(const std::string& folder) {
  for (const auto& [known, reachable] : folders_) {
    if (known == folder) return reachable;
  }
  bool reachable = false;
  if (folder.find('\0') == std::string::npos) {
    if (DIR* dir = ::opendir(folder.c_str())) {
      reachable = true;
      ::closedir(dir);
    }
  }
  folders_.emplace_back(folder, reachable);
  return reachable;
}

void to_json(Json& j, const OrphanCleanupResult& r) {
  j = Json::object();
  j["total_checked"] = r.total_checked;
  j["orphans_found"] = r.orphans_found;
  j["orphans_removed"] = r.orphans_removed;
}

OrphanCleanupResult cleanup_orphaned_media(db::Connection& conn) {
  const auto rows = list_live_media_files(conn);
  std::vector<std::pair<int64_t, std::string>> sources;
  {
    db::Statement stmt = conn.prepare("SELECT id, path FROM sources");
    while (stmt.step()) sources.emplace_back(stmt.get_int(0), stmt.get_text(1));
  }
  auto holding_folder = [&](const LiveMediaFile& row) {
    if (row.source_id) {
      for (const auto& [id, path] : sources) {
        if (id == *row.source_id) return path;
      }
    }
    return utils::parent_of(row.file_path);
  };

  OrphanCheck checker;
  std::vector<int64_t> orphans;
  int64_t unreachable = 0;
  for (const auto& row : rows) {
    switch (checker.check(row.file_path, holding_folder(row))) {
      case FileCheck::Gone: orphans.push_back(row.id); break;
      case FileCheck::Unreachable: ++unreachable; break;
      case FileCheck::Present: break;
    }
  }
  if (unreachable > 0) {
    log::info(kLog, "Kept {} media entries whose files cannot be checked (folder unreachable or access refused)",
              unreachable);
  }

  OrphanCleanupResult result{static_cast<int64_t>(rows.size()), static_cast<int64_t>(orphans.size()), 0};
  if (orphans.empty()) return result;
  log::info(kLog, "Found {} orphaned media entries, removing...", orphans.size());
  try {
    result.orphans_removed = purge_media_rows(conn, orphans);
  } catch (const std::exception& e) {
    throw PurgeError(e.what());
  }
  log::info(kLog, "Removed {} orphaned entries", result.orphans_removed);
  return result;
}

std::pair<int64_t, int64_t> cleanup_cloud_placeholders(db::Connection& conn) {
  log::info(kLog, "Running cloud placeholder cleanup...");
  std::vector<int64_t> ids;
  {
    db::Statement stmt =
        conn.prepare("SELECT id FROM media WHERE file_path LIKE '%TempParent%' OR file_path LIKE '%Temporary Folder%'");
    while (stmt.step()) ids.push_back(stmt.get_int(0));
  }
  const int64_t deleted = purge_media_rows(conn, ids);
  log::info(kLog, "Cloud placeholder cleanup complete: found {}, deleted {}", ids.size(), deleted);
  try {
    log::info(kLog, "Current missing thumbnails: {}", count(conn, fmt::format("SELECT COUNT(*) {}", kMissingThumbnails)));
  } catch (const std::exception&) {
    // Only a report line; the clean-up itself is done.
  }
  return {static_cast<int64_t>(ids.size()), deleted};
}

std::string comparable_path(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.string();
}

void sweep_orphaned_previews_and_thumbnails(const fs::path& folder, const std::unordered_set<std::string>& expected,
                                            SweepTotals& totals, int64_t& bytes_freed) {
  if (!utils::file_metadata(folder.string())) return;
  platform::walk_directory(folder.string(), {}, [&](const platform::WalkEntry& entry) {
    if (entry.type != platform::EntryType::File) return;
    ++totals.checked;
    if (expected.contains(comparable_path(entry.path))) return;
    struct stat st {};
    const int64_t size = ::lstat(entry.path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    if (::unlink(entry.path.c_str()) != 0) {
      log::warn(kLog, "Failed to delete orphaned file {}: {}", entry.path, std::strerror(errno));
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
  const auto rows = list_live_media_files(conn);

  std::unordered_set<std::string> expected_thumbnails, expected_previews;
  for (const auto& row : rows) {
    const CacheLocation location = cache_location(row.file_path, root);
    try {
      expected_thumbnails.insert(comparable_path(thumbnail_path(location, row.id)));
    } catch (const std::exception&) {
    }
    try {
      expected_previews.insert(comparable_path(preview_path(location, row.id)));
    } catch (const std::exception&) {
    }
  }
  log::info(kLog, "Cleanup: {} media items \u2192 {} expected thumbs, {} expected previews", rows.size(),
            expected_thumbnails.size(), expected_previews.size());

  SweepTotals thumbnails, previews;
  int64_t bytes_freed = 0;
  if (root) {
    const fs::path shared = shared_cache_dir(*root);
    sweep_orphaned_previews_and_thumbnails(shared / "thumbnails", expected_thumbnails, thumbnails, bytes_freed);
    sweep_orphaned_previews_and_thumbnails(shared / "previews", expected_previews, previews, bytes_freed);
  }
  try {
    sweep_orphaned_previews_and_thumbnails(thumbnail_cache_dir(), expected_thumbnails, thumbnails, bytes_freed);
  } catch (const std::exception&) {
    // No local thumbnail folder: nothing to sweep there.
  }
  if (auto data = platform::velvio_data_dir()) {
    sweep_orphaned_previews_and_thumbnails(*data / "previews", expected_previews, previews, bytes_freed);
  }

  log::info(kLog, "Cleanup complete: deleted {} thumbnails + {} previews, freed {} bytes", thumbnails.deleted,
            previews.deleted, bytes_freed);
  return {thumbnails.checked, thumbnails.deleted, previews.checked, previews.deleted, bytes_freed};
}

void to_json(Json& j, const DiagnosisSample& s) {
  j = Json::object();
  j["id"] = s.id;
  j["file_path"] = s.file_path;
  j["file_name"] = s.file_name;
  j["file_size"] = s.file_size;
  j["media_type"] = s.media_type;
}

void to_json(Json& j, const ThumbnailDiagnosis& d) {
  auto pairs = [](const std::vector<std::pair<std::string, int64_t>>& list) {
    Json out = Json::array();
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

ThumbnailDiagnosis diagnose_missing_thumbnails(db::Connection& conn, int64_t sample_limit) {
  ThumbnailDiagnosis d;
  d.total_missing = count(conn, fmt::format("SELECT COUNT(*) {}", kMissingThumbnails));
  d.by_type = counted_pairs(conn, fmt::format("SELECT media_type, COUNT(*) {} GROUP BY media_type", kMissingThumbnails));
  d.zero_size_count =
      count(conn, "SELECT COUNT(*) FROM media WHERE thumbnail_generated = FALSE AND is_deleted = FALSE AND file_size = 0");
  d.temp_folder_count = count(conn,
                              "SELECT COUNT(*) FROM media WHERE thumbnail_generated = FALSE AND is_deleted = FALSE AND "
                              "(file_path LIKE '%TempParent%' OR file_path LIKE '%Temporary Folder%')");
  d.onedrive_count = count(conn, fmt::format("SELECT COUNT(*) {} AND file_path LIKE '%OneDrive%'", kMissingThumbnails));
  {
    db::Statement stmt = conn.prepare(fmt::format(
        "SELECT id, file_path, file_name, file_size, media_type {} ORDER BY id LIMIT ?1", kMissingThumbnails));
    stmt.bind(1, sample_limit);
    while (stmt.step()) {
      if (stmt.is_null(1) || stmt.is_null(2) || stmt.is_null(4)) continue;
      d.samples.push_back({stmt.get_int(0), stmt.get_text(1), stmt.get_text(2), stmt.get_int(3), stmt.get_text(4)});
    }
  }
  d.by_extension = counted_pairs(conn, fmt::format("SELECT LOWER(SUBSTR(file_name, INSTR(file_name, '.') + 1)) as ext, "
                                                   "COUNT(*) as cnt {} GROUP BY ext ORDER BY cnt DESC LIMIT 20",
                                                   kMissingThumbnails));
  d.duplicate_paths = count(conn,
                            "SELECT COUNT(*) FROM ( SELECT file_path FROM media WHERE is_deleted = FALSE AND "
                            "file_size > 0 GROUP BY file_path HAVING COUNT(*) > 1 )");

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
  for (size_t i = 0; i < d.samples.size() && i < kDiagnosisTests; ++i) {
    const DiagnosisSample& sample = d.samples[i];
    const auto metadata = utils::file_metadata(sample.file_path);
    const int64_t disk_size = metadata ? static_cast<int64_t>(metadata->st_size) : 0;
    const bool exists = utils::file_metadata(sample.file_path).has_value();
    bool failed = false;
    try {
      db::Statement stmt = conn.prepare("SELECT thumbnail_failed FROM media WHERE id = ?1");
      stmt.bind(1, sample.id);
      failed = stmt.step() && stmt.get_bool(0);
    } catch (const std::exception&) {
    }
    const std::string header = header_hex(sample.file_path);
    const std::string test = test_generation(sample, test_folder);
    std::string line = fmt::format("[{}] exists={}, db={}B, disk={}B, failed={}, header=[{}], thumb={}", sample.id,
                                   exists, sample.file_size, disk_size, failed, header, test);
    log::info(kLog, "  Test: {}", line);
    d.test_results.push_back(std::move(line));
  }
  return d;
}

}  // namespace velvio::services
