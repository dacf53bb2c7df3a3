#pragma once
// A first-in first-out queue of tasks served by up to a fixed number of threads. With one thread it
// is the event-loop executor: tasks run one after another in the order they were posted. A thread is
// started only when a task finds no idle one (and the limit is not reached) and then stays: the
// program does not pay at its start for threads that its first page does not use.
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
  TaskQueue(std::string name, size_t threads);  // `threads`: the most that serve at once
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // False when the queue is shutting down and the task was dropped.
  bool post(std::function<void()> task);
  // Lets the tasks already posted finish, then ends the threads; later posts are dropped.
  void shutdown();

  // For a task that keeps its thread for long (an event stream, open as long as its page): this
  // thread leaves its place in its queue to a new one (started at once when a task waits, else when
  // one comes) and ends with the task, so the queue keeps its number of threads for the other
  // tasks. Does nothing outside a queue's thread.
  static void replace_current_thread();

  // The threads serving the queue now (started and not replaced).
  size_t threads();

 private:
  void run();
  void start_thread();    // with mutex_ held
  bool needs_thread() const;  // with mutex_ held: a queued task that no idle thread will take
  void join_finished();   // with mutex_ held

  std::string name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  const size_t limit_;
  size_t serving_ = 0;  // threads started and not replaced
  size_t idle_ = 0;     // threads waiting for a task
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // replaced threads that have ended, to be joined
};

}  // namespace velvio::app
