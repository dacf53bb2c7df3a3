/*
 * Adds files that appear in watched source folders to the catalogue. Notifications pass through
 * on_watch_event into a pending map shared by the sources and guarded by its own mutex; each
 * source's thread polls that map, takes its settled entries and processes them over a connection
 * opened for the batch. start_watcher and stop_watcher change the map of running watchers without
 * locking, so the caller holds the state's mutex around them, as auto_start_watchers does.
 * Stopping a watcher blocks until its thread has ended.
 */
#include "services/watcher.h"

#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/database.h"
#include "db/queries.h"
#include "db/settings.h"
#include "services/jobs/job_runner.h"
#include "services/scanner.h"
#include "services/shared_folder.h"
#include "core/error.h"
#include "utils/path_text.h"
#include "platform/system.h"

namespace velvio {
namespace services {
namespace {

using Clock = std::chrono::steady_clock;

std::string detailed(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->detailed();
  return e.what();
}

// A path that cannot be examined, for instance because it is gone again, counts as no directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return platform::os().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the file is still open for writing after this notification; none when the
// notification says nothing about it.
std::optional<bool> still_writing(platform::FileChange change) {
  switch (change) {
    case platform::FileChange::Created:
    case platform::FileChange::Written: return true;
    case platform::FileChange::WriteClosed:
    case platform::FileChange::MovedIn:
    case platform::FileChange::Found: return false;
    // None leaves the flag that an earlier notification set on the pending entry.
    default: return std::nullopt;
  }
}

// A connection of the watcher's own to the configured catalogue file (start_watcher fills it in).
std::unique_ptr<db::Connection> open_catalogue(const WatcherConfig& config) {
  if (!config.catalogue_path) throw Error("No catalogue to open");
  return db::open_connection(*config.catalogue_path);
}

// The configuration a watcher runs with: the catalogue defaults to the state's Database file.
WatcherConfig watcher_config(const WatcherState& state, const AppState& app) {
  // Works on a copy, so the state's own configuration stays as given. A path set there wins; with
  // neither that nor a database the path stays empty and open_catalogue throws.
  WatcherConfig config = state.config;
  if (!config.catalogue_path && app.db) config.catalogue_path = app.db->path();
  return config;
}

// A catalogued file that was changed again (often: caught while still being written) gets its
// current size and time.
void refresh_catalogued_file(db::Connection& conn, const PendingEvent& entry, const std::string& stored) {
  FileStat stat;
  try {
    stat = get_file_stat(entry.path);
  } catch (const Error&) {
    return;  // gone again: nothing to bring up to date
  }
  // No changed row means there is nothing to report, so the log line depends on the count.
  if (db::update_media_file_stat(conn, stored, stat.size, stat.modified) > 0) {
    log::info(log::target::kWatcher, "Updated size of watched file in database: {} ({} bytes)", utils::quoted_path(stored),
              stat.size);
  }
}

// Brings one settled file into the catalogue: a known path gets its size and time refreshed, a new
// one is inserted and announced. Failures in that work are logged here and not passed on, so one
// bad file does not keep the rest of the batch from being processed.
void process_one(db::Connection& conn, const PendingEvent& entry, const std::optional<std::string>& shared_root,
                 EventSink& events) {
  std::string stored;
  try {
    // The lookup in the catalogue and the insertion must use the same form of the path, so it is
    // worked out once; if the file system refuses to resolve it, the path's plain text stands in.
    stored = stored_path_for(entry.path);
  } catch (const std::system_error&) {
    stored = utils::path_to_text(entry.path);
  }
  if (leads_outside_shared_folder(stored, shared_root)) return;
  try {
    if (db::media_exists(conn, stored)) {
      log::debug(log::target::kWatcher, "File already in database: {}", utils::quoted_path(stored));
      refresh_catalogued_file(conn, entry, stored);
      return;
    }
    FileStat stat;
    try {
      stat = get_file_stat(entry.path);
    } catch (const Error& e) {
      // Puts the path in front of the error and carries the causes along, so the log line below
      // shows both.
      throw Error(fmt::format("Failed to get metadata for {}", utils::quoted_path(entry.path)), e.causes());
    }
    // The entry has already left the pending map, so a file that is still empty here is looked at
    // again only after a new notification.
    if (!holds_media(stat)) {
      log::debug(log::target::kWatcher, "Not adding {}: {}", stat.regular ? "0-byte file" : "not a regular file",
                 utils::quoted_path(entry.path));
      return;
    }
    std::string file_name = utils::file_name_of(entry.path);
    // Inserted before the event goes out, so a listener told of the file can already find it in
    // the catalogue.
    db::insert_media(conn, db::NewMedia{entry.source_id, stored, file_name, stat.size, std::nullopt,
                                        media_type_for_path(entry.path), stat.modified});
    log::info(log::target::kWatcher, "Added watched file to database: {}", utils::quoted_path(stored));
    Json payload = Json::object();
    payload["source_id"] = entry.source_id;
    payload["event_type"] = "created";
    payload["file_path"] = stored;
    payload["file_name"] = file_name;
    // Caught separately, because the outer handler would report a file as not added although its
    // row is already in.
    try {
      events.emit(Event::watcher_file_added, payload);
    } catch (const std::exception&) {
      let_go("the file is catalogued; the event only tells the window");
    }
  } catch (const std::exception& e) {
    log::error(log::target::kWatcher, "Failed to add watched file {}: {}", utils::quoted_path(entry.path), detailed(e));
  }
}

// Lets a processing thread sleep between rounds and wake at once when its watcher goes.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;

