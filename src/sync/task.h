#pragma once
// Starting and stopping the sync task, and the status the front end reads. At most one task is
// ever alive: a start that races another start, or comes just after a stop while the old task still
// waits, never leaves two (the test of `running` and the spawn are one step under the task mutex,
// and the task clears `alive` under the same mutex as its stop test). Any thread may call these.
#include <chrono>
#include <memory>

#include "core/events.h"
#include "core/json.h"
#include "db/database.h"
#include "db/sqlite.h"
#include "services/app_state.h"
#include "services/sync_state.h"
#include "sync/loop.h"

namespace velvio::sync {

// Sets the `running` of app.sync_state; starts the task on app.jobs unless one is alive (an alive
// task that was told to stop sees `running` again at its stop test and carries on). False when
// sync was already running. A start clears `connected` until the server answers the task. The
// task runs the sync loop's cycles on connections of its own to app.db's file; the runner's stop
// clears `running` as stop_sync_task does, and the runner joins the task.
bool start_sync_task(const AppState& app, SyncWaits waits = {});

// Clears `running` and cuts the task's wait short; the task ends at its next stop test.
void stop_sync_task(SyncState& state);

// Waits up to `limit` until no task is alive; true when none is.
bool wait_for_sync_task_end(SyncState& state, std::chrono::milliseconds limit);

// The reply of get_sync_status: running, connected, last_error, last_change_id, sync_enabled, in
// this order. Reads the settings on `conn`; a catalogue failure throws SyncError("DB error: {}").
Json sync_status(db::Connection& conn, SyncState& state);

}  // namespace velvio::sync
