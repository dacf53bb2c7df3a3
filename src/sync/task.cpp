// The sync task's life; see task.h.
#include "sync/task.h"

#include <pthread.h>

#include <thread>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"
#include "sync/config.h"

namespace velvio::sync {
namespace {

struct TaskHandles {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<SyncState::LastError> last_error;
  std::shared_ptr<SyncState::Task> task;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<db::Database> database;
  SyncWaits waits;
};

void run_sync_task(TaskHandles h) {
  pthread_setname_np(pthread_self(), "sync-task");
  log::info(log::target::kSync, "Sync loop starting");
  SyncState state;
  state.running = h.running;
  state.connected = h.connected;
  state.last_error = h.last_error;
  state.task = h.task;
  SyncLoop loop(state, h.events, h.database, h.waits);
  std::unique_lock lock(h.task->mutex);
  for (;;) {
    // The stop test: under the task mutex, so a start either sees this task alive or finds it gone.
    if (!h.running->load()) {
      log::info(log::target::kSync, "Sync loop stopped");
      h.task->alive = false;
      --h.task->live;
      h.task->wake.notify_all();
      return;
    }
    lock.unlock();
    const std::chrono::milliseconds wait = loop.run_cycle();
    lock.lock();
    // A stop cuts the wait short; the task then ends at the stop test.
    if (wait.count() > 0) h.task->wake.wait_for(lock, wait, [&] { return !h.running->load(); });
  }
}

}  // namespace

bool start_sync_task(SyncState& state, std::shared_ptr<EventSink> events, std::shared_ptr<db::Database> database,
                     SyncWaits waits) {
  std::lock_guard lock(state.task->mutex);
  if (state.running->load()) return false;
  state.running->store(true);
  if (!state.task->alive) {
    state.task->alive = true;
    state.task->most = std::max(state.task->most, ++state.task->live);
    std::thread(run_sync_task, TaskHandles{state.running, state.connected, state.last_error, state.task,
                                           std::move(events), std::move(database), waits})
        .detach();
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
