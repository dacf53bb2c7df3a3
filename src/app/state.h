#pragma once
// The managed states that commands receive (db, watcher, syncState) and the application handle
// through which handlers send events and find the application's folders.
#include <memory>

#include "app/dialogs.h"
#include "app/events.h"
#include "db/database.h"
#include "services/sync_state.h"

namespace velvio {

struct WatcherState;  // the folder watchers (services/watcher.h)

struct AppState {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<WatcherState> watcher;
  std::shared_ptr<SyncState> sync_state;
  // Where events go; never null (a NullEventSink when nothing listens).
  std::shared_ptr<app::EventSink> events = std::make_shared<app::NullEventSink>();
  // Native pickers: GTK dialogs with a window, the scripted responder without one.
  std::shared_ptr<app::DialogProvider> dialogs = std::make_shared<app::ScriptedDialogs>(std::nullopt);

  void emit(const std::string& event, const Json& payload) const { events->emit(event, payload); }
};

}  // namespace velvio
