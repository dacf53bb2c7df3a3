#pragma once
// The managed states that commands receive (db, watcher, syncState), where events go, who
// answers the native pickers and the runner of the background jobs. The shell fills it once at
// start; commands and services share it.
#include <filesystem>
#include <memory>
#include <optional>

#include "core/events.h"
#include "db/database.h"
#include "platform/dialogs.h"
#include "services/jobs/job_runner_handle.h"
#include "services/sync_state.h"

namespace velvio {

struct WatcherState;  // the folder watchers (services/watcher.h)

struct AppState {
  // The folder `bin` under Velvio in the folder that LOCALAPPDATA names (the variable itself, not
  // the data-folder fallbacks): where ffmpeg and ffprobe are installed on request and looked for
  // first. Start-up fills it once, before any command or job runs; none when LOCALAPPDATA is unset.
  std::optional<std::filesystem::path> ffmpeg_bin_dir;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<WatcherState> watcher;
  std::shared_ptr<SyncState> sync_state;
  // Where events go; never null (a NullEventSink when nothing listens).
  std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
  // Native pickers: GTK dialogs with a window, the scripted responder without one.
  std::shared_ptr<platform::DialogProvider> dialogs = std::make_shared<platform::ScriptedDialogs>(std::nullopt);
  // The background jobs. Declared last, so it goes first: the last holder's copy going away stops
  // and joins the jobs while the rest of the state is still there.
  std::shared_ptr<services::JobRunner> jobs = services::make_job_runner();

  void emit(Event event, const Json& payload) const { events->emit(event, payload); }
  // By a name the caller makes (see EventSink).
  void emit(const std::string& event, const Json& payload) const { events->emit(event, payload); }
};

}  // namespace velvio
