#include "app/transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "app/connection_gate.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "core/record_reader.h"
#include "image/formats.h"
#include "platform/system.h"

namespace velvio::app {
namespace {
constexpr size_t kFileChunk = 256 * 1024;
constexpr size_t kRequestThreads = 32;
// The most of an event stream's waiting events written at once: a page that reads slowly never
// makes a stream copy its whole backlog.
constexpr size_t kStreamWriteBytes = 256 * 1024;
// How often an idle event stream looks whether its page has gone.
constexpr std::chrono::milliseconds kHangUpCheck{100};

// The page loads scripts, frames and data from its own origin only. Thumbnails arrive as data:
// addresses, which the page reads with fetch into blob: addresses; components set inline styles.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self' data:; frame-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; style-src 'self' 'unsafe-inline'";

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no random bytes available");
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The media type of a Content-Type header, lower-cased, without parameters.
std::string media_type(std::string_view header) {
  std::string type = trim(header.substr(0, header.find(';')));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

constexpr const char* kBootstrapUsedText =
    "Forbidden: this address works only once, for the browser that opened it first.\n"
    "To get a new one, stop velvio --headless and start it again; it prints a new address.\n";

void refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

// Brings a Range request into the form the server answers correctly: one satisfiable range with
// absolute ends. Several ranges are answered with the whole body (a server may ignore Range), as
// is a range without either end; none satisfiable is answered here with 416. False when the
// response is complete.
bool settle_ranges(const httplib::Request& req, httplib::Response& res, size_t size) {
  if (req.ranges.empty()) return true;
  // The request object is the server's own, not a constant; only its parsed ranges change.
  auto& ranges = const_cast<httplib::Ranges&>(req.ranges);
  auto [first, last] = ranges.front();
  if (ranges.size() > 1 || (first < 0 && last < 0)) {  // "bytes=-" names no bytes: not a valid range
    ranges.clear();
    return true;
  }
  auto end = static_cast<ssize_t>(size) - 1;
  if (first < 0 && last > 0) {  // the last `last` bytes
    first = std::max<ssize_t>(0, static_cast<ssize_t>(size) - last);
    last = end;
  } else if (first >= 0 && (last < 0 || last > end)) {
    last = end;
  }
  if (first < 0 || first > end || last < first) {
    ranges.clear();
    res.status = 416;
    res.set_header("Content-Range", fmt::format("bytes */{}", size));
    res.set_content("", "text/plain");
    return false;
  }
  ranges.front() = {first, last};
  return true;
}

// Sets a body that the server sends as it is. (Bodies set directly are compressed again for
// every client that accepts brotli, at the slowest setting; a body with a known length served
// through a provider is not.)
// `after_sent` runs once the response has been written (or has failed).
void set_body(const httplib::Request& req, httplib::Response& res, std::string body,
              const std::string& content_type, std::vector<std::function<void()>> after_sent = {}) {
  if (!settle_ranges(req, res, body.size())) return;
  if (body.empty() && after_sent.empty()) {
    res.set_content(body, content_type);
    return;
  }
  auto data = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(
      data->size(), content_type,
      [data](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(data->data() + offset, length);
      },
      [after_sent = std::move(after_sent)](bool) {
        for (const auto& action : after_sent) action();
      });
}

void send_reply(const httplib::Request& req, httplib::Response& res, const commands::Reply& reply,
                std::vector<std::function<void()>> after_sent = {}) {
  Json body = Json::object();
  body["ok"] = reply.ok;
  if (reply.ok) body["value"] = reply.value;
  else body["error"] = reply.error;
  set_body(req, res, body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json",
           std::move(after_sent));
}

// Closes a file descriptor once the last response part using it is gone.
struct OpenFile {
  int fd;
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() { platform::os().close(fd); }
};

}  // namespace

bool secure_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::string> cookie_values(std::string_view header, std::string_view name) {
  std::vector<std::string> values;
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string pair = trim(header.substr(start, end - start));
    size_t eq = pair.find('=');
    if (eq != std::string::npos && std::string_view(pair).substr(0, eq) == name) values.push_back(pair.substr(eq + 1));
    start = end + 1;
  }
  return values;
}

std::string local_file_content_type(const std::filesystem::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"jpe", "image/jpeg"},
      {"png", "image/png"},        {"gif", "image/gif"},       {"webp", "image/webp"},
      {"bmp", "image/bmp"},        {"tif", "image/tiff"},      {"tiff", "image/tiff"},
      {"heic", "image/heic"},      {"heif", "image/heif"},     {"avif", "image/avif"},
      {"ico", "image/x-icon"},     {"mp4", "video/mp4"},       {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},  {"webm", "video/webm"},     {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},  {"wmv", "video/x-ms-wmv"},  {"3gp", "video/3gpp"},
      {"mts", "video/mp2t"},       {"m2ts", "video/mp2t"},     {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},        {"wav", "audio/wav"},
  };
  const auto ext = image::extension_of(path.native());
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return std::string(type);
  }
  return "application/octet-stream";
}

