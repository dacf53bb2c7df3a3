#pragma once
// The loopback HTTP transport between the page and the back end, on 127.0.0.1 and a free port:
//
//   GET  /_velvio/bootstrap?code=..   one-time address that sets the session cookie, then "/"
//   POST /_velvio/invoke/<name>       JSON argument object in, {"ok":true,"value":...} or
//                                     {"ok":false,"error":"<text>"} out
//   GET  /_velvio/events              Server-Sent Events: "event: <name>" and "data: <json>"
//   GET  /_velvio/asset?path=<abs>    a local file within the asset scope, with byte ranges
//   GET  anything else                the embedded front end
//
// Every request must carry the per-launch token cookie and the Host of the page's address; every
// request other than GET must carry our own Origin. No CORS headers are ever sent. The token is
// compared in constant time and never logged. A refused request ends its connection. Connections
// reach a request thread only with a whole request head (app/connection_gate.h).
//
// The window's web view opens 127.0.0.1:<port>. A browser, though, sends the cookies of 127.0.0.1
// to every port there, so for browsers (the headless mode) the page has a name of its own,
// <random>.localhost:<port>, which browsers resolve to the loopback addresses themselves: its
// cookie goes to that name alone, which no one else knows. The port is held on ::1 too, where a
// browser tries that name first.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/assets.h"
#include "app/config.h"
#include "app/dispatcher.h"
#include "app/event_bus.h"
#include "app/operations.h"
#include "app/task_queue.h"

namespace httplib {
struct Request;
struct Response;
}

namespace velvio::app {

class GatedServer;

struct TransportServices {
  EventBus& events;
  TaskQueue& event_loop;  // where handle_invoke runs, one request after another
  Dispatcher& dispatcher;
  const FrameworkOperations& operations;
  const AssetTable& assets;
  const AssetScope& asset_scope;
  std::string window_label = "main";  // the window whose page this transport serves
  bool own_host_name = false;         // the page's address is <random>.localhost, not 127.0.0.1
};

struct TransportLimits {
  size_t max_body_bytes = 32u << 20;
  std::chrono::milliseconds heartbeat{15000};  // comment lines that keep an idle event stream alive
  size_t max_event_streams = 128;  // each open stream holds a thread; past this, the oldest is closed
  // A connection sends a whole request head within this time of opening or of its last answer,
  // else it is closed.
  std::chrono::milliseconds head_timeout{5000};
  // A request's body arrives whole within this time of its head, else its connection is closed.
  std::chrono::milliseconds body_timeout{5000};
  // Connections waiting for their next request (they hold no thread); past this, the one that has
  // waited longest is closed.
  size_t max_waiting_connections = 512;
  // Events that may wait for one page's stream; a page that falls further behind is closed (it
  // opens its stream again).
  size_t max_stream_backlog_bytes = 8u << 20;
};

class HttpTransport {
 public:
  explicit HttpTransport(TransportServices services, TransportLimits limits = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds 127.0.0.1 on a free port; requests wait in the backlog until start().
  int bind();
  void start();
  // Ends the event streams, stops accepting and waits for the server thread.
  void stop();

  int port() const { return port_; }
  // The page's origin: http://127.0.0.1:<port>, or http://<random>.localhost:<port>.
  std::string origin() const;
  // The one-time address that hands the page its session cookie.
  std::string bootstrap_url() const;
  std::string cookie_name() const;

 private:
  void install_routes();
  // Binds 127.0.0.1 on a port held on ::1 too (see the top); leaves port_ unset without IPv6.
  void bind_beside_ipv6_hold();
  // The Host, token and Origin checks; false when `res` holds the refusal.
  bool admit(const httplib::Request& req, httplib::Response& res) const;
  void answer_get(const httplib::Request& req, httplib::Response& res);
  void answer_bootstrap(const httplib::Request& req, httplib::Response& res);
  void answer_invoke(const httplib::Request& req, httplib::Response& res);
  void answer_events(httplib::Response& res);
  void answer_local_file(const httplib::Request& req, httplib::Response& res);
  void answer_front_end(const httplib::Request& req, httplib::Response& res);
  bool host_ok(const std::string& host) const;
  bool token_ok(const httplib::Request& req) const;

  TransportServices services_;
  TransportLimits limits_;
  std::unique_ptr<GatedServer> server_;
  std::thread thread_;
  int port_ = -1;
  std::string host_name_;       // 127.0.0.1, or <random>.localhost: as secret as the token
  int ipv6_hold_ = -1;          // a socket that holds the port on ::1 (own_host_name), or -1
  std::string token_;           // hex of 32 random bytes: the session cookie's value
  std::string bootstrap_code_;  // hex of 32 random bytes: valid for one use
  std::atomic<bool> bootstrap_used_{false};
  std::mutex streams_mutex_;
  std::vector<std::weak_ptr<EventSubscription>> streams_;
  bool stopped_ = false;
};

// Constant-time equality of two texts (the length is not secret).
bool secure_equals(std::string_view a, std::string_view b);
// The values of every cookie of one name in a Cookie header, in order.
std::vector<std::string> cookie_values(std::string_view header, std::string_view name);
// Content type of a local file served by the asset route, by its extension.
std::string local_file_content_type(const std::filesystem::path& path);

}  // namespace velvio::app
