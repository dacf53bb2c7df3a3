#include "app/task_queue.h"

#include <pthread.h>

#include "core/log.h"
#include "core/log_targets.h"

namespace velvio::app {

TaskQueue::TaskQueue(std::string name, size_t threads) : name_(std::move(name)) {
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

TaskQueue::~TaskQueue() { shutdown(); }

bool TaskQueue::post(std::function<void()> task) {
  // Notified under the lock: once a task's reply lets the poster's owner tear the queue down,
  // nothing of the queue may be touched any more.
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  ready_.notify_one();
  return true;
}

void TaskQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void TaskQueue::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      log::error(log::target::kApp, "Task on {} failed: {}", name_, e.what());
    } catch (...) {
      log::error(log::target::kApp, "Task on {} failed", name_);
    }
  }
}

}  // namespace velvio::app