HttpTransport::HttpTransport(TransportServices services, TransportLimits limits)
    : services_(std::move(services)),
      limits_(limits),
      server_(std::make_unique<GatedServer>(ConnectionLimits{limits.head_timeout, limits.body_timeout,
                                                              limits.max_waiting_connections, kRequestThreads})),
      host_name_(services_.own_host_name ? "velvio-" + random_hex(16) + ".localhost" : "127.0.0.1"),
      token_(random_hex(32)),
      bootstrap_code_(random_hex(32)) {
  install_routes();
}

HttpTransport::~HttpTransport() { stop(); }

std::string HttpTransport::origin() const { return fmt::format("http://{}:{}", host_name_, port_); }
std::string HttpTransport::bootstrap_url() const { return origin() + "/_velvio/bootstrap?code=" + bootstrap_code_; }
std::string HttpTransport::cookie_name() const { return fmt::format("velvio_{}", port_); }

bool HttpTransport::host_ok(const std::string& host) const { return host == fmt::format("{}:{}", host_name_, port_); }

// Any cookie of our name may hold the token: another site on 127.0.0.1 can set a cookie of the
// same name, and the browser may send it first.
bool HttpTransport::token_ok(const httplib::Request& req) const {
  for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    for (const auto& value : cookie_values(req.get_header_value("Cookie", i), cookie_name())) {
      if (secure_equals(value, token_)) return true;
    }
  }
  return false;
}

int HttpTransport::bind() {
  // A reply's header and body go out in two writes: with Nagle's algorithm the body would wait for
  // the page's delayed acknowledgement of the header (about 40 ms per command). Accepted sockets
  // take the option from the listening one.
  server_->set_tcp_nodelay(true);
  // The server keeps this callback: it holds the socket it saw, not a reference to this frame.
  auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  server_->set_socket_options([listening](socket_t sock) {
    httplib::default_socket_options(sock);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);  // a restarted process must not inherit the socket
    *listening = sock;
  });
  if (services_.own_host_name) bind_beside_ipv6_hold();
  if (port_ <= 0) port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("failed to bind 127.0.0.1");
  // The server library listens with a queue of 5 connections: a page that opens more at once (its
  // thumbnails, several windows) has the rest refused and retried a second later. Listening again
  // on the same socket gives it the system's full queue.
  if (*listening != INVALID_SOCKET) ::listen(*listening, SOMAXCONN);
  return port_;
}

// A browser connects to <name>.localhost on ::1 first, then on 127.0.0.1: another account that
// listened on ::1 at our port would receive the page's requests and its cookie. So a socket holds
// the port on ::1, bound but not listening: nobody else can bind it, and the browser's attempt
// there is refused at once and goes on to 127.0.0.1. (A machine without ::1 leaves nothing to hold.)
void HttpTransport::bind_beside_ipv6_hold() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int hold = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (hold < 0) return;  // no IPv6
    const int only = 1;
    ::setsockopt(hold, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof address;
    if (::bind(hold, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(hold, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      const int err = errno;
      platform::os().close(hold);
      if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) return;  // no ::1
      throw std::runtime_error(fmt::format("failed to hold a port on ::1: {}", std::strerror(err)));
    }
    const int port = ntohs(address.sin6_port);
    if (server_->bind_to_port("127.0.0.1", port)) {
      ipv6_hold_ = hold;
      port_ = port;
      return;
    }
    platform::os().close(hold);  // the port is taken on 127.0.0.1: another one
  }
  throw std::runtime_error("failed to bind 127.0.0.1 on a port free on ::1 too");
}

