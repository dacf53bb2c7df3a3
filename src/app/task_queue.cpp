/*
 * Runs posted tasks on threads that are started on demand. post() adds a thread when the waiting
 * tasks outnumber the idle threads; run() is the loop of each thread. A replaced thread finishes
 * its task, lists itself in finished_ and is joined by a later call or by shutdown().
 */
#include "app/task_queue.h"

#include <pthread.h>

#include "core/log.h"
#include "core/log_targets.h"

#include <algorithm>

namespace velvio::app {
namespace {
thread_local TaskQueue* current_queue = nullptr;  // the queue whose thread this is
thread_local bool current_thread_replaced = false;
}  // namespace

TaskQueue::TaskQueue(std::string name, size_t threads) : name_(std::move(name)), limit_(threads) {}

void TaskQueue::start_thread() {
  threads_.emplace_back([this] { run(); });
  // Counted only once the thread exists, so a failed start leaves the count right.
  ++serving_;
  // Linux allows 15 characters in a thread name; a longer one would be rejected.
  pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
}

// With two tasks queued and one idle thread, 2 > 1 asks for another thread, unless limit_ are
// serving already.
bool TaskQueue::needs_thread() const { return tasks_.size() > idle_ && serving_ < limit_; }

size_t TaskQueue::threads() {
  std::lock_guard lock(mutex_);
  return serving_;
}

void TaskQueue::replace_current_thread() {
  TaskQueue* queue = current_queue;
  if (!queue || current_thread_replaced) return;
  std::lock_guard lock(queue->mutex_);
  // shutdown() walks threads_ without the lock, so the list must not change from here on.
  if (queue->stopping_) return;
  current_thread_replaced = true;
  --queue->serving_;
  queue->join_finished();
  if (queue->needs_thread()) queue->start_thread();
}

void TaskQueue::join_finished() {
  for (auto id : finished_) {
    auto thread = std::find_if(threads_.begin(), threads_.end(), [&](const auto& t) { return t.get_id() == id; });
    thread->join();  // it has only to return
    threads_.erase(thread);
  }
  finished_.clear();
}

TaskQueue::~TaskQueue() { shutdown(); }

bool TaskQueue::post(std::function<void()> task) {
  // Notified under the lock: once a task's reply lets the poster's owner tear the queue down,
  // nothing of the queue may be touched any more.
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  if (needs_thread()) {
    join_finished();
    try {
      start_thread();
    } catch (...) {
      // An exception from post() thus means that the task was not queued.
      tasks_.pop_back();
      throw;
    }
  }
  ready_.notify_one();
  return true;
}

void TaskQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // Joined without the lock, which the threads need to drain the remaining tasks.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  finished_.clear();
}

void TaskQueue::run() {
  current_queue = this;
  while (!current_thread_replaced) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      // Woken with no task means stopping: tasks already queued are run first.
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
  // Only a replaced thread gets here; the others return from inside the loop.
  std::lock_guard lock(mutex_);
  finished_.push_back(std::this_thread::get_id());
}

}  // namespace velvio::app
