// The sync task's life; see task.h.
#include "sync/task.h"

#include <pthread.h>

#include <stop_token>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"
#include "services/jobs/job_runner.h"
#include "sync/config.h"

namespace velvio::sync {
namespace {

// `app` is the task's own copy of the state, without the runner (see JobRunner::start).
void run_sync_task(const AppState& app, services::JobRunner& runner, SyncWaits waits, std::stop_token stop) {
  pthread_setname_np(pthread_self(), "sync-task");
  log::info(log::target::kSync, "Sync loop starting");
  SyncState& state = *app.sync_state;
  // The application closing stops sync: the cycle ends at its next test of `running`.
  std::stop_callback on_stop(stop, [&state] { stop_sync_task(state); });
  SyncLoop loop(app, runner, waits);
  std::unique_lock lock(state.task->mutex);
  for (;;) {
    // The stop test: under the task mutex, so a start either sees this task alive or finds it gone.
    if (!state.running->load()) {
      log::info(log::target::kSync, "Sync loop stopped");
      state.task->alive = false;
      --state.task->live;
      state.task->wake.notify_all();
      return;
    }
    lock.unlock();
    const std::chrono::milliseconds wait = loop.run_cycle();
    lock.lock();
    // A stop cuts the wait short; the task then ends at the stop test.
    if (wait.count() > 0) state.task->wake.wait_for(lock, wait, [&] { return !state.running->load(); });
  }
}

}  // namespace

bool start_sync_task(const AppState& app, SyncWaits waits) {
  SyncState& state = *app.sync_state;
  std::lock_guard lock(state.task->mutex);
  if (state.running->load()) return false;
  state.running->store(true);
  // Connected means the server answered since this start: one that does not answer now is not
  // shown as connected from before the stop.
  state.connected->store(false);
  if (!state.task->alive) {
    state.task->alive = true;
    state.task->most = std::max(state.task->most, ++state.task->live);
    AppState own = app;
    own.jobs.reset();
    services::JobRunner& runner = *app.jobs;
    runner.spawn([own = std::move(own), &runner, waits](std::stop_token stop) {
      run_sync_task(own, runner, waits, std::move(stop));
    });
  }
  return true;
}

void stop_sync_task(SyncState& state) {
  std::lock_guard lock(state.task->mutex);
  state.running->store(false);
  state.task->wake.notify_all();
}

bool wait_for_sync_task_end(SyncState& state, std::chrono::milliseconds limit) {
  std::unique_lock lock(state.task->mutex);
  return state.task->wake.wait_for(lock, limit, [&] { return !state.task->alive; });
}

Json sync_status(db::Connection& conn, SyncState& state) {
  auto [last_change_id, enabled] = sync_db_work([&] {
    return std::pair{stored_last_change_id(conn), db::get_setting(conn, db::setting::kSyncEnabled) == "true"};
  });
  std::optional<std::string> last_error;
  {
    std::lock_guard lock(state.last_error->mutex);
    last_error = state.last_error->text;
  }
  Json status = Json::object();
  status["running"] = state.running->load();
  status["connected"] = state.connected->load();
  status["last_error"] = last_error ? Json(*last_error) : Json(nullptr);
  status["last_change_id"] = last_change_id;
  status["sync_enabled"] = enabled;
  return status;
}

}  // namespace velvio::sync