void HttpTransport::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The port only: the page's name is as secret as its cookie.
  log::info(log::target::kTransport, "Serving the window on 127.0.0.1:{}", port_);
}

void HttpTransport::stop() {
  {
    std::lock_guard lock(streams_mutex_);
    if (stopped_) return;
    stopped_ = true;
    for (const auto& weak : streams_) {
      if (auto stream = weak.lock()) stream->cancel();
    }
    streams_.clear();
  }
  server_->stop_serving();
  if (thread_.joinable()) thread_.join();
  if (ipv6_hold_ >= 0) platform::os().close(std::exchange(ipv6_hold_, -1));
}

void HttpTransport::install_routes() {
  using R = httplib::Server::HandlerResponse;
  auto& server = *server_;
  server.set_payload_max_length(limits_.max_body_bytes);
  // Every response, the server's own refusals included: a browser never guesses another type.
  // No page sends its address onwards: with its own host name, the address is the key to its cookie.
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // The path only: the bootstrap address carries its one-time code in the query.
    log::debug(log::target::kTransport, "{} {} {}", req.method, req.path, res.status);
  });
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return admit(req, res) ? R::Unhandled : R::Handled;
  });
  server.Post(R"(/_velvio/invoke/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    answer_invoke(req, res);
  });
  server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer_get(req, res); });

  // The server answers 416 by itself, before any route, to a Range header it cannot parse (416s
  // of our own carry a Content-Range). HTTP says to ignore such a header, so the request is
  // answered again in full, through the same checks. (A body is never read at this point, so
  // only GET and HEAD can be answered again.)
  server.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
    bool unparsed_range = res.status == 416 && !res.has_header("Content-Range");
    if (!unparsed_range || (req.method != "GET" && req.method != "HEAD")) return R::Unhandled;
    const_cast<httplib::Ranges&>(req.ranges).clear();
    res.status = 200;
    if (admit(req, res)) answer_get(req, res);
    return R::Handled;
  }));
}

bool HttpTransport::admit(const httplib::Request& req, httplib::Response& res) const {
  const bool admitted =
      host_ok(req.get_header_value("Host")) &&
      (req.path == "/_velvio/bootstrap" ||  // checks its one-time code itself
       (token_ok(req) && (req.method == "GET" || req.method == "HEAD" || req.get_header_value("Origin") == origin())));
  if (!admitted) {
    // Nothing more is read from a connection that was refused: it cannot queue requests whose
    // answers it never reads.
    refuse(res, 403, "Forbidden");
    GatedServer::close_after_reply();
  }
  return admitted;
}

void HttpTransport::answer_get(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/_velvio/bootstrap") answer_bootstrap(req, res);
  else if (req.path == "/_velvio/events") answer_events(res);
  else if (req.path == "/_velvio/asset") answer_local_file(req, res);
  else if (req.path.rfind("/_velvio/", 0) == 0) refuse(res, 404, "Not Found");
  else answer_front_end(req, res);
}

void HttpTransport::answer_bootstrap(const httplib::Request& req, httplib::Response& res) {
  bool has_token = token_ok(req);
  bool fresh = secure_equals(req.get_param_value("code"), bootstrap_code_) && !bootstrap_used_.exchange(true);
  if (!fresh && !has_token) {
    // A second opening of the printed address is refused; the person is told why and what to do.
    refuse(res, 403, kBootstrapUsedText);
    return;
  }
  if (fresh) {
    res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name(), token_));
  }
  res.set_header("Cache-Control", "no-store");
  res.set_redirect("/", 303);
}

void HttpTransport::answer_invoke(const httplib::Request& req, httplib::Response& res) {
  if (media_type(req.get_header_value("Content-Type")) != "application/json") {
    refuse(res, 415, "Unsupported Media Type");
    return;
  }
  Json payload = Json::object();
  try {
    if (!req.body.empty()) payload = parse_json_text(req.body).value;
  } catch (const JsonTooDeep&) {
    res.status = 400;
    send_reply(req, res,
               commands::Reply{false, nullptr, fmt::format("Request body is nested deeper than {} levels", kMaxJsonNesting)});
    return;
  } catch (const ArgReason&) {
    res.status = 400;
    send_reply(req, res, commands::Reply{false, nullptr, "Request body is not valid JSON"});
    return;
  }
  std::string name = req.matches[1];
  if (FrameworkOperations::is_reserved(name)) {
    auto result = services_.operations.call(name, payload, Caller{services_.window_label, true});
    send_reply(req, res, result.reply, std::move(result.after_reply));
    return;
  }
  auto promise = std::make_shared<std::promise<commands::Reply>>();
  auto future = promise->get_future();
  auto reply = [promise](commands::Reply r) { promise->set_value(std::move(r)); };
  bool queued = services_.event_loop.post([this, name, payload = std::move(payload), reply]() mutable {
    if (!services_.dispatcher.handle_invoke(InvokeRequest{name, std::move(payload), reply})) {
      reply(commands::Reply{false, nullptr, Dispatcher::not_found_text(name)});
    }
  });
  if (!queued) {
    send_reply(req, res, commands::Reply{false, nullptr, "The application is shutting down"});
    return;
  }
  send_reply(req, res, future.get());
}

