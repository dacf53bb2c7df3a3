#pragma once
// Folder watchers: while a source with watching enabled is watched, every new or changed photo or
// video in its folder is added to the catalogue a few seconds after its first notification, and
// the window learns of it through `watcher-file-added`.
//
// Notifications are collected per path in one pending map shared by all sources; each running
// watcher has a processing thread that takes its own source's entries once they have settled.
// A file that is still open for writing is held back until it is closed (or has been quiet for
// the settle delay), and a later notification for a catalogued file brings its stored size and
// time up to date, so a file caught mid-write is never left with a partial size.
//
// Lock order: the write connection's lock, then WatcherState::mutex, then the pending map's lock;
// no catalogue work happens under the pending map's lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "core/log_targets.h"
#include "services/app_state.h"
#include "services/scanner.h"
#include "db/sources.h"
#include "platform/file_watcher.h"

namespace velvio {

namespace services {


struct PendingEvent {
  std::string path;  // as the notification reported it
  std::chrono::steady_clock::time_point first_seen;
  int64_t source_id = 0;  // the source whose watcher reported it first
  std::chrono::steady_clock::time_point last_seen;
  bool writing = false;  // the last notification left the file open for writing
};

struct PendingEvents {
  std::mutex mutex;
  std::unordered_map<std::string, PendingEvent> entries;
  PathsNotText paths_not_text{log::target::kWatcher};  // never pending
};

class SourceWatcher;

}  // namespace services

// The delays of the watchers; tests shorten them.
struct WatcherConfig {
  std::chrono::milliseconds settle_delay{3000};      // from a path's first notification to its processing
  std::chrono::milliseconds poll_interval{1000};     // how often a processing thread looks for settled paths
  std::chrono::milliseconds auto_start_delay{2000};  // from start-up to the auto-start of the watchers
  std::optional<std::filesystem::path> catalogue_path;  // none: the file of the state's Database
};

struct WatcherState {
  explicit WatcherState(WatcherConfig config = {});
  ~WatcherState();
  WatcherState(const WatcherState&) = delete;
  WatcherState& operator=(const WatcherState&) = delete;

  const WatcherConfig config;
  std::mutex mutex;  // held across start_watcher and stop_watcher
  std::map<int64_t, std::unique_ptr<services::SourceWatcher>> watchers;  // by source id
  const std::shared_ptr<services::PendingEvents> pending_events = std::make_shared<services::PendingEvents>();
};

namespace services {

// Both take WatcherState with its mutex held by the caller. start_watcher stops a running watcher
// of the same source first; it throws Error "Failed to create file watcher" or
// "Failed to watch path: {quoted path}" with the system's error as cause.
void start_watcher(WatcherState& state, const db::Source& source, const AppState& app);
void stop_watcher(WatcherState& state, int64_t source_id);

// The notification handler of one source's watcher.
void on_watch_event(int64_t source_id, PendingEvents& pending, const platform::WatchNotice& notice);

// Takes the source's entries that have settled out of the pending map.
std::vector<PendingEvent> take_settled_events(PendingEvents& pending, int64_t source_id,
                                              std::chrono::milliseconds settle_delay,
                                              std::chrono::steady_clock::time_point now);

// Adds (or brings up to date) the files of one batch on a connection of their own. A link in the
// shared folder whose real target lies outside it is passed over (services/shared_folder.h).
void process_settled_events(const std::vector<PendingEvent>& batch, const WatcherConfig& config,
                            EventSink& events);

// The start-up pass: waits config.auto_start_delay, then starts a watcher for every active source
// with watching enabled. Runs on the calling thread; a stop ends the wait and starts no further
// watcher.
void auto_start_watchers(const AppState& app, std::stop_token stop = {});

// Runs auto_start_watchers on the job runner, which stops and joins it when the application
// closes (start-up calls this once the managed states are registered).
void spawn_watcher_auto_start(const AppState& app);

}  // namespace services
}  // namespace velvio