  void stop() {
    {
      // The flag changes under the mutex so that a thread which has just tested it and is about to
      // sleep cannot miss the wake-up.
      std::lock_guard lock(mutex);
      stopped = true;
    }
    cv.notify_all();
  }
  // Sleeps for the interval; true when stopped.
  bool wait(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex);
    // The predicate keeps a spurious wake-up from ending the sleep early, and makes a stop set
    // before the call return at once. False means the interval has passed and another round is
    // due.
    return cv.wait_for(lock, interval, [&] { return stopped; });
  }
};

}  // namespace

// One source's running watcher: the notifications and the processing thread.
class SourceWatcher {
 public:
  SourceWatcher(int64_t source_id, std::unique_ptr<platform::FileWatcher> notifications, const WatcherConfig& config,
                std::shared_ptr<PendingEvents> pending, std::shared_ptr<EventSink> events)
      : notifications_(std::move(notifications)) {
    // The thread keeps its own handles: it never reaches back into WatcherState.
    processing_ = std::thread([source_id, config, pending, events, stop = stop_] {
      while (!stop->wait(config.poll_interval)) {
        // The time is read before the pending map is locked, so an entry may carry a slightly
        // later stamp; take_settled_events allows for that.
        auto batch = take_settled_events(*pending, source_id, config.settle_delay, Clock::now());
        if (!batch.empty()) process_settled_events(batch, config, *events);
      }
    });
  }

  // Notifications end first, so this watcher adds no more entries; then the thread is woken and
  // joined. The join is required: destroying a std::thread that is still joinable terminates the
  // program.
  ~SourceWatcher() {
    notifications_.reset();  // no more notifications
    stop_->stop();
    // A batch in progress is finished first; entries still pending stay for the next watcher.
    if (processing_.joinable()) processing_.join();
  }

 private:
  std::unique_ptr<platform::FileWatcher> notifications_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::thread processing_;
};

// Filters a notification and records it in the pending map; the catalogue is not touched here.
// Repeated notifications for one path fold into a single entry, which the processing thread
// collects later.
void on_watch_event(int64_t source_id, PendingEvents& pending, const platform::WatchNotice& notice) {
  if (const auto* error = std::get_if<platform::WatchError>(&notice)) {
    log::error(log::target::kWatcher, "Watch error for source {}: {}", source_id, error->describe());
    return;
  }
  const auto& event = std::get<platform::FileEvent>(notice);
  auto kind = platform::kind_of(event.change);
  if (kind != platform::ChangeKind::Create && kind != platform::ChangeKind::Modify) return;
  // These tests, one of which asks the file system, run before the lock is taken, so they do not
  // hold up the processing threads.
  if (is_directory(event.path) || !is_catalogue_candidate(event.path) || pending.paths_not_text.leave_out(event.path)) {
    return;
  }
  auto writing = still_writing(event.change);
  {
    std::lock_guard lock(pending.mutex);
    auto now = Clock::now();
    // Only the first notification sets first_seen and source_id. When two sources report the same
    // path while it is pending, the entry stays with the first.
    auto [it, inserted] = pending.entries.try_emplace(event.path);
    PendingEvent& entry = it->second;
    if (inserted) {
      entry.path = event.path;
      entry.first_seen = now;
      entry.source_id = source_id;
    }
    entry.last_seen = now;
    if (writing) entry.writing = *writing;
  }
  log::debug(log::target::kWatcher, "File event for {}, added to pending", utils::quoted_path(event.path));
}

