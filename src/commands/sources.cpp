// The source commands: add a folder (and scan it at once), scan or rescan a source, list and read
// sources, change a source's name and switches, start and stop its watcher, and delete it with its
// catalogue rows. Scans hold the write connection's lock from start to end.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/logging.h"
#include "commands/commands.h"
#include "db/queries.h"
#include "db/settings.h"
#include "services/scanner.h"
#include "services/watcher.h"

namespace velvio::commands {
using app::CommandError;
using app::Invocation;
namespace {

constexpr const char* kLogTarget = "velvio_lib::commands";

[[noreturn]] void database_error(const std::exception& e) {
  throw CommandError(fmt::format("Database error: {}", e.what()));
}

[[noreturn]] void source_not_found(int64_t id) { throw CommandError(fmt::format("Source not found: {}", id)); }

// Writes the given fields of a source; runs nothing when none is given.
void update_source_fields(db::Connection& conn, int64_t source_id, const std::optional<std::string>& display_name,
                          std::optional<bool> scan_subfolders, std::optional<bool> watch_enabled) {
  std::vector<std::string> assignments;
  if (display_name) assignments.push_back("display_name = ?");
  if (scan_subfolders) assignments.push_back("scan_subfolders = ?");
  if (watch_enabled) assignments.push_back("watch_enabled = ?");
  if (assignments.empty()) return;
  db::Statement stmt = conn.prepare(fmt::format("UPDATE sources SET {} WHERE id = ?", fmt::join(assignments, ", ")));
  int index = 0;
  if (display_name) stmt.bind(++index, *display_name);
  if (scan_subfolders) stmt.bind(++index, *scan_subfolders);
  if (watch_enabled) stmt.bind(++index, *watch_enabled);
  stmt.bind(++index, source_id);
  stmt.execute();
}

// Scans a source on the write connection the caller holds; a scan that added files tells sync
// that an initial push is due again.
Json scan_and_reply(db::Connection& conn, const AppState& app, int64_t source_id, const std::string& path,
                    bool recursive) {
  services::ScanResult result;
  try {
    result = services::scan_folder(conn, source_id, path, recursive, app);
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Scan error: {}", e.what()));
  }
  if (result.files_added > 0) {
    try {
      db::set_setting(conn, "sync_initial_push_done", "false");
    } catch (const std::exception&) {
    }
  }
  return result;
}

Json add_source(Invocation& inv) {
  auto path = inv.arg<std::string>("path");
  auto display_name = inv.arg<std::optional<std::string>>("displayName");
  auto conn = inv.db().lock_write();
  std::optional<db::Source> existing;
  try {
    existing = db::get_source_by_path(*conn, path);
  } catch (const std::exception& e) {
    database_error(e);
  }
  if (existing) return scan_and_reply(*conn, inv.state(), existing->id, path, existing->scan_subfolders);
  int64_t id = 0;
  try {
    id = db::insert_source(*conn, path, display_name);
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Failed to add source: {}", e.what()));
  }
  return scan_and_reply(*conn, inv.state(), id, path, true);
}

// scan_source finds the source in the whole list, rescan_source by its id; both then scan it with
// its stored switches.
Json scan_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  auto conn = inv.db().lock_write();
  std::vector<db::Source> sources;
  try {
    sources = db::load_sources(*conn);
  } catch (const std::exception& e) {
    database_error(e);
  }
  auto it = std::find_if(sources.begin(), sources.end(), [&](const db::Source& s) { return s.id == source_id; });
  if (it == sources.end()) source_not_found(source_id);
  return scan_and_reply(*conn, inv.state(), it->id, it->path, it->scan_subfolders);
}

Json rescan_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  auto conn = inv.db().lock_write();
  std::optional<db::Source> source;
  try {
    source = db::get_source_by_id(*conn, source_id);
  } catch (const std::exception& e) {
    database_error(e);
  }
  if (!source) source_not_found(source_id);
  return scan_and_reply(*conn, inv.state(), source->id, source->path, source->scan_subfolders);
}

Json get_sources(Invocation& inv) {
  auto conn = inv.db().lock_read();
  try {
    return db::load_sources(*conn);
  } catch (const std::exception& e) {
    database_error(e);
  }
}

