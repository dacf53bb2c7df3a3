// The source commands: add a folder (and scan it at once), scan or rescan a source, list and read
// sources, change a source's name and switches, start and stop its watcher, and delete it with its
// catalogue rows. A scan runs on a catalogue connection of its own, so the write connection's lock
// is held only for the writes around it and every other writer gets its turn during the walk.
#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/settings.h"
#include "db/sources.h"
#include "services/scanner.h"
#include "services/watcher.h"
#include "utils/path_text.h"

namespace velvio::commands {
namespace {

// The source with this id, read on the connection the caller holds.
db::Source existing_source(db::Connection& conn, int64_t source_id) {
  auto source = database_work([&] { return db::get_source_by_id(conn, source_id); });
  if (!source) throw CommandError(fmt::format("Source not found: {}", source_id));
  return *source;
}

void set_watching(db::Connection& conn, int64_t source_id, bool enabled) {
  database_work([&] { db::update_source_fields(conn, source_id, std::nullopt, std::nullopt, enabled); });
}

// Starts a source's watcher; the caller holds the write connection's lock, this takes the
// watchers' lock. Throws the watcher's failure.
void start_source_watcher(const AppState& app, const db::Source& source) {
  std::lock_guard lock(app.watcher->mutex);
  services::start_watcher(*app.watcher, source, app);
}

void stop_source_watcher(const AppState& app, int64_t source_id) {
  std::lock_guard lock(app.watcher->mutex);
  services::stop_watcher(*app.watcher, source_id);
}

// Scans a source on a connection of its own (the caller holds no catalogue lock); a scan that
// added files tells sync that an initial push is due again.
Json scan_and_reply(Invocation& inv, const db::Source& source, bool recursive) {
  services::ScanResult result;
  try {
    auto conn = inv.db().open_job_connection();
    result = services::scan_folder(*conn, source.id, source.path, recursive, inv.state());
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Scan error: {}", full_message(e)));
  }
  if (result.files_added > 0) {
    try {
      db::set_setting(*inv.db().lock_write(), db::setting::kSyncInitialPushDone, "false");
    } catch (const std::exception&) {
      let_go("the scan stands; the incremental push still sends the unsynced files");
    }
  }
  return result;
}

// A folder path from the page: absolute, without a NUL byte, and in its lexical normal form, so
// that every spelling of one folder finds the same source.
std::string folder_path_arg(Invocation& inv, const char* key) {
  auto path = inv.arg<std::string>(key);
  auto normal = utils::normal_absolute_path(path);
  if (!normal) throw CommandError(fmt::format("Path must be absolute: {}", path));
  return *normal;
}

// The source of a folder given in normal form, also one stored in another spelling before folder
// paths were normalised.
std::optional<db::Source> source_of_folder(db::Connection& conn, const std::string& folder) {
  if (auto exact = db::get_source_by_path(conn, folder)) return exact;
  for (const auto& [id, stored] : db::list_source_folders(conn)) {
    if (utils::normal_absolute_path(stored) == folder) return db::get_source_by_id(conn, id);
  }
  return std::nullopt;
}

Json add_source(Invocation& inv) {
  auto path = folder_path_arg(inv, "path");
  auto display_name = inv.arg<std::optional<std::string>>("displayName");
  db::Source source;
  bool recursive = true;  // a new source is always scanned whole
  {
    auto conn = inv.db().lock_write();
    auto existing = database_work([&] { return source_of_folder(*conn, path); });
    if (existing) {
      source = *existing;
      recursive = existing->scan_subfolders;
    } else {
      try {
        source.id = db::insert_source(*conn, path, display_name);
      } catch (const std::exception& e) {
        throw CommandError(fmt::format("Failed to add source: {}", full_message(e)));
      }
      source.path = path;
    }
  }
  return scan_and_reply(inv, source, recursive);
}

// scan_source finds the source in the whole list, rescan_source by its id; both then scan it with
// its stored switches.
Json scan_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  auto sources = database_work([&] { return db::load_sources(*inv.db().lock_read()); });
  auto it = std::find_if(sources.begin(), sources.end(), [&](const db::Source& s) { return s.id == source_id; });
  if (it == sources.end()) throw CommandError(fmt::format("Source not found: {}", source_id));
  return scan_and_reply(inv, *it, it->scan_subfolders);
}

Json rescan_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  db::Source source = existing_source(*inv.db().lock_read(), source_id);
  return scan_and_reply(inv, source, source.scan_subfolders);
}

