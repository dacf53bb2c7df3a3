#pragma once
// A first-in first-out queue of tasks served by a fixed set of threads. With one thread it is
// the event-loop executor: tasks run one after another in the order they were posted.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velvio::app {

class TaskQueue {
 public:
  TaskQueue(std::string name, size_t threads);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // False when the queue is shutting down and the task was dropped.
  bool post(std::function<void()> task);
  // Lets the tasks already posted finish, then ends the threads; later posts are dropped.
  void shutdown();

 private:
  void run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velvio::app
