#pragma once
// The folder scanner: walks a source folder, adds a media row for every supported photo or video
// that is not catalogued yet, reports progress in `scan-progress` events and returns the counts
// with one error text per file that failed.
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "services/app_state.h"
#include "db/sqlite.h"

namespace velvio::services {


struct ScanResult {
  int64_t source_id = 0;
  uint64_t files_found = 0;
  uint64_t files_added = 0;
  uint64_t files_skipped = 0;  // already catalogued, zero-byte files, links the shared folder does not follow
  std::vector<std::string> errors;
};
void to_json(Json& j, const ScanResult& r);

struct ScanProgress {
  uint64_t files_found = 0;
  uint64_t files_added = 0;
  uint64_t files_skipped = 0;
  std::string current_file;
  std::string current_folder;
};
void to_json(Json& j, const ScanProgress& p);

void emit_scan_progress(const AppState& app, const ScanProgress& progress);
void emit_scan_complete(const AppState& app, const ScanResult& result);

// Whether the extension (letter case ignored) is one of a catalogued format (image/formats).
bool is_supported_media_file(std::string_view path);
// What the scan and the watcher both ask of a path before they look at the file: a catalogued
// format outside the excluded folders.
bool is_catalogue_candidate(std::string_view path);
// Files whose path is not valid UTF-8 (a name from an older camera or system, such as "caf\xe9.jpg")
// are left out of the catalogue, by the scan and the watcher alike: the catalogue, its events and
// the sync server carry paths as text, and a path with replacement characters in it would name a
// file that does not exist (no thumbnail, no export, a deletion that deletes nothing). Each folder
// holding such files is logged once by one object. Thread-safe.
class PathsNotText {
 public:
  explicit PathsNotText(const char* log_target) : log_target_(log_target) {}
  // True when the path is not valid UTF-8; the first one of its folder is logged.
  bool leave_out(std::string_view path);

 private:
  const char* log_target_;
  std::mutex mutex_;
  std::unordered_set<std::string> folders_logged_;
};

// "video" for a catalogued video format's extension, "photo" for everything else.
const char* media_type_for_path(std::string_view path);

struct FileStat {
  int64_t size = 0;
  bool regular = false;                 // a regular file (links followed), not a pipe, device or socket
  std::optional<std::string> modified;  // UTC "%Y-%m-%d %H:%M:%S"; none before 1970
};
// What the scan and the watcher both ask of the file itself: a regular file that holds bytes (a
// 0-byte file is often a cloud placeholder or one still being created; a pipe or device is no
// picture and would hold whoever reads it).
bool holds_media(const FileStat& stat);
// One metadata query, following links. Throws Error "Failed to get metadata for: {quoted path}"
// with the system's message as cause.
FileStat get_file_stat(const std::string& path);

// The path the catalogue stores for a file: the real path of its folder and the file's own name,
// so a link is catalogued where the user sees it, never at its target (which may lie outside every
// source). A link must still lead to a file, which is read through it. Throws std::system_error.
std::string stored_path_for(const std::string& path);

// A scan that has added this many rows, and more than the catalogue held when it began (a library's
// first folder), adds the rest without keeping the browsing indexes and counts up to date row by row,
// and builds them from the table at its end (db/browsing_upkeep.h).
inline constexpr uint64_t kScanSetsBrowsingUpkeepAsideFrom = 5000;

// Inside the shared folder, a link whose real target lies outside it is passed over
// (services/shared_folder.h), and so is a path that is not valid UTF-8 (PathsNotText).
// Throws Error "Path does not exist: {}" or "Path is not a directory: {}" when the folder cannot be
// scanned at all, and stops at the first insert that meets a storage failure (db::is_storage_failure:
// a full disk, ...) by throwing that DbError; every other per-file problem goes into
// ScanResult::errors.
ScanResult scan_folder(db::Connection& conn, int64_t source_id, const std::string& folder, bool recursive,
                       const AppState& app);

}  // namespace velvio::services