void HttpTransport::answer_events(httplib::Response& res) {
  TaskQueue::replace_current_thread();  // this request keeps its thread as long as the page is open
  auto stream = services_.events.subscribe(limits_.max_stream_backlog_bytes);
  {
    std::lock_guard lock(streams_mutex_);
    if (stopped_) stream->cancel();
    std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
    // Each stream has a thread of its own: past the limit, the oldest is closed.
    if (streams_.size() >= limits_.max_event_streams) {
      if (auto oldest = streams_.front().lock()) oldest->cancel();
      streams_.erase(streams_.begin());
    }
    streams_.push_back(stream);
  }
  res.set_header("Cache-Control", "no-cache");
  auto heartbeat = limits_.heartbeat;
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream, heartbeat, first = true, last_write = platform::os().steady_now()](
          size_t, httplib::DataSink& sink) mutable {
        std::string out;
        if (first) {
          out = ": velvio\n\n";  // the page sees the stream open at once
          first = false;
        } else {
          auto events = stream->take(std::min(heartbeat, kHangUpCheck), kStreamWriteBytes);
          if (!events) {
            sink.done();
            return true;
          }
          for (const auto& event : *events) out += fmt::format("event: {}\ndata: {}\n\n", event.name, event.data);
          if (out.empty()) {
            if (!sink.is_writable()) return false;  // the page has gone: end the stream now
            if (platform::os().steady_now() - last_write < heartbeat) return true;
            out = ": keep-alive\n\n";
          }
        }
        last_write = platform::os().steady_now();
        return sink.write(out.data(), out.size());
      },
      [stream](bool) { stream->cancel(); });
}

void HttpTransport::answer_local_file(const httplib::Request& req, httplib::Response& res) {
  std::string path = req.get_param_value("path");
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    refuse(res, 400, "Bad Request");
    return;
  }
  std::error_code ec;
  const std::filesystem::path resolved = platform::os().canonical(path, ec);
  if (ec) {
    refuse(res, 404, "Not Found");
    return;
  }
  struct stat st {};
  if (platform::os().stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !services_.asset_scope.allows(resolved)) {
    refuse(res, 403, "Forbidden");
    return;
  }
  int fd = platform::os().open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    refuse(res, 404, "Not Found");
    return;
  }
  auto file = std::make_shared<OpenFile>(fd);
  if (platform::os().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refuse(res, 403, "Forbidden");
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  // A local HTML or SVG file opened through this address runs nothing and reaches nothing.
  res.set_header("Content-Security-Policy", "sandbox");
  if (!settle_ranges(req, res, static_cast<size_t>(st.st_size))) return;
  if (st.st_size == 0) {
    res.set_content("", local_file_content_type(resolved));
    return;
  }
  res.set_content_provider(
      static_cast<size_t>(st.st_size), local_file_content_type(resolved),
      [file](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string buf(std::min(length, kFileChunk), '\0');
        ssize_t n = platform::os().pread(file->fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n <= 0) return false;  // the file shrank or failed: end the response
        return sink.write(buf.data(), static_cast<size_t>(n));
      });
}

void HttpTransport::answer_front_end(const httplib::Request& req, httplib::Response& res) {
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  auto answer = answer_asset_request(services_.assets, target);
  if (!answer) {
    refuse(res, 404, "Not Found");
    return;
  }
  res.set_header("Content-Security-Policy", kPagePolicy);
  set_body(req, res, std::move(answer->bytes), answer->content_type);
}

}  // namespace velvio::app