Json get_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  auto conn = inv.db().lock_read();
  try {
    auto source = db::get_source_by_id(*conn, source_id);
    return source ? Json(*source) : Json(nullptr);
  } catch (const std::exception& e) {
    database_error(e);
  }
}

Json update_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  auto display_name = inv.arg<std::optional<std::string>>("displayName");
  auto scan_subfolders = inv.arg<std::optional<bool>>("scanSubfolders");
  auto watch_enabled = inv.arg<std::optional<bool>>("watchEnabled");
  auto conn = inv.db().lock_write();
  try {
    update_source_fields(*conn, source_id, display_name, scan_subfolders, watch_enabled);
  } catch (const std::exception& e) {
    database_error(e);
  }
  if (!watch_enabled) return nullptr;

  WatcherState& watchers = *inv.state().watcher;
  std::lock_guard watcher_lock(watchers.mutex);
  if (!*watch_enabled) {
    services::stop_watcher(watchers, source_id);
    return nullptr;
  }
  std::optional<db::Source> source;
  try {
    source = db::get_source_by_id(*conn, source_id);
  } catch (const std::exception&) {
    return nullptr;  // nothing to watch
  }
  if (!source) return nullptr;
  try {
    services::start_watcher(watchers, *source, inv.state());
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Failed to start watcher: {}", e.what());
    throw CommandError(fmt::format("Failed to start file watcher: {}", e.what()));
  }
  return nullptr;
}

// The source's rows and those that point at its media go together, or not at all.
Json delete_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  {
    WatcherState& watchers = *inv.state().watcher;
    std::lock_guard watcher_lock(watchers.mutex);
    services::stop_watcher(watchers, source_id);
  }
  auto conn = inv.db().lock_write();
  try {
    db::Statement count_stmt = conn->prepare("SELECT COUNT(*) FROM media WHERE source_id = ?1");
    count_stmt.bind(1, source_id);
    count_stmt.step();
    const int64_t count = count_stmt.get_int(0);
    count_stmt = db::Statement();
    db::Transaction tx(*conn);
    for (const char* sql : {
             "DELETE FROM media_tags WHERE media_id IN (SELECT id FROM media WHERE source_id = ?1)",
             "DELETE FROM album_media WHERE media_id IN (SELECT id FROM media WHERE source_id = ?1)",
             "DELETE FROM duplicate_members WHERE media_id IN (SELECT id FROM media WHERE source_id = ?1)",
             "DELETE FROM media WHERE source_id = ?1",
             "DELETE FROM sources WHERE id = ?1",
         }) {
      conn->prepare(sql).bind(1, source_id).execute();
    }
    tx.commit();
    return count;
  } catch (const std::exception& e) {
    database_error(e);
  }
}

Json start_watching_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  auto conn = inv.db().lock_write();
  std::optional<db::Source> source;
  try {
    source = db::get_source_by_id(*conn, source_id);
  } catch (const std::exception& e) {
    database_error(e);
  }
  if (!source) source_not_found(source_id);
  try {
    update_source_fields(*conn, source_id, std::nullopt, std::nullopt, true);
  } catch (const std::exception& e) {
    database_error(e);
  }
  WatcherState& watchers = *inv.state().watcher;
  std::lock_guard watcher_lock(watchers.mutex);
  try {
    services::start_watcher(watchers, *source, inv.state());
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Failed to start file watcher: {}", e.what()));
  }
  return nullptr;
}

Json stop_watching_source(Invocation& inv) {
  auto source_id = inv.arg<int64_t>("sourceId");
  auto conn = inv.db().lock_write();
  try {
    update_source_fields(*conn, source_id, std::nullopt, std::nullopt, false);
  } catch (const std::exception& e) {
    database_error(e);
  }
  WatcherState& watchers = *inv.state().watcher;
  std::lock_guard watcher_lock(watchers.mutex);
  services::stop_watcher(watchers, source_id);
  return nullptr;
}

}  // namespace

void register_source_commands(app::CommandRegistry& registry) {
  registry.add("add_source", add_source);
  registry.add("scan_source", scan_source);
  registry.add("rescan_source", rescan_source);
  registry.add("get_sources", get_sources);
  registry.add("get_source", get_source);
  registry.add("update_source", update_source);
  registry.add("delete_source", delete_source);
  registry.add("start_watching_source", start_watching_source);
  registry.add("stop_watching_source", stop_watching_source);
}

}  // namespace velvio::commands
