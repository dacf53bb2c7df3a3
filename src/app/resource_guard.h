#pragma once
// Orders work by the resources it names: a piece of work starts on the pool once every piece
// posted before it that names one of its resources has ended. Work with no resource in common runs
// side by side. Thread-safe; the order is the order of the calls to run().
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/task_queue.h"

namespace velvio::app {

class ResourceGuard {
 public:
  explicit ResourceGuard(TaskQueue& pool) : shared_(std::make_shared<Shared>(pool)) {}
  ResourceGuard(const ResourceGuard&) = delete;
  ResourceGuard& operator=(const ResourceGuard&) = delete;

  // Whether work posted earlier on one of these resources has not ended yet.
  bool busy(const std::vector<std::string>& resources);

  // Queues `work` behind the earlier work on its resources. When the pool no longer takes tasks
  // (the application is shutting down), `dropped` is called instead, on some thread.
  void run(std::vector<std::string> resources, std::function<void()> work, std::function<void()> dropped);

 private:
  struct Piece {
    std::vector<std::string> resources;
    std::function<void()> work;
    std::function<void()> dropped;
    size_t waiting_for = 0;                    // earlier pieces not yet ended
    std::vector<std::shared_ptr<Piece>> next;  // later pieces waiting for this one
  };
  // Kept alive by the pool's tasks too: a piece ends after its reply, when the guard may be gone.
  struct Shared {
    explicit Shared(TaskQueue& p) : pool(p) {}
    TaskQueue& pool;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Piece>> latest;  // the last piece posted on each resource
  };
  static void start(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Piece>& piece);
  static void finish(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Piece>& piece);

  std::shared_ptr<Shared> shared_;
};

}  // namespace velvio::app
