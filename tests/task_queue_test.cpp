// The task queue behind the event loop, the worker pool and the request threads: it starts its
// threads as tasks need them, up to its limit, and still runs that many tasks at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/task_queue.h"

using velvio::app::TaskQueue;

namespace {

// Tasks that hold their thread until released, counting how many have started.
class HeldTasks {
 public:
  std::function<void()> task() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      ++finished_;
      changed_.notify_all();
    };
  }
  void wait_started(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  void wait_finished(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ >= count; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int finished_ = 0;
  bool released_ = false;
};

}  // namespace

TEST(TaskQueue, StartsNoThreadBeforeItsFirstTask) {
  TaskQueue queue("test-queue", 8);
  EXPECT_EQ(queue.threads(), 0u);
  HeldTasks held;
  queue.post(held.task());
  held.wait_started(1);
  EXPECT_EQ(queue.threads(), 1u);
  held.release();
  held.wait_finished(1);
}

// A queue of `limit` threads runs `limit` held tasks at once, and a further task waits for one of
// them: the threads it starts on demand are as many as it had before, and no more.
TEST(TaskQueue, RunsAsManyTasksAtOnceAsItsLimitAndNoMore) {
  for (size_t limit : {1u, 2u, 8u, 32u}) {
    SCOPED_TRACE(limit);
    TaskQueue queue("test-queue", limit);
    HeldTasks held;
    for (size_t i = 0; i < limit + 1; ++i) queue.post(held.task());
    held.wait_started(static_cast<int>(limit));
    EXPECT_EQ(queue.threads(), limit);
    EXPECT_EQ(held.started(), static_cast<int>(limit));  // the last one waits for a free thread
    held.release();
    held.wait_finished(static_cast<int>(limit + 1));
    EXPECT_EQ(queue.threads(), limit);
  }
}

// A task that keeps its thread (an event stream) hands its place to a new thread, which serves the
// tasks posted after it, also in a queue of one thread.
TEST(TaskQueue, ATaskThatKeepsItsThreadLeavesThePlaceToAnother) {
  TaskQueue queue("test-queue", 1);
  HeldTasks stream;
  auto keep = stream.task();
  queue.post([&] {
    TaskQueue::replace_current_thread();
    keep();
  });
  stream.wait_started(1);
  HeldTasks next;
  queue.post(next.task());
  next.release();
  next.wait_finished(1);
  stream.release();
  stream.wait_finished(1);
}
