#pragma once
// The window's server gives a request thread only to a request whose head has arrived whole.
// Between requests a connection waits in one poll thread and holds no request thread: one that
// does not send a whole head within the time-out, or sends a head longer than the limit, is
// closed, and past the limit of waiting connections the one that has waited longest is closed. So
// no local account, with or without the session cookie, can take the threads that serve the page
// by opening connections and sending little or nothing. A request's body must then arrive whole
// within a time of its own, so a connection that sends its body slowly holds a thread no longer.
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/task_queue.h"

namespace velvio::app {

struct ConnectionLimits {
  std::chrono::milliseconds head_timeout;
  std::chrono::milliseconds body_timeout;  // from the head's arrival to the body's last byte
  size_t max_waiting;
  size_t request_threads;
  size_t max_head_bytes = 64 * 1024;
};

// A cpp-httplib server whose accepted connections go through the gate. Serves like
// httplib::Server; stop_serving() ends it.
class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(ConnectionLimits limits);
  ~GatedServer() override;

  // Stops accepting, closes the waiting connections and waits for the requests being served.
  void stop_serving();

  // Called while a request is served: its connection is closed once the answer has been sent.
  static void close_after_reply();

 private:
  struct Connection;
  bool process_and_close_socket(socket_t sock) override;
  void run_gate();
  // Hands a connection to the gate thread (from the accepting thread or a request thread).
  void hand_to_gate(std::unique_ptr<Connection> connection);
  void admit_waiting(std::unique_ptr<Connection> connection);  // on the gate thread
  void read_waiting(int fd);                                    // on the gate thread
  void dispatch(std::unique_ptr<Connection> connection);       // to a request thread
  void serve(std::unique_ptr<Connection> connection);          // on a request thread
  void close_waiting(int fd);
  static void close_connection(Connection& connection);

  ConnectionLimits limits_;
  TaskQueue request_threads_;
  int poll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread gate_;

  std::mutex handed_mutex_;
  std::vector<std::unique_ptr<Connection>> handed_;  // connections for the gate thread to take
  bool stopping_ = false;

  // The gate thread's own: waiting connections by socket, and their sockets in the order they
  // began to wait (their deadlines are in the same order).
  std::map<int, std::unique_ptr<Connection>> waiting_;
  std::list<int> waiting_order_;
};

}  // namespace velvio::app
