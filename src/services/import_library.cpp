// Imported files into the library; see import_library.h.
#include "services/import_library.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/sources.h"
#include "utils/utf8.h"
#include "platform/file_io.h"

namespace velvio::services {
namespace fs = std::filesystem;
namespace {

// The comparison form of a path: "\" as "/", lower case, without trailing separators (except the
// root itself, which stays "/").
std::string path_key(const std::string& path) {
  std::string key = path;
  // Separators are unified before the trimming, so the test for '/' alone also strips trailing
  // backslashes: "C:\Photos\" becomes "c:/photos".
  std::replace(key.begin(), key.end(), '\\', '/');
  key = utils::lower_utf8(key);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

bool source_covers_folder(const std::string& source_path, const std::string& folder) {
  const std::string source = path_key(source_path), target = path_key(folder);
  // An empty source covers nothing and has to leave here, because back() below needs at least one
  // character.
  if (source.empty()) return false;
  if (target == source) return true;
  // The closing separator stops "/photos" from covering "/photos2" while "/photos/2024" still
  // matches. The root already ends in one; a second would give "//", which "/photos" does not
  // start with.
  const std::string prefix = source.back() == '/' ? source : source + "/";
  return target.rfind(prefix, 0) == 0;
}

ScanResult add_imported_files_to_library(db::Connection& conn, const std::string& folder, const AppState& app) {
  const auto target = log::target::kCommands;
  log::info(target, "add_imported_files_to_library called with folder_path: {}", folder);
  const auto metadata = platform::file_metadata(folder);
  if (!metadata) {
    const auto text = fmt::format("Import folder does not exist: {}", folder);
    log::error(target, "{}", text);
    throw Error(text);
  }
  // Both checks come before any source is looked up or inserted, so a mistyped path adds no source
  // to the catalogue.
  if (!S_ISDIR(metadata->st_mode)) {
    const auto text = fmt::format("Import path is not a directory: {}", folder);
    log::error(target, "{}", text);
    throw Error(text);
  }

  std::vector<db::Source> sources;
  try {
    sources = db::load_sources(conn);
  } catch (const db::DbError& e) {
    throw Error(db::database_error_text(e.chain()));
  }
  std::optional<int64_t> source_id;
  // The first covering source wins. Where sources nest, such as "/photos" and "/photos/2024", the
  // order from load_sources decides which id the files get.
  for (const auto& s : sources) {
    if (source_covers_folder(s.path, folder)) {
      log::info(target, "Import folder '{}' is under existing source '{}' (id: {})", folder, s.path, s.id);
      source_id = s.id;
      break;
    }
  }
  if (!source_id) {
    log::info(target, "Creating new source for import folder: {}", folder);
    try {
      // The scan needs a source id, so the source is inserted before the scan starts.
      source_id = db::insert_source(conn, folder, std::string("Imported Media"));
    } catch (const std::exception& e) {
      throw Error(fmt::format("Failed to add source: {}", e.what()));
    }
    log::info(target, "Created source with id: {}", *source_id);
  }
  log::info(target, "Starting scan of folder: {} with source_id: {}", folder, *source_id);
  ScanResult result;
  try {
    // The scan starts at the import folder even when the source lies higher: for "/photos/new"
    // under "/photos", only "/photos/new" is passed on, with the id of "/photos".
    result = scan_folder(conn, *source_id, folder, /*recursive=*/true, app);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Scan error: {}", e.what()));
  }
  log::info(target, "Scan complete: found={}, added={}, skipped={}", result.files_found, result.files_added,
            result.files_skipped);
  return result;
}

}  // namespace velvio::services
