#pragma once
// A first-in first-out queue of tasks served by a fixed set of threads. With one thread it is
// the event-loop executor: tasks run one after another in the order they were posted.
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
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

  // For a task that keeps its thread for long (an event stream, open as long as its page): a new
  // thread takes this thread's place in its queue, and this one ends with the task, so the queue
  // keeps its number of threads for the other tasks. Does nothing outside a queue's thread.
  static void replace_current_thread();

 private:
  void run();
  void start_thread();    // with mutex_ held
  void join_finished();   // with mutex_ held

  std::string name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // replaced threads that have ended, to be joined
};

}  // namespace velvio::app
