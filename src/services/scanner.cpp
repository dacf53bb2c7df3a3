#include "services/scanner.h"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "app/logging.h"
#include "db/queries.h"
#include "platform/dir_walker.h"
#include "utils/error.h"
#include "utils/path_text.h"

namespace velvio::services {
namespace {

constexpr std::array<std::string_view, 16> kPhotoExtensions = {"jpg",  "jpeg", "png", "gif", "webp", "bmp",
                                                               "tiff", "tif",  "heic", "heif", "cr2", "nef",
                                                               "arw",  "dng",  "orf", "rw2"};
constexpr std::array<std::string_view, 6> kVideoExtensions = {"mp4", "mov", "avi", "mkv", "wmv", "webm"};

// The lower-cased extension of the last path component; none when there is none or when it is
// not valid UTF-8.
std::optional<std::string> lower_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;  // ".jpg" is a name, not an extension
  std::string_view ext = name.substr(dot + 1);
  bool ascii = std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return c < 0x80; });
  if (ascii) {
    std::string out(ext);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }
  if (utils::path_to_text(ext) != ext) return std::nullopt;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(ext.data(), static_cast<int32_t>(ext.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool contains(const auto& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The system's own folders and those of cloud clients' temporary copies are never catalogued.
bool is_excluded_path(std::string_view path) {
  return path.find("TempParent") != std::string_view::npos || path.find("Temporary Folder") != std::string_view::npos ||
         path.find(".velvio") != std::string_view::npos;
}

std::string format_utc(time_t seconds) {
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

void to_json(Json& j, const ScanResult& r) {
  j = Json::object();
  j["source_id"] = r.source_id;
  j["files_found"] = r.files_found;
  j["files_added"] = r.files_added;
  j["files_skipped"] = r.files_skipped;
  j["errors"] = r.errors;
}

void to_json(Json& j, const ScanProgress& p) {
  j = Json::object();
  j["files_found"] = p.files_found;
  j["files_added"] = p.files_added;
  j["files_skipped"] = p.files_skipped;
  j["current_file"] = p.current_file;
  j["current_folder"] = p.current_folder;
}

void emit_scan_progress(const AppState& app, const ScanProgress& progress) {
  try {
    app.emit("scan-progress", progress);
  } catch (const std::exception&) {
    // A failure to send an event never stops a scan.
  }
}

void emit_scan_complete(const AppState& app, const ScanResult& result) {
  try {
    app.emit("scan-complete", result);
  } catch (const std::exception&) {
  }
}

bool is_supported_media_file(std::string_view path) {
  auto ext = lower_extension(path);
  return ext && (contains(kPhotoExtensions, *ext) || contains(kVideoExtensions, *ext));
}

const char* media_type_for_path(std::string_view path) {
  auto ext = lower_extension(path);
  return ext && contains(kVideoExtensions, *ext) ? "video" : "photo";
}

FileStat get_file_stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw Error(fmt::format("Failed to get metadata for: {}", utils::quoted_path(path)),
                {std::error_code(errno, std::generic_category()).message()});
  }
  FileStat out;
  out.size = static_cast<int64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) out.modified = format_utc(st.st_mtim.tv_sec);
  return out;
}

std::string stored_path_for(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) throw std::system_error(errno, std::generic_category());
  std::string out = utils::path_to_text(resolved);
  std::free(resolved);
  return out;
}

ScanResult scan_folder(db::Connection& conn, int64_t source_id, const std::string& folder, bool recursive,
                       const AppState& app) {
  struct stat root_stat {};
  if (::stat(folder.c_str(), &root_stat) != 0) throw Error(fmt::format("Path does not exist: {}", folder));
  if (!S_ISDIR(root_stat.st_mode)) throw Error(fmt::format("Path is not a directory: {}", folder));

  using Clock = std::chrono::steady_clock;
  Clock::time_point last_progress = Clock::now();
  ScanResult result;
  result.source_id = source_id;

  platform::WalkOptions options;
  if (!recursive) options.max_depth = 1;

  // Walk errors (unreadable folders, vanished entries) are dropped: they are no files.
  platform::walk_directory(folder, options, [&](const platform::WalkEntry& entry) {
    if (entry.type == platform::EntryType::Directory) return;
    if (entry.type == platform::EntryType::Symlink) {
      struct stat target {};
      if (::stat(entry.path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return;
    }
    if (is_excluded_path(entry.path) || !is_supported_media_file(entry.path)) return;

    std::string file_name = utils::file_name_of(entry.path);
    ++result.files_found;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress).count() > 99) {
      emit_scan_progress(app, ScanProgress{result.files_found, result.files_added, result.files_skipped, file_name,
                                           utils::parent_of(entry.path)});
      last_progress = Clock::now();
    }

    const std::string quoted = utils::quoted_path(entry.path);
    std::string stored;
    try {
      stored = stored_path_for(entry.path);
    } catch (const std::system_error& e) {
      result.errors.push_back(fmt::format("Failed to get absolute path for {}: {}", quoted, e.code().message()));
      return;
    }

    try {
      if (db::media_exists(conn, stored)) {
        ++result.files_skipped;
        return;
      }
    } catch (const std::exception& e) {
      result.errors.push_back(fmt::format("Database error checking {}: {}", quoted, e.what()));
      return;
    }

    FileStat stat;
    try {
      stat = get_file_stat(entry.path);
    } catch (const Error& e) {
      result.errors.push_back(fmt::format("Failed to get metadata for {}: {}", quoted, e.what()));
      return;
    }
    if (stat.size == 0) {
      log::debug(kScannerLogTarget, "Skipping 0-byte file: {}", quoted);
      ++result.files_skipped;
      return;
    }

    try {
      db::insert_media(conn, db::NewMedia{source_id, stored, file_name, stat.size, std::nullopt,
                                          media_type_for_path(entry.path), stat.modified});
      ++result.files_added;
    } catch (const std::exception& e) {
      result.errors.push_back(fmt::format("Failed to insert {}: {}", quoted, e.what()));
    }
  });

  emit_scan_progress(app, ScanProgress{result.files_found, result.files_added, result.files_skipped, "", "Complete"});

  try {
    db::mark_source_scanned(conn, source_id);
  } catch (const std::exception& e) {
    result.errors.push_back(fmt::format("Failed to update source timestamp: {}", e.what()));
  }
  return result;
}

}  // namespace velvio::services
