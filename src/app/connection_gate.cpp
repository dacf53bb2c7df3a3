#include "app/connection_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "core/log.h"
#include "core/log_targets.h"
#include "platform/system.h"

namespace velvio::app {

struct GatedServer::Connection {
  explicit Connection(int socket) : fd(socket) {}
  ~Connection() {
    ::shutdown(fd, SHUT_RDWR);
    platform::os().close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether the bytes not yet taken hold a whole request head (up to its empty line).
  bool has_whole_head() const { return received.find("\n\r\n", taken) != std::string::npos; }
  size_t untaken() const { return received.size() - taken; }

  const int fd;
  std::string received;  // read from the socket; the request's reader takes from `taken` on
  size_t taken = 0;
  size_t requests = 0;
  bool close_after_reply = false;
  std::chrono::steady_clock::time_point deadline;  // while waiting: closed when its head is not whole by then
  std::list<int>::iterator in_order;               // while waiting: its place in waiting_order_
};

namespace {

thread_local bool* close_current_after_reply = nullptr;  // the flag of the connection this thread serves

// The accepting thread hands each connection to the gate at once instead of to a thread.
class RunAtOnce : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override { task(); }
  void shutdown() override {}
};

bool wait_for(int fd, short events, int timeout) {
  pollfd entry{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, timeout);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

std::pair<std::string, int> address_of(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (rc != 0 || address.ss_family != AF_INET) return {"", 0};
  const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
  return {text, ntohs(ipv4.sin_port)};
}

int milliseconds(time_t seconds, time_t microseconds) { return static_cast<int>(seconds * 1000 + microseconds / 1000); }

// One request's view of its connection: the bytes the gate has read first, then the socket, with
// the server's write time-out. What the socket still has to send of the request (its body) must
// arrive by the read deadline; each read waits at most the server's read time-out.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(std::string& received, size_t& taken, int fd, time_t read_sec, time_t read_usec,
                   std::chrono::steady_clock::time_point read_deadline, time_t write_sec, time_t write_usec)
      : received_(received), taken_(taken), fd_(fd), read_timeout_(milliseconds(read_sec, read_usec)),
        read_deadline_(read_deadline), write_timeout_(milliseconds(write_sec, write_usec)) {}

  bool is_readable() const override { return taken_ < received_.size() || wait_to_read(); }
  // Writable, and the peer has not closed its end (a page that has gone is noticed at once).
  bool is_writable() const override {
    if (!wait_for(fd_, POLLOUT, write_timeout_)) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }
  ssize_t read(char* ptr, size_t size) override {
    if (taken_ < received_.size()) {
      const size_t n = std::min(size, received_.size() - taken_);
      std::memcpy(ptr, received_.data() + taken_, n);
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t n = -1;
    if (wait_to_read()) {
      do {
        n = ::recv(fd_, ptr, size, 0);
      } while (n < 0 && errno == EINTR);
    }
    read_failed_ = read_failed_ || n <= 0;
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_for(fd_, POLLOUT, write_timeout_)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { std::tie(ip, port) = address_of(fd_, true); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { std::tie(ip, port) = address_of(fd_, false); }
  socket_t socket() const override { return fd_; }

  // Whether the request could not be read whole (too slow, or cut off): what is left of it on the
  // connection is no request.
  bool read_failed() const { return read_failed_; }

 private:
  bool wait_to_read() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(read_deadline_ - platform::os().steady_now());
    return left.count() > 0 && wait_for(fd_, POLLIN, std::min(read_timeout_, static_cast<int>(left.count())));
  }

  std::string& received_;
  size_t& taken_;
  int fd_;
  int read_timeout_;  // milliseconds
  std::chrono::steady_clock::time_point read_deadline_;
  int write_timeout_;  // milliseconds
  bool read_failed_ = false;
};

constexpr size_t kKeepAliveRequests = 1000;  // requests on one connection before it is closed

}  // namespace

GatedServer::GatedServer(ConnectionLimits limits)
    : limits_(limits), request_threads_("http-request", limits.request_threads) {
  new_task_queue = [] { return new RunAtOnce; };
  set_keep_alive_max_count(kKeepAliveRequests);
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.head_timeout).count()));
  poll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (poll_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error(std::string("failed to wait for connections: ") + std::strerror(errno));
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wake_fd_;
  ::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
  gate_ = std::thread([this] { run_gate(); });
  pthread_setname_np(gate_.native_handle(), "http-gate");
}

GatedServer::~GatedServer() {
  stop_serving();
  platform::os().close(poll_fd_);
  platform::os().close(wake_fd_);
}