Json get_sources(Invocation& inv) {
  auto conn = inv.db().lock_read();
  return database_work([&] { return Json(db::load_sources(*conn)); });
}

Json get_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  auto conn = inv.db().lock_read();
  auto source = database_work([&] { return db::get_source_by_id(*conn, source_id); });
  return source ? Json(*source) : Json(nullptr);
}

Json update_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  auto display_name = inv.arg<std::optional<std::string>>("displayName");
  auto scan_subfolders = inv.arg<std::optional<bool>>("scanSubfolders");
  auto watch_enabled = inv.arg<std::optional<bool>>("watchEnabled");
  auto conn = inv.db().lock_write();
  database_work([&] { db::update_source_fields(*conn, source_id, display_name, scan_subfolders, watch_enabled); });
  // Without watchEnabled a running watcher keeps the recursion it was started with.
  if (!watch_enabled) return nullptr;
  if (!*watch_enabled) {
    stop_source_watcher(inv.state(), source_id);
    return nullptr;
  }
  std::optional<db::Source> source;
  try {
    source = db::get_source_by_id(*conn, source_id);
  } catch (const std::exception&) {
    let_go("an unreadable source is not watched; its setting starts the watcher at the next start");
  }
  if (!source) return nullptr;  // nothing to watch
  try {
    start_source_watcher(inv.state(), *source);
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Failed to start watcher: {}", e.what());
    throw CommandError(fmt::format("Failed to start file watcher: {}", e.what()));
  }
  return nullptr;
}

// The watcher goes first; then the source's rows and those that point at its media are deleted
// together, or not at all.
Json delete_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  stop_source_watcher(inv.state(), source_id);
  auto conn = inv.db().lock_write();
  return database_work([&] { return db::delete_source_with_media(*conn, source_id); });
}

Json start_watching_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  auto conn = inv.db().lock_write();
  db::Source source = existing_source(*conn, source_id);
  set_watching(*conn, source_id, true);  // written first: a failed start is tried again at the next launch
  try {
    start_source_watcher(inv.state(), source);
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Failed to start file watcher: {}", e.what()));
  }
  return nullptr;
}

Json stop_watching_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  auto conn = inv.db().lock_write();
  set_watching(*conn, source_id, false);
  stop_source_watcher(inv.state(), source_id);
  return nullptr;
}

}  // namespace

void register_source_commands(CommandRegistry& registry) {
  // The sources are one resource: a scan, an added folder and a deleted source never overlap.
  const Resources sources = fixed_resource("sources");
  registry.add_long("add_source", add_source, sources).args({"path", "displayName"});
  registry.add_long("scan_source", scan_source, sources).args({"sourceId"});
  registry.add_long("rescan_source", rescan_source, sources).args({"sourceId"});
  registry.add("get_sources", get_sources).args({});
  registry.add("get_source", get_source).args({"sourceId"});
  registry.add_ordered("update_source", update_source, sources)
      .args({"sourceId", "displayName", "scanSubfolders", "watchEnabled"});
  registry.add_ordered("delete_source", delete_source, sources).args({"sourceId"});
  registry.add_ordered("start_watching_source", start_watching_source, sources).args({"sourceId"});
  registry.add_ordered("stop_watching_source", stop_watching_source, sources).args({"sourceId"});
}

}  // namespace velvio::commands
