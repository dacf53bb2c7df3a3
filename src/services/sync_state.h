#pragma once
// The sync task's shared state. Each field is held through shared ownership so the sync task can
// keep its own handles beside the managed state.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velvio {

struct SyncState {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  struct LastError {
    std::mutex mutex;
    std::optional<std::string> text;

    void set(std::optional<std::string> value) {
      std::lock_guard lock(mutex);
      text = std::move(value);
    }
  };
  std::shared_ptr<LastError> last_error = std::make_shared<LastError>();

  // Keeps at most one sync task alive (sync/task.h). `alive` is set by the start that spawns the
  // task and cleared by the task itself, each under `mutex`, the task's stop test included; `wake`
  // ends the task's wait between cycles early when sync is stopped. `live` and `most` count the
  // tasks started and not yet ended, now and at most at once.
  struct Task {
    std::mutex mutex;
    std::condition_variable wake;
    bool alive = false;
    int live = 0;
    int most = 0;
  };
  std::shared_ptr<Task> task = std::make_shared<Task>();

  // The running flags of the pulls that commands start outside the sync task (the force re-pull
  // and the new-device pull, sync/pull_jobs.h). Each job's flag is listed here from its start to
  // its end, so that stopping sync clears it and the pull ends before its next page; `ended` is
  // told when a flag leaves the list.
  struct PullJobs {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  };
  std::shared_ptr<PullJobs> pull_jobs = std::make_shared<PullJobs>();

  // The pulls of the whole library running now (sync/pull.h), counted so that when two overlap the
  // first to end does not clear the other's mark. The sync task idles while one runs.
  std::shared_ptr<std::atomic<int>> pulls = std::make_shared<std::atomic<int>>(0);
};

}  // namespace velvio