void GatedServer::stop_serving() {
  {
    std::lock_guard lock(handed_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop();  // the accepting thread ends; a connection it still hands over is closed
  const uint64_t one = 1;
  (void)!platform::os().write(wake_fd_, &one, sizeof one);
  if (gate_.joinable()) gate_.join();
  request_threads_.shutdown();  // the requests being served end; their connections are closed
}

void GatedServer::close_after_reply() {
  if (close_current_after_reply) *close_current_after_reply = true;
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  hand_to_gate(std::make_unique<Connection>(sock));
  return true;
}

void GatedServer::hand_to_gate(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard lock(handed_mutex_);
    if (stopping_) return;  // closed
    handed_.push_back(std::move(connection));
  }
  const uint64_t one = 1;
  (void)!platform::os().write(wake_fd_, &one, sizeof one);
}

void GatedServer::run_gate() {
  std::vector<epoll_event> events(64);
  for (;;) {
    std::vector<std::unique_ptr<Connection>> arrived;
    {
      std::lock_guard lock(handed_mutex_);
      if (stopping_) break;
      arrived.swap(handed_);
    }
    for (auto& connection : arrived) admit_waiting(std::move(connection));
    const auto now = platform::os().steady_now();
    while (!waiting_order_.empty() && waiting_.at(waiting_order_.front())->deadline <= now) {
      close_waiting(waiting_order_.front());
    }
    int timeout = -1;
    if (!waiting_order_.empty()) {
      const auto left = waiting_.at(waiting_order_.front())->deadline - now;
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    }
    const int count = ::epoll_wait(poll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < count; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd != wake_fd_) {
        read_waiting(fd);
        continue;
      }
      uint64_t wakes = 0;
      (void)!platform::os().read(wake_fd_, &wakes, sizeof wakes);
    }
  }
  std::lock_guard lock(handed_mutex_);
  handed_.clear();
  waiting_order_.clear();
  waiting_.clear();
}

void GatedServer::admit_waiting(std::unique_ptr<Connection> connection) {
  if (connection->has_whole_head()) {  // the next request had arrived with the last one
    dispatch(std::move(connection));
    return;
  }
  connection->received.erase(0, connection->taken);
  connection->taken = 0;
  epoll_event entry{};
  entry.events = EPOLLIN | EPOLLRDHUP;
  entry.data.fd = connection->fd;
  if (::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, connection->fd, &entry) != 0) {
    log::warn(log::target::kTransport, "A connection could not wait for its request: {}", std::strerror(errno));
    return;  // closed
  }
  const int fd = connection->fd;
  connection->deadline = platform::os().steady_now() + limits_.head_timeout;
  connection->in_order = waiting_order_.insert(waiting_order_.end(), fd);
  waiting_[fd] = std::move(connection);
  // A page's request has mostly arrived with its connection: it goes on before anything that
  // arrived after it can push it out.
  read_waiting(fd);
  while (waiting_.size() > limits_.max_waiting) close_waiting(waiting_order_.front());
}

void GatedServer::read_waiting(int fd) {
  const auto found = waiting_.find(fd);
  if (found == waiting_.end()) return;
  Connection& connection = *found->second;
  bool ended = false;
  char buffer[16 * 1024];
  while (connection.received.size() <= limits_.max_head_bytes) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      connection.received.append(buffer, static_cast<size_t>(n));
      continue;
    }
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (connection.has_whole_head()) {
    // A peer that sent its request and closed its side still gets the answer.
    auto ready = std::move(found->second);
    ::epoll_ctl(poll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    waiting_order_.erase(ready->in_order);
    waiting_.erase(found);
    dispatch(std::move(ready));
  } else if (ended || connection.received.size() > limits_.max_head_bytes) {
    close_waiting(fd);
  }
}

void GatedServer::close_waiting(int fd) {
  const auto found = waiting_.find(fd);
  ::epoll_ctl(poll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  waiting_order_.erase(found->second->in_order);
  waiting_.erase(found);  // closes it
}

void GatedServer::dispatch(std::unique_ptr<Connection> connection) {
  // A task must be copyable: the connection travels in a shared holder.
  auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
  request_threads_.post([this, held] { serve(std::move(*held)); });  // dropped (closed) when stopping
}

void GatedServer::serve(std::unique_ptr<Connection> connection) {
  ConnectionStream stream(connection->received, connection->taken, connection->fd, read_timeout_sec_,
                          read_timeout_usec_, platform::os().steady_now() + limits_.body_timeout,
                          write_timeout_sec_, write_timeout_usec_);
  const bool last = ++connection->requests >= kKeepAliveRequests;
  bool peer_closes = false;
  close_current_after_reply = &connection->close_after_reply;
  const bool answered = process_request(stream, last, peer_closes, nullptr);
  close_current_after_reply = nullptr;
  if (!answered || stream.read_failed() || peer_closes || last || connection->close_after_reply) return;  // closed
  hand_to_gate(std::move(connection));  // it waits for its next request without a thread
}

}  // namespace velvio::app