// Removes and returns the entries of one source that are ready. With a delay of 2 s, a file
// created at 0 s and last written at 1.5 s is held back at 2 s, because it is open and was quiet
// for only 0.5 s; it goes at 3.5 s. Had its closing been reported at 1.8 s, it would go at 2 s.
std::vector<PendingEvent> take_settled_events(PendingEvents& pending, int64_t source_id,
                                              std::chrono::milliseconds settle_delay, Clock::time_point now) {
  // A stamp later than `now` counts as age zero instead of a negative age.
  auto age = [&](Clock::time_point t) { return now > t ? now - t : Clock::duration::zero(); };
  std::vector<PendingEvent> out;
  std::lock_guard lock(pending.mutex);
  for (auto it = pending.entries.begin(); it != pending.entries.end();) {
    const PendingEvent& entry = it->second;
    // The wait counts from the first notification; a file still open for writing waits until it
    // is closed, or until it has been quiet for as long.
    bool settled = entry.source_id == source_id && age(entry.first_seen) >= settle_delay &&
                   (!entry.writing || age(entry.last_seen) >= settle_delay);
    if (settled) {
      // Copied before the erase, which ends the life of the entry that the reference names.
      out.push_back(entry);
      it = pending.entries.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void process_settled_events(const std::vector<PendingEvent>& batch, const WatcherConfig& config,
                            EventSink& events) {
  std::unique_ptr<db::Connection> conn;
  try {
    conn = open_catalogue(config);
  } catch (const std::exception& e) {
    log::error(log::target::kWatcher, "Error processing watched files: {}", detailed(e));
    return;
  }
  // Read once per batch, so a changed shared folder takes effect with the next batch.
  const std::optional<std::string> shared_root = db::read_shared_root(*conn);
  for (const auto& entry : batch) process_one(*conn, entry, shared_root, events);
}

void stop_watcher(WatcherState& state, int64_t source_id) {
  auto it = state.watchers.find(source_id);
  if (it == state.watchers.end()) return;
  log::info(log::target::kWatcher, "Stopping file watcher for source {}", source_id);
  // Taken out of the map before it is destroyed, so the map no longer lists a watcher that is
  // shutting down. The reset runs the destructor and may wait for a batch in progress.
  auto watcher = std::move(it->second);
  state.watchers.erase(it);
  watcher.reset();
}

// Replaces a watcher the source may already have, so a source never has two. The old one is
// stopped first: when creating or attaching the new one throws, the source is left without a
// watcher.
void start_watcher(WatcherState& state, const db::Source& source, const AppState& app) {
  stop_watcher(state, source.id);
  const std::string quoted = utils::quoted_path(source.path);
  log::info(log::target::kWatcher, "Starting file watcher for source {} at {} (recursive: {})", source.id, quoted,
            source.scan_subfolders);
  std::unique_ptr<platform::FileWatcher> notifications;
  auto pending = state.pending_events;
  try {
    // The callback holds the id by value and its own handle on the pending map, because it
    // outlives this call and the `source` reference.
    notifications = std::make_unique<platform::FileWatcher>(
        [id = source.id, pending](const platform::WatchNotice& notice) { on_watch_event(id, *pending, notice); });
  } catch (const std::exception& e) {
    throw Error::wrap("Failed to create file watcher", e);
  }
  try {
    notifications->watch(source.path, source.scan_subfolders);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("Failed to watch path: {}", quoted), e);
  }
  // Stored only once watching has succeeded. Notifications that arrive before the processing
  // thread starts wait in the pending map and are picked up by its first rounds.
  state.watchers[source.id] =
      std::make_unique<SourceWatcher>(source.id, std::move(notifications), watcher_config(state, app), pending, app.events);
}

void auto_start_watchers(const AppState& app, std::stop_token stop) {
  if (!app.watcher) return;
  WatcherState& state = *app.watcher;
  // A false result means the wait did not run its course, and no watcher is started then.
  if (!platform::os().sleep_for(state.config.auto_start_delay, stop)) return;
  std::vector<db::Source> sources;
  try {
    auto conn = open_catalogue(watcher_config(state, app));
    sources = db::load_watched_sources(*conn);
  } catch (const std::exception& e) {
    log::error(log::target::kRoot, "Failed to auto-start watchers: {}", detailed(e));
    return;
  }
  if (sources.empty()) {
    log::info(log::target::kRoot, "No sources with file watching enabled");
    return;
  }
  // Taken only after the delay and the catalogue reading, so neither keeps others waiting for the
  // state. It is then held over the whole loop, as start_watcher needs.
  std::lock_guard lock(state.mutex);
  for (const auto& source : sources) {
    if (stop.stop_requested()) return;
    log::info(log::target::kRoot, "Auto-starting watcher for source {}: {}", source.id,
              utils::quoted_path(source.path));
    // A source that cannot be watched, such as one whose folder is missing, is logged and the next
    // one is still tried.
    try {
      start_watcher(state, source, app);
    } catch (const std::exception& e) {
      log::error(log::target::kRoot, "Failed to start watcher for source {}: {}", source.id, detailed(e));
    }
  }
}

void spawn_watcher_auto_start(const AppState& app) {
  app.jobs->start(app, Job{"Watcher auto-start", std::nullopt,
                           [](JobContext& ctx) { auto_start_watchers(ctx.app, ctx.stop); },
                           [](const AppState&, const std::optional<std::string>&) {}});
}

}  // namespace services

// Inside the parentheses `config` is the parameter, which hides the member of the same name.
WatcherState::WatcherState(WatcherConfig config) : config(std::move(config)) {}

// Stops every watcher (and joins its threads) before the pending map goes.
WatcherState::~WatcherState() {
  // Clearing joins the processing threads while this mutex is held. That works because their loop
  // uses the pending map and its own copies, and does not wait for this mutex.
  std::lock_guard lock(mutex);
  watchers.clear();
}

}  // namespace velvio
