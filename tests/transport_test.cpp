// The loopback transport: the session bootstrap, the Host, token and Origin checks, the invoke
// route with its framework operations, the event stream and the local file route.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <regex>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "app/dispatcher.h"
#include "app/event_bus.h"
#include "app/operations.h"
#include "app/transport.h"
#include "core/record_reader.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace velvio;
using namespace velvio::app;
using namespace velvio::commands;
using namespace velvio::platform;
using velvio::test::TempDir;

namespace {

// Escapes a file path for the query of the asset route. Letters, digits and the characters / . - _
// pass unchanged, and other bytes become a percent sign and two upper-case hex digits: "clip
// one.mp4" turns into "clip%20one.mp4". A UTF-8 character outside ASCII gives one escape per byte.
std::string query_encode(const std::string& text) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, and a
  // negative char would not format as two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The host that the framework operations are installed against. Requests to exit or restart are
// just recorded here, so a test can invoke them through the server without ending its own process.
class TestHost : public PluginHost {
 public:
  explicit TestHost(std::shared_ptr<DialogProvider> dialogs) : dialogs_(std::move(dialogs)) {}
  const AppConfig& config() const override { return config_; }
  DialogProvider& dialogs() override { return *dialogs_; }
  void request_exit(int code) override { exit_code = code; }
  void request_restart() override { ++restarts; }
  // Atomic because the test polls these values while the server is still finishing the request.
  // The start value -1 means that no exit was requested, so it cannot be confused with the code 3
  // that a test sends.
  std::atomic<int> exit_code{-1};
  std::atomic<int> restarts{0};

 private:
  AppConfig config_ = default_app_config();
  std::shared_ptr<DialogProvider> dialogs_;
};

// Reads an event stream on its own thread and keeps everything it received.
class StreamReader {
 public:
  // The thread is started in the constructor's body, not in an initialiser: thread_ is declared
  // before the mutex and the text, which the thread uses at once and which must be constructed by
  // then. The headers are copied into the lambda, so the caller's may go away.
  StreamReader(int port, httplib::Headers headers) {
    thread_ = std::thread([this, port, headers] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(30));
      // Get blocks for as long as the stream is open and calls the receiver for each piece of
      // data. Returning false makes the client give up the connection, so stop_ takes effect when
      // the next piece arrives, not at the moment it is set.
      client.Get("/_velvio/events", headers, [this](const char* data, size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        changed_.notify_all();
        return !stop_;
      });
      // Reached however Get returned, be it a clean end, a lost connection or a failed connect, so
      // that a waiter wakes at once instead of sitting out its 30 seconds.
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  // The join lasts until the receiver runs again, the server ends the stream or the read times out
  // after 30 s. With a 50 ms heartbeat that is soon; a test with an hourly heartbeat has to stop
  // the transport before its readers are destroyed, or it waits for the timeout.
  ~StreamReader() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }
  // Waits until the stream holds `needle` (or has ended); the received text.
  std::string wait_for(const std::string& needle) {
    std::unique_lock lock(mutex_);
    // The search covers all text received so far, so a needle that came before the call is found
    // at once. After a timeout or an early end the text is returned without the needle, so a
    // caller that depends on it must check the result.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_ || text_.find(needle) != std::string::npos; });
    return text_;
  }
  // Whether the stream ended (cleanly or with its connection closed) within the limit.
  bool wait_end() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_; });
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool stop_ = false, ended_ = false;
};

// A complete server on a loopback port of its own for each test, with a handful of commands, real
// framework operations and a signed-in client. The constructor spends the one-time bootstrap
// address to get the session cookie, and the helpers then send requests as the page would or over
// plain sockets. Derived fixtures change nothing but the limits or the host name.
class TransportTest : public ::testing::Test {
 protected:
  // The defaults are a body limit of 64 KiB, small enough to exceed cheaply, and a heartbeat every
  // 50 ms, which lets the server and the stream readers notice a closed or stopped stream quickly.
  explicit TransportTest(TransportLimits limits = {64 * 1024, std::chrono::milliseconds(50)},
                         bool own_host_name = false) {
    // The folder has to exist before write_file is used: an ofstream does not create missing
    // folders, and its failure to open would go unnoticed there.
    std::filesystem::create_directories(dir_.path() / "scope");
    registry_.add("echo", [](Invocation& inv) -> Json { return inv.arg<std::string>("text"); });
    registry_.add("fail", [](Invocation&) -> Json { throw CommandError("Database error: disk I/O error"); });
    registry_.add("echo_async", [](Invocation& inv) -> Json { return inv.arg<std::string>("text"); }, true);
    registry_.add("emit", [](Invocation& inv) -> Json {
      inv.emit(inv.arg<std::string>("event"), Json{{"n", inv.arg<int64_t>("n")}});
      return nullptr;
    });
    // A long synchronous command: it reports progress, then holds the event loop until released.
    registry_.add("hold", [this](Invocation& inv) -> Json {
      // The event is emitted before the wait, so a test that has seen it knows that the command is
      // running and has not returned.
      inv.emit("hold-progress", Json{{"step", 1}});
      std::unique_lock lock(hold_mutex_);
      // The wait tests a flag, so a release that comes before the wait is not lost. Nothing sets
      // the flag back to false: after the first release, later "hold" commands of the same test
      // return at once.
      hold_changed_.wait(lock, [&] { return released_; });
      return "done";
    });
    // The transport below gets this same bus, which ties events emitted through the state to the
    // open event streams.
    state_.events = bus_;
    install_core_operations(operations_, host_);
    for (const auto& plugin : {shell_plugin(), fs_plugin(), dialog_plugin(), updater_plugin(), process_plugin()}) {
      plugin.install(operations_, host_);
    }
    // Commands and operations are registered before the server starts, so no request can read the
    // tables while they are being filled. The transport gets references to the fixture's members,
    // which therefore have to outlive it.
    transport_ = std::make_unique<HttpTransport>(
        TransportServices{*bus_, event_loop_, dispatcher_, operations_, embedded_asset_table(), scope_, "main",
                          own_host_name},
        limits);
    // The order matters: bind() yields the port, start() begins serving, and the request further
    // down needs both.
    port_ = transport_->bind();
    transport_->start();
    origin_ = transport_->origin();
    page_host_ = origin_.substr(std::string("http://").size());
    auto res = client().Get(bootstrap_target(), {{"Host", page_host_}});
    EXPECT_TRUE(res);
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed request is
    // recorded and construction goes on with an empty cookie. Tests that build on the cookie's
    // value check first that it is not empty.
    if (res) set_cookie_ = res->get_header_value("Set-Cookie");
    cookie_ = cookie_from(set_cookie_);
  }
  // A "hold" command that is still waiting would keep the event loop's one worker busy, so it is
  // released before the shutdown. Some tests have stopped the transport already, so stop() must
  // bear a second call.
  ~TransportTest() override {
    release();
    transport_->stop();
  }

  // The bootstrap URL is absolute, while the client takes a path: cutting off the origin leaves
  // "/_velvio/bootstrap?code=" and the code.
  std::string bootstrap_target() const { return transport_->bootstrap_url().substr(origin_.size()); }
  // Keeps the part before the first semicolon, which is the name=value pair a browser sends back;
  // attributes such as HttpOnly and Path are dropped. Without a semicolon the whole string is
  // returned, so an empty header gives an empty cookie.
  static std::string cookie_from(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }
  // What the page itself would send. The invoke route refuses a request that lacks the Origin,
  // while the page, the asset route and the event stream are served without it.
  httplib::Headers page_headers() const { return {{"Cookie", cookie_}, {"Origin", origin_}, {"Host", page_host_}}; }
  // A plain connection to the server, which the test closes when it likes; the socket.
  int connect_raw() const {
    // The caller owns the socket and closes it. A connect succeeds as soon as the kernel has
    // queued the connection, so success does not yet mean that the server has accepted it; tests
    // that need that have to wait for a visible effect.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  static void send_text(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error; otherwise
    // SIGPIPE would end the whole test program.
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Asks for an event stream on a plain socket; the socket.
  int request_raw_stream() const {
    // Returns once the request is sent, not when the stream is open. The Host is the numeric
    // address, so this helper does not suit the fixture whose page has its own host name.
    int fd = connect_raw();
    send_text(fd, fmt::format("GET /_velvio/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", port_, cookie_));
    return fd;
  }

  // Returns the reply unchecked, for tests of refusals and odd bodies; invoke() below is for
  // requests that have to get through to an answer.
  httplib::Result invoke_raw(const std::string& name, const std::string& body, httplib::Headers headers,
                             const char* type = "application/json") {
    return client().Post(("/_velvio/invoke/" + name).c_str(), headers, body, type);
  }
  // Expects status 200 even when the command fails: a command's failure is reported in the body,
  // as "ok" false with an "error" text. Other statuses mean that the request was turned away
  // before it reached a command.
  Json invoke(const std::string& name, const Json& args) {
    auto res = invoke_raw(name, args.dump(), page_headers());
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    return Json::parse(res->body);
  }
  void release() {
    std::lock_guard lock(hold_mutex_);
    released_ = true;
    hold_changed_.notify_all();
  }
  std::filesystem::path write_file(const std::string& name, const std::string& content) {
    auto path = dir_.path() / "scope" / name;
    // The stream is a temporary, destroyed at the end of the statement, so the content is flushed
    // and the file closed before the path is returned to a test that requests it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The order of the members counts. The folder comes before the paths derived from it, the
  // registry, state and pool before the dispatcher that refers to them, and the transport after
  // the services it uses, so that it is destroyed before them.
  TempDir dir_;
  std::filesystem::path answers_ = dir_.path() / "answers.txt";
  CommandRegistry registry_;
  AppState state_;
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
  // A single worker, so that one "hold" command is enough to occupy the whole event loop.
  TaskQueue event_loop_{"event-loop", 1};
  TaskQueue pool_{"async-worker", 2};
  Dispatcher dispatcher_{registry_, state_, pool_};
  TestHost host_{std::make_shared<ScriptedDialogs>(answers_)};
  FrameworkOperations operations_{PermissionTable::resolve(main_window_grant(), framework_permissions())};
  AssetScope scope_{{(dir_.path() / "scope").string() + "/**"}};
  std::unique_ptr<HttpTransport> transport_;
  int port_ = 0;
  std::string origin_, page_host_, set_cookie_, cookie_;
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool released_ = false;
};

// The application's body limit, and a heartbeat too rare to come during a test: an event stream
// writes only its events.
class QuietTransportTest : public TransportTest {
 protected:
  // Limits that are not named keep their defaults, so this fixture also accepts bodies far above
  // the 64 KiB of the base fixture.
  QuietTransportTest() : TransportTest(TransportLimits{.heartbeat = std::chrono::hours(1)}) {}
};

// At most two event streams. With an hourly heartbeat a stream that ends during the test was ended
// by the limit or by stop(), not by a failed heartbeat.
class FewStreamsTransportTest : public TransportTest {
 protected:
  FewStreamsTransportTest() : TransportTest(TransportLimits{.heartbeat = std::chrono::hours(1), .max_event_streams = 2}) {}
};

// 300 ms for a request head: long enough for the fixture's own requests, and short enough to
// expire while a test trickles header lines.
class ShortHeadTimeTransportTest : public TransportTest {
 protected:
  ShortHeadTimeTransportTest() : TransportTest(TransportLimits{.head_timeout = std::chrono::milliseconds(300)}) {}
};

// The same for bodies: 300 ms from a client that sends one byte every 50 ms leaves the body far
// from complete.
class ShortBodyTimeTransportTest : public TransportTest {
 protected:
  ShortBodyTimeTransportTest() : TransportTest(TransportLimits{.body_timeout = std::chrono::milliseconds(300)}) {}
};

// The headless mode's server: the page's address has a name of its own.
class OwnHostNameTransportTest : public TransportTest {
 protected:
  OwnHostNameTransportTest() : TransportTest({64 * 1024, std::chrono::milliseconds(50)}, true) {}
};

// The head timeout of an hour rules out that waiting connections are closed for being late, so the
// closures in the test come from the limit of eight.
class FewConnectionsTransportTest : public TransportTest {
 protected:
  FewConnectionsTransportTest()
      : TransportTest(TransportLimits{.head_timeout = std::chrono::hours(1), .max_waiting_connections = 8}) {}
};

// What the server sends on `fd` until it closes the connection; nothing when it is still open after
// 30 s.
std::optional<std::string> read_until_closed(int fd) {
  // The limit applies to each recv, so it restarts whenever data arrives. When it runs out, recv
  // fails with EAGAIN and the function returns nullopt.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A reset counts as a close too: a server that closes a socket with unread input in it makes
    // TCP send a reset instead of an orderly end. The result is then what was read before, so an
    // empty string means closed without a reply.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return text;
    if (n < 0) return std::nullopt;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Whether `fd` is still open: nothing to read and no end seen.
bool still_open(int fd) {
  // An orderly end makes recv return 0, and an open, silent connection makes it fail with EAGAIN.
  // Data that is waiting gives false as well and loses a byte, so this fits connections on which
  // no reply is due.
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

}  // namespace

TEST_F(TransportTest, RequestsWithoutTokenOrFromElsewhereAreRefused) {
  ASSERT_FALSE(cookie_.empty());
  // As long as a real token, so the request is refused for the token's value and not for its
  // length.
  const std::string wrong_token = transport_->cookie_name() + "=" + std::string(64, '0');
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // Each case changes one thing about a request that would otherwise be served. The planted
  // cookies show that the server looks at each cookie of its name, in either order, and that the
  // cookie's name is tied to the port: the right token under another port's name is refused.
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"page with token", "GET", "/", {{"Cookie", cookie_}}, 200},
      {"page without token", "GET", "/", {}, 403},
      {"page with a wrong token", "GET", "/", {{"Cookie", wrong_token}}, 403},
      {"token among other cookies", "GET", "/", {{"Cookie", "a=1; " + cookie_ + "; b=2"}}, 200},
      {"token after a planted cookie of the same name", "GET", "/", {{"Cookie", transport_->cookie_name() + "=planted; " + cookie_}}, 200},
      {"token before a planted cookie of the same name", "GET", "/", {{"Cookie", cookie_ + "; " + transport_->cookie_name() + "=planted"}}, 200},
      {"only planted cookies of the same name", "GET", "/", {{"Cookie", transport_->cookie_name() + "=a; " + transport_->cookie_name() + "=b"}}, 403},
      {"token of another port", "GET", "/", {{"Cookie", "velvio_1=" + cookie_.substr(cookie_.find('=') + 1)}}, 403},
      {"foreign Host", "GET", "/", {{"Cookie", cookie_}, {"Host", "evil.example"}}, 403},
      {"localhost as Host", "GET", "/", {{"Cookie", cookie_}, {"Host", "localhost:" + std::to_string(port_)}}, 403},
      {"Host without port", "GET", "/", {{"Cookie", cookie_}, {"Host", "127.0.0.1"}}, 403},
      {"event stream without token", "GET", "/_velvio/events", {}, 403},
      {"local file without token", "GET", "/_velvio/asset?path=/etc/hostname", {}, 403},
      {"local file with an invalid Range without token", "GET", "/_velvio/asset?path=/etc/hostname", {{"Range", "bytes=5-2"}}, 403},
      {"page with an invalid Range", "GET", "/", {{"Cookie", cookie_}, {"Range", "bytes=abc"}}, 200},
      {"invoke with token and Origin", "POST", "/_velvio/invoke/echo", {{"Cookie", cookie_}, {"Origin", origin_}}, 200},
      {"invoke without token", "POST", "/_velvio/invoke/echo", {{"Origin", origin_}}, 403},
      {"invoke without Origin", "POST", "/_velvio/invoke/echo", {{"Cookie", cookie_}}, 403},
      {"invoke from a foreign Origin", "POST", "/_velvio/invoke/echo", {{"Cookie", cookie_}, {"Origin", "http://evil.example"}}, 403},
      {"invoke from another local port", "POST", "/_velvio/invoke/echo", {{"Cookie", cookie_}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"invoke with the null Origin", "POST", "/_velvio/invoke/echo", {{"Cookie", cookie_}, {"Origin", "null"}}, 403},
      {"invoke through a foreign Host", "POST", "/_velvio/invoke/echo", {{"Cookie", cookie_}, {"Origin", origin_}, {"Host", "evil.example:" + std::to_string(port_)}}, 403},
      {"framework operation without Origin", "POST", "/_velvio/invoke/app:version", {{"Cookie", cookie_}}, 403},
      {"preflight", "OPTIONS", "/_velvio/invoke/echo", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cli = client();
    // Cases without a Host header get the client's own, the numeric address and port, which this
    // fixture's server accepts. The JSON body is the same for each POST, so the differences in
    // status come from the headers and the path.
    httplib::Result res = std::string(c.method) == "GET"    ? cli.Get(c.path.c_str(), c.headers)
                          : std::string(c.method) == "POST" ? cli.Post(c.path.c_str(), c.headers, R"({"text":"x"})", "application/json")
                                                            : cli.Options(c.path.c_str(), c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Checked for served and refused requests alike: without these headers a browser does not let
    // a page of another origin read the reply.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));
  }
}

// A browser sends the cookies of 127.0.0.1 to every server there, whatever its port, and those of a
// name to that name at any port: the headless mode's page has a random name of its own, and its
// cookie lets in only requests to that name at this port.
TEST_F(OwnHostNameTransportTest, OnlyRequestsToThePagesOwnNameAreServed) {
  ASSERT_FALSE(cookie_.empty());
  // The page's host is the name, a colon and the port, so the part before the colon is the random
  // name that the cases below combine with other ports.
  const std::string name = page_host_.substr(0, page_host_.find(':')), port = std::to_string(port_);
  EXPECT_TRUE(std::regex_match(name, std::regex("velvio-[0-9a-f]{32}\\.localhost"))) << name;
  EXPECT_EQ(page_host_, name + ":" + port);
  EXPECT_EQ(transport_->bootstrap_url().rfind(origin_ + "/_velvio/bootstrap?code=", 0), 0u);
  EXPECT_EQ(set_cookie_.find("Domain"), std::string::npos) << "the cookie must go to the page's name alone";
  struct Case {
    const char* what;
    std::string host;
    std::string origin;
    int status;
  } cases[] = {
      {"the page's own name", page_host_, origin_, 200},
      {"127.0.0.1", "127.0.0.1:" + port, "http://127.0.0.1:" + port, 403},
      {"localhost", "localhost:" + port, "http://localhost:" + port, 403},
      {"another name under localhost", "velvio-" + std::string(32, '0') + ".localhost:" + port,
       "http://velvio-" + std::string(32, '0') + ".localhost:" + port, 403},
      {"the name at another port", name + ":1", "http://" + name + ":1", 403},
      {"the name without a port", name, "http://" + name, 403},
      {"the page's name, called from 127.0.0.1", page_host_, "http://127.0.0.1:" + port, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cli = client();
    auto page = cli.Get("/", {{"Cookie", cookie_}, {"Host", c.host}});
    ASSERT_TRUE(page);
    // The GET carries no Origin, so its result depends on the Host alone. The last case shows the
    // difference: its page request gets 200, and its POST with the same Host gets 403 for the
    // foreign Origin.
    EXPECT_EQ(page->status, c.host == page_host_ ? 200 : 403);
    auto res = cli.Post("/_velvio/invoke/echo", {{"Cookie", cookie_}, {"Host", c.host}, {"Origin", c.origin}},
                        R"({"text":"x"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

// A browser tries <name>.localhost on ::1 before 127.0.0.1: the port is held there, so no other
// account can listen on it and receive the page's requests, and the browser's attempt is refused.
TEST_F(OwnHostNameTransportTest, ThePortIsHeldOnTheIpv6LoopbackToo) {
  const int other = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (other < 0) GTEST_SKIP() << "no IPv6 on this machine";
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<uint16_t>(port_));
  // Linux lets two sockets share an address when both have SO_REUSEADDR and neither is listening.
  // The probe asks for that sharing, so its failure shows that the server's socket does not allow
  // it, which a bind without the option would leave open.
  const int on = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int bound = ::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Saved before close(), which may overwrite errno.
  const int bind_error = errno;
  ::close(other);
  // IPv6 sockets can be created on a machine whose loopback interface has no ::1 address. The bind
  // then fails for that reason and says nothing about the port.
  if (bound != 0 && bind_error == EADDRNOTAVAIL) GTEST_SKIP() << "no ::1 on this machine";
  EXPECT_NE(bound, 0) << "another server could listen on [::1]:" << port_;
  EXPECT_EQ(bind_error, EADDRINUSE);
  const int browser = ::socket(AF_INET6, SOCK_STREAM, 0);
  EXPECT_NE(::connect(browser, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(browser);
}

TEST_F(TransportTest, BootstrapAddressWorksOnce) {
  auto again = client().Get(bootstrap_target());  // already used by the fixture
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  // It says why, and how to get a new address.
  EXPECT_NE(again->body.find("this address works only once"), std::string::npos) << again->body;
  EXPECT_NE(again->body.find("start it again; it prints a new address"), std::string::npos) << again->body;

  // A page that holds the cookie is sent on to the front end without a new one.
  auto with_cookie = client().Get(bootstrap_target(), {{"Cookie", cookie_}});
  // The code in this address has been used up, just as in the first request, yet the reply is a
  // redirect: a valid cookie decides before the code does.
  ASSERT_TRUE(with_cookie);
  EXPECT_EQ(with_cookie->status, 303);
  EXPECT_EQ(with_cookie->get_header_value("Location"), "/");
  EXPECT_FALSE(with_cookie->has_header("Set-Cookie"));

  // A code that was never issued is refused with the same status as one that was used.
  auto guessed = client().Get("/_velvio/bootstrap?code=00");
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->status, 403);
}

// Builds its own server because the fixture's constructor has already spent the one-time address,
// while this test examines the reply to its first use. The transport is declared last, so it is
// destroyed before the services it refers to.
TEST(TransportBootstrap, SetsAnHttpOnlyStrictCookieAndSendsThePageHome) {
  EventBus bus;
  TaskQueue loop("event-loop", 1), pool("async-worker", 1);
  CommandRegistry registry;
  AppState state;
  Dispatcher dispatcher(registry, state, pool);
  FrameworkOperations ops(PermissionTable::resolve(main_window_grant(), framework_permissions()));
  AssetScope scope;
  HttpTransport transport({bus, loop, dispatcher, ops, embedded_asset_table(), scope});
  int port = transport.bind();
  transport.start();
  std::string url = transport.bootstrap_url();
  std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/_velvio/bootstrap?code=";
  // rfind with position 0 can match at the start alone, which makes it a prefix test; it is used
  // the same way on the cookie below.
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  EXPECT_EQ(url.size() - prefix.size(), 64u);  // 256 bits in hex

  httplib::Client client("127.0.0.1", port);
  auto res = client.Get(url.substr(url.find("/_velvio")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.rfind(transport.cookie_name() + "=", 0), 0u);
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
  // The token follows the cookie's name and the equals sign, hence the 1, and is 64 characters
  // long.
  std::string token = cookie.substr(transport.cookie_name().size() + 1, 64);
  EXPECT_EQ(url.find(token), std::string::npos);  // the address never carries the session token
  transport.stop();
}

TEST_F(TransportTest, InvokeRepliesWithValueOrErrorText) {
  EXPECT_EQ(invoke("echo", Json{{"text", "hi"}}), (Json{{"ok", true}, {"value", "hi"}}));
  // A command registered as async answers in the same form, and the reply comes when its value is
  // ready.
  EXPECT_EQ(invoke("echo_async", Json{{"text", "later"}}), (Json{{"ok", true}, {"value", "later"}}));
  EXPECT_EQ(invoke("fail", Json::object()), (Json{{"ok", false}, {"error", "Database error: disk I/O error"}}));
  // Command names are case-sensitive, and an unknown name is answered like a failing command, not
  // with 404.
  EXPECT_EQ(invoke("Echo", Json::object()), (Json{{"ok", false}, {"error", "Command Echo not found"}}));
  EXPECT_EQ(invoke("echo", Json::object()),
            (Json{{"ok", false}, {"error", "invalid args `text` for command `echo`: command echo missing required key text"}}));

  auto empty = invoke_raw("echo", "", page_headers());  // no body: an empty argument object
  ASSERT_TRUE(empty);
  EXPECT_EQ(Json::parse(empty->body)["error"], "invalid args `text` for command `echo`: command echo missing required key text");
}

TEST_F(TransportTest, BodiesMustBeJsonAndSmall) {
  // The body is valid JSON, so the type alone is at fault. text/plain and the form type below are
  // ones that a browser sends to other origins without a preflight request; insisting on
  // application/json shuts them out.
  auto text = invoke_raw("echo", R"({"text":"x"})", page_headers(), "text/plain");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 415);

  auto form = invoke_raw("echo", "text=x", page_headers(), "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);

  auto with_charset = invoke_raw("echo", R"({"text":"x"})", page_headers(), "application/json; charset=utf-8");
  ASSERT_TRUE(with_charset);
  EXPECT_EQ(with_charset->status, 200);

  // Malformed JSON gets status 400, unlike a command's own failure, but the body keeps the same
  // form with "ok" and "error", so the page can read it in the same way.
  auto broken = invoke_raw("echo", "{\"text\":", page_headers());
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_EQ(Json::parse(broken->body), (Json{{"ok", false}, {"error", "Request body is not valid JSON"}}));

  // 100 KiB of text against this fixture's limit of 64 KiB.
  auto large = invoke_raw("echo", Json{{"text", std::string(100 * 1024, 'x')}}.dump(), page_headers());
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
}

TEST_F(TransportTest, DeeplyNestedBodiesAreRefusedWithTheLimit) {
  // The first body is complete and the second ends without closing its brackets. Both get the
  // nesting message and not "not valid JSON", so the depth is noticed before the missing end.
  for (const std::string& body : {std::string(3000, '[') + std::string(3000, ']'), "{\"text\":" + std::string(3000, '[')}) {
    auto res = invoke_raw("echo", body, page_headers());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(Json::parse(res->body),
              (Json{{"ok", false}, {"error", fmt::format("Request body is nested deeper than {} levels", kMaxJsonNesting)}}));
  }
}

TEST_F(QuietTransportTest, ObjectWithManyKeysIsRead) {
  // 300,000 keys, the last one repeating the first: a parser that looks each key up among the ones
  // before it takes minutes over this.
  std::string body = R"({"text":"first")";
  // The body grows to nearly 5 MB, which is why this test needs the fixture with the application's
  // own body limit.
  for (int i = 0; i < 300000; ++i) body += fmt::format(R"(,"k{}":{})", i, i);
  body += R"(,"text":"last"})";
  auto res = invoke_raw("echo", body, page_headers());
  ASSERT_TRUE(res);
  // For a repeated key the last value wins, so the command echoes "last".
  EXPECT_EQ(Json::parse(res->body), (Json{{"ok", true}, {"value", "last"}}));
}

TEST_F(TransportTest, FrameworkOperationsFollowThePermissionTable) {
  // Names with a colon are framework operations, answered by the permission-checked table instead
  // of the command registry.
  EXPECT_EQ(invoke("app:version", Json::object()), (Json{{"ok", true}, {"value", "0.1.141"}}));
  EXPECT_EQ(invoke("app:name", Json::object())["value"], "Velvio");
  EXPECT_EQ(invoke("window:set_title", Json{{"title", "x"}}),
            (Json{{"ok", false}, {"error", "window:set_title not allowed for window main"}}));
  EXPECT_EQ(invoke("shell:execute", Json{{"program", "sh"}}),
            (Json{{"ok", false}, {"error", "shell:execute not allowed for window main"}}));
  // The built-in endpoint is a placeholder: its check says, without a request, that no update
  // server is configured.
  EXPECT_EQ(invoke("updater:check", Json::object()), (Json{{"ok", true}, {"value", {{"configured", false}}}}));
  EXPECT_EQ(invoke("updater:download_and_install", Json{{"channel", "sync-update"}})["ok"], false);
  EXPECT_EQ(invoke("shell:open", Json{{"path", "javascript:alert(1)"}}),
            (Json{{"ok", false}, {"error", "Not allowed to open javascript:alert(1)"}}));

  // Exit and restart act only once their reply has been sent.
  EXPECT_EQ(invoke("process:restart", Json::object()), (Json{{"ok", true}, {"value", nullptr}}));
  // The reply can reach the test before the host has been called, so the count is polled; a direct
  // check could run too early.
  EXPECT_TRUE(velvio::test::wait_until([&] { return host_.restarts == 1; }));
  EXPECT_EQ(invoke("process:exit", Json{{"code", 3}})["ok"], true);
  EXPECT_TRUE(velvio::test::wait_until([&] { return host_.exit_code == 3; }));
}

TEST_F(TransportTest, DialogsAnsweredByScript) {
  // The file takes one JSON value per dialog; comment lines and blank lines use up no answer. It
  // is written after the fixture created the dialog provider, so the provider has to read it when
  // a dialog is asked for. The calls below depend on the order of the lines.
  std::ofstream(answers_) << "# answers for the pickers, in order\n"
                             "\"/photos/2024\"\n"
                             "\n"
                             "[\"/a\", \"/b\"]\n"
                             "null\n";
  EXPECT_EQ(invoke("dialog:open", Json{{"directory", true}, {"title", "Select a folder to add to library"}})["value"],
            "/photos/2024");
  EXPECT_EQ(invoke("dialog:open", Json{{"directory", true}, {"multiple", true}})["value"], Json::array({"/a", "/b"}));
  EXPECT_EQ(invoke("dialog:open", Json::object()), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke("dialog:open", Json::object()), (Json{{"ok", true}, {"value", nullptr}}));  // used up: cancelled
}

TEST_F(TransportTest, EventsReachThePageWhileASyncCommandRuns) {
  StreamReader stream(port_, {{"Cookie", cookie_}});
  // An event emitted before the stream has subscribed would not reach it, so the test waits for
  // the stream's opening line first.
  stream.wait_for(": velvio");  // the stream is open
  EXPECT_EQ(invoke("emit", Json{{"event", "scan-complete"}, {"n", 1}})["ok"], true);
  EXPECT_NE(stream.wait_for("scan-complete").find("event: scan-complete\ndata: {\"n\":1}\n\n"), std::string::npos);

  // "hold" keeps the event loop busy; its progress event still arrives before it ends.
  std::thread command([&] { EXPECT_EQ(invoke("hold", Json::object())["value"], "done"); });
  EXPECT_NE(stream.wait_for("hold-progress").find("event: hold-progress\ndata: {\"step\":1}\n\n"), std::string::npos);
  // Released after the progress event was seen, which proves that the event did not wait for the
  // command to finish. Without this call the join below would never return.
  release();
  command.join();

  for (int n = 0; n < 100; ++n) bus_->emit("job-complete", Json{{"n", n}});
  std::string text = stream.wait_for("data: {\"n\":99}");
  size_t at = 0;
  for (int n = 0; n < 100; ++n) {  // completion events are never dropped, and stay in order
    // Each search starts where the previous event was found, so an event out of order is missed
    // and fails the test. The blank line that ends an event is part of the needle, which keeps n =
    // 1 from matching n = 10.
    at = text.find("event: job-complete\ndata: {\"n\":" + std::to_string(n) + "}\n\n", at);
    ASSERT_NE(at, std::string::npos) << n;
  }
}

TEST_F(TransportTest, StoppingEndsOpenStreams) {
  StreamReader stream(port_, {{"Cookie", cookie_}});
  stream.wait_for(": velvio");
  // The reader has not been told to stop, so the end it reports comes from the server. The
  // fixture's destructor calls stop() once more.
  transport_->stop();
  EXPECT_TRUE(stream.wait_end());
}

TEST_F(QuietTransportTest, CommandsAnswerWhileManyStreamsAreOpen) {
  auto picture = write_file("a.jpg", "jpeg");
  std::vector<int> streams;
  // Twice the number of request threads, which is 32: if an open stream occupied one of them, none
  // would be left for the requests below.
  for (int i = 0; i < 64; ++i) streams.push_back(request_raw_stream());
  // Sending the requests does not show that they were handled, so the test waits until the bus
  // counts all 64 subscribers.
  EXPECT_TRUE(velvio::test::wait_until([&] { return bus_->subscriber_count() == 64; }));  // all open

  EXPECT_EQ(invoke("echo", Json{{"text", "hi"}}), (Json{{"ok", true}, {"value", "hi"}}));
  auto page = client().Get("/", {{"Cookie", cookie_}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto file = client().Get("/_velvio/asset?path=" + query_encode(picture.string()), {{"Cookie", cookie_}});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "jpeg");

  // A page that goes away is noticed without waiting for a heartbeat.
  for (int fd : streams) ::close(fd);
  // The next heartbeat is an hour away, so the count can fall to zero in time only if the server
  // notices the closed sockets themselves.
  EXPECT_TRUE(velvio::test::wait_until([&] { return bus_->subscriber_count() == 0; }));
}

TEST_F(FewStreamsTransportTest, PastTheLimitTheOldestStreamIsClosed) {
  httplib::Headers auth{{"Cookie", cookie_}};
  StreamReader first(port_, auth);
  // Waiting for each stream to open before starting the next fixes their order, so it is certain
  // which one is the oldest.
  first.wait_for(": velvio");
  StreamReader second(port_, auth);
  second.wait_for(": velvio");
  StreamReader third(port_, auth);
  third.wait_for(": velvio");
  EXPECT_TRUE(first.wait_end());
  bus_->emit("scan-complete", Json::object());
  EXPECT_NE(second.wait_for("scan-complete").find("event: scan-complete"), std::string::npos);
  EXPECT_NE(third.wait_for("scan-complete").find("event: scan-complete"), std::string::npos);
  transport_->stop();  // ends the other streams
}

TEST_F(TransportTest, LocalFilesWithByteRanges) {
  std::string content;
  // The letters repeat every 26 bytes, so a range that starts a few bytes off gives a different
  // body: offset 1000 holds 'm', since 1000 = 38 * 26 + 12.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  auto video = write_file("clip one.mp4", content);
  std::string target = "/_velvio/asset?path=" + query_encode(video.string());
  httplib::Headers auth{{"Cookie", cookie_}};

  auto whole = client().Get(target, auth);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->body, content);

  // A suffix range counts from the end: "bytes=-5" of 300000 bytes starts at 299995. An end past
  // the file is cut back, so 299000-400000 gives the last 1000 bytes, while a start at or past the
  // size is refused with 416. Several ranges in one header are answered with the whole file.
  struct Case {
    const char* range;
    int status;
    size_t first, length;
    const char* content_range;
  } cases[] = {
      {"bytes=1000-1999", 206, 1000, 1000, "bytes 1000-1999/300000"},
      {"bytes=299990-", 206, 299990, 10, "bytes 299990-299999/300000"},
      {"bytes=-5", 206, 299995, 5, "bytes 299995-299999/300000"},
      {"bytes=299000-400000", 206, 299000, 1000, "bytes 299000-299999/300000"},
      {"bytes=0-0", 206, 0, 1, "bytes 0-0/300000"},
      {"bytes=300000-300010", 416, 0, 0, "bytes */300000"},
      {"bytes=0-1,5-6", 200, 0, 300000, ""},
      {"bytes=999999-", 416, 0, 0, "bytes */300000"},
      // Not valid Range syntax: ignored, the whole file is sent.
      {"items=0-5", 200, 0, 300000, ""},
      {"bytes=abc", 200, 0, 300000, ""},
      {"bytes=5-2", 200, 0, 300000, ""},
      {"bytes=-", 200, 0, 300000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    httplib::Headers headers = auth;
    headers.emplace("Range", c.range);
    auto res = client().Get(target, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // An absent header reads as an empty string, so the cases with status 200 also check that no
    // Content-Range is sent.
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(res->body, content.substr(c.first, c.length));
    }
  }
}

TEST_F(TransportTest, LocalFilesOnlyInScopeAndRegular) {
  auto inside = write_file("a.jpg", "jpeg");
  auto outside = dir_.path() / "secret.txt";
  std::ofstream(outside) << "secret";
  std::filesystem::create_symlink(outside, dir_.path() / "scope" / "link.jpg");
  std::filesystem::create_symlink(inside, dir_.path() / "scope" / "alias.jpg");
  std::filesystem::create_directories(dir_.path() / "scope" / "folder");
  // Opening a pipe for reading normally blocks until a writer appears, and there is none here: a
  // server that simply opened the path would hang instead of answering 403.
  ASSERT_EQ(mkfifo((dir_.path() / "scope" / "pipe.jpg").c_str(), 0600), 0);
  auto empty = write_file("empty.jpg", "");
  std::string d = (dir_.path() / "scope").string();
  // The three refusals differ: 400 for a path that is empty or not absolute, 403 for one that
  // leads out of the scope or is not a regular file, and 404 for a missing file inside the scope.
  // Symbolic links and ".." are judged by where they lead, so alias.jpg is served and link.jpg is
  // not.
  struct Case {
    std::string path;
    int status;
    const char* body;
  } cases[] = {
      {inside.string(), 200, "jpeg"},
      {d + "/alias.jpg", 200, "jpeg"},
      {d + "/folder/../a.jpg", 200, "jpeg"},
      {empty.string(), 200, ""},
      {outside.string(), 403, nullptr},
      {d + "/link.jpg", 403, nullptr},  // resolves outside the scope
      {d + "/../secret.txt", 403, nullptr},
      {d + "/folder", 403, nullptr},
      {d + "/pipe.jpg", 403, nullptr},
      {d + "/missing.jpg", 404, nullptr},
      {"scope/a.jpg", 400, nullptr},
      {"", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client().Get("/_velvio/asset?path=" + query_encode(c.path), {{"Cookie", cookie_}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.body) {
      EXPECT_EQ(res->body, c.body);
    }
  }
}

TEST_F(TransportTest, FrontEndServedFromTheTable) {
  auto page = client().Get("/", {{"Cookie", cookie_}, {"Accept-Encoding", "br, gzip"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<div id=\"app\">"), std::string::npos);

  // A path that names no file of the front end gets the page itself, so that a reload of one of
  // its routes works. The query plays no part.
  auto route = client().Get("/albums/3?x=1", {{"Cookie", cookie_}});
  ASSERT_TRUE(route);
  EXPECT_EQ(route->body, page->body);

  // Unknown paths under the framework's prefix are excepted from that: they get 404, so a mistyped
  // endpoint is not answered with HTML.
  auto reserved = client().Get("/_velvio/nothing", {{"Cookie", cookie_}});
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->status, 404);
}

TEST_F(TransportTest, SecurityHeadersOnEveryResponse) {
  // An HTML file with a script is the telling case: served from the page's own origin, it could
  // act as the page. The "sandbox" policy expected below makes the browser block its scripts and
  // treat it as a separate origin.
  auto page_file = write_file("page.html", "<script>parent.location = 'http://evil.example'</script>");
  const std::string page_policy =
      "default-src 'self'; script-src 'self'; connect-src 'self' data:; frame-src 'self'; img-src 'self' data: blob:; "
      "media-src 'self' blob:; style-src 'self' 'unsafe-inline'";
  httplib::Headers auth{{"Cookie", cookie_}};
  struct Case {
    // The requests are kept as functions and sent inside the loop, under the trace of their case.
    // They capture local variables by reference, which is sound because they run before the test
    // returns.
    const char* what;
    std::function<httplib::Result()> request;
    int status;
    std::string policy;
  } cases[] = {
      {"page", [&] { return client().Get("/", auth); }, 200, page_policy},
      {"front-end file", [&] { return client().Get("/albums/3", auth); }, 200, page_policy},
      {"local file", [&] { return client().Get("/_velvio/asset?path=" + query_encode(page_file.string()), auth); }, 200,
       "sandbox"},
      {"local file out of range",
       [&] {
         auto headers = auth;
         headers.emplace("Range", "bytes=999999-");
         return client().Get("/_velvio/asset?path=" + query_encode(page_file.string()), headers);
       },
       416, "sandbox"},
      {"command", [&] { return invoke_raw("echo", R"({"text":"x"})", page_headers()); }, 200, ""},
      {"refused", [&] { return client().Get("/"); }, 403, ""},
      {"unknown framework path", [&] { return client().Get("/_velvio/nothing", auth); }, 404, ""},
      {"body over the limit, refused before any route",
       [&] { return invoke_raw("echo", std::string(100 * 1024, ' '), page_headers()); }, 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = c.request();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    // Commands, refusals and errors expect an empty string, which is how an absent header reads:
    // they carry no policy.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), c.policy);
  }
}

TEST(ShellOpen, OnlyWebMailPhoneAddressesAndLocalFiles) {
  // The scheme is compared without regard to case, but the address is passed on as it was written.
  // A local path becomes a file address with its special characters escaped: '#' turns into %23,
  // as it would otherwise begin a fragment. A file address given directly is refused, and so is a
  // relative path.
  struct Case {
    const char* target;
    const char* uri;  // nullptr: refused
  } cases[] = {
      {"https://example.com/a?b=c", "https://example.com/a?b=c"},
      {"HTTP://example.com", "HTTP://example.com"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"tel:+441234", "tel:+441234"},
      {"/home/u/My Photos/a#1.jpg", "file:///home/u/My%20Photos/a%231.jpg"},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"smb://server/share", nullptr},
      {"ftp://example.com", nullptr},
      {"relative/a.jpg", nullptr},
      {"", nullptr},
      {"https", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.uri) {
      EXPECT_EQ(shell_open_uri(c.target), c.uri);
    } else {
      EXPECT_THROW(shell_open_uri(c.target), CommandError);
    }
  }
}

namespace {
// The socket of this process whose peer is 127.0.0.1:`peer_port`, or -1.
int socket_with_peer(int peer_port) {
  // The server runs in the test's own process, so its accepted sockets are among this process's
  // open descriptors.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // getpeername fails for files, for the listening socket and for the descriptor of the folder
    // being read, so those are passed over. The client's end has the server's port as its peer and
    // does not match the client's own port.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == peer_port) {
      return fd;
    }
  }
  return -1;
}
}  // namespace

// Replies leave at once instead of waiting for the page's acknowledgement of their header.
TEST_F(TransportTest, AcceptedSocketsSendWithoutDelay) {
  // An event stream is used because its connection stays open while its server side is looked up
  // and examined.
  int client = request_raw_stream();
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size), 0);
  int served = -1;
  // The server accepts on its own time, after connect has returned, so the lookup is repeated
  // until the socket appears; the last result is left in `served`.
  EXPECT_TRUE(velvio::test::wait_until([&] { return (served = socket_with_peer(ntohs(local.sin_port))) >= 0; }));
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(::getsockopt(served, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_EQ(nodelay, 1);
  ::close(client);
}

// Connections of another local account, without the cookie, never hold the threads that serve the
// page: hundreds of idle ones and of ones whose request head never ends leave a command and the
// page answered at once (bench/held_connections_bench measures how soon).
TEST_F(TransportTest, CommandsAnswerWhileHundredsOfConnectionsAreHeld) {
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) held.push_back(connect_raw());
  for (int i = 0; i < 100; ++i) {
    held.push_back(connect_raw());
    // The head lacks the blank line that would end it, so the server has to keep waiting for the
    // rest.
    send_text(held.back(), fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: 1\r\n", port_));
  }
  auto page = client();
  page.set_read_timeout(std::chrono::seconds(5));  // generous: without the held ones it takes a millisecond
  auto res = page.Post("/_velvio/invoke/echo", page_headers(), R"({"text":"hi"})", "application/json");
  ASSERT_TRUE(res) << "the command waited for the held connections";
  EXPECT_EQ(Json::parse(res->body), (Json{{"ok", true}, {"value", "hi"}}));
  auto front = page.Get("/", {{"Cookie", cookie_}});
  ASSERT_TRUE(front);
  EXPECT_EQ(front->status, 200);
  for (int fd : held) ::close(fd);
}

// A connection has a short time to send a whole request head: one that sends a line now and then,
// or nothing at all, is closed.
TEST_F(ShortHeadTimeTransportTest, AConnectionThatDoesNotSendAWholeHeadIsClosed) {
  const int idle = connect_raw();
  const int slow = connect_raw();
  send_text(slow, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port_));
  bool closed = false;
  for (int line = 0; line < 200 && !closed; ++line) {  // a line every 50 ms, for at most ten seconds
    pollfd end{slow, POLLIN, 0};
    // The end shows in one of two ways: the socket becomes readable, or a write to it fails. At
    // one line per 50 ms about six lines fit into the 300 ms, so the limit must cover the head as
    // a whole; one that restarted with each line would never expire.
    closed = ::poll(&end, 1, 50) > 0 || ::send(slow, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0;
  }
  EXPECT_TRUE(closed);
  // Empty means closed without any reply. A timeout would give nullopt, which does not equal an
  // empty string.
  EXPECT_EQ(read_until_closed(slow), "");
  EXPECT_EQ(read_until_closed(idle), "");
  // A whole request on a fresh connection is served, and the page's own connection stays usable.
  EXPECT_EQ(invoke("echo", Json{{"text", "hi"}}), (Json{{"ok", true}, {"value", "hi"}}));
  ::close(idle);
  ::close(slow);
}

// A request body must arrive whole soon after its head: connections that send their bodies a byte
// at a time hold the request threads only that long, and are closed; then the page is served.
TEST_F(ShortBodyTimeTransportTest, SlowBodiesAreCutOffAndFreeTheirThreads) {
  // The doubled brace at the end is fmt's escape for a single one: the first byte of the body goes
  // out with the head. At most 200 more follow, so the announced 100000 bytes are never reached.
  const std::string head = fmt::format(
      "POST /_velvio/invoke/echo HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\nOrigin: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{{",
      page_host_, cookie_, origin_);
  std::vector<int> slow;
  for (int i = 0; i < 32; ++i) {  // as many as there are request threads
    slow.push_back(connect_raw());
    send_text(slow.back(), head);
  }
  // A byte on each every 50 ms (each read waits up to 5 s), for at most ten seconds, until the
  // server has answered every one.
  std::vector<pollfd> waiting;
  for (int fd : slow) waiting.push_back({fd, POLLIN, 0});
  for (int round = 0; round < 200 && !waiting.empty(); ++round) {
    ::poll(waiting.data(), waiting.size(), 50);
    // Any event on a connection, be it an answer, its end or an error, means that the server is
    // done with it, so no further byte is sent there. The result of send is ignored below because
    // the server may close a connection just before.
    std::erase_if(waiting, [](const pollfd& connection) { return connection.revents != 0; });
    for (const pollfd& connection : waiting) ::send(connection.fd, " ", 1, MSG_NOSIGNAL);
  }
  EXPECT_TRUE(waiting.empty()) << waiting.size() << " slow bodies still hold their threads";
  for (int fd : slow) {
    const auto answer = read_until_closed(fd);
    ASSERT_TRUE(answer) << "a slow body's connection stayed open";
    // The server may answer 400 before it closes, but a reset can discard that answer on its way,
    // so an empty result is accepted too.
    EXPECT_TRUE(answer->empty() || answer->starts_with("HTTP/1.1 400")) << *answer;
    ::close(fd);
  }
  // The slow bodies had taken as many threads as there are, so a reply here shows that the threads
  // are free again.
  EXPECT_EQ(invoke("echo", Json{{"text", "hi"}}), (Json{{"ok", true}, {"value", "hi"}}));
}

// Past the limit of connections waiting for their request, the one that has waited longest is
// closed; the page's requests are served meanwhile.
TEST_F(FewConnectionsTransportTest, PastTheLimitTheLongestWaitingConnectionIsClosed) {
  std::vector<int> held;
  // With a limit of eight, twenty connections leave the first twelve closed, since 20 - 8 = 12.
  // The command's connection comes on top and may push out one more, so the test makes no claim
  // about the thirteenth.
  for (int i = 0; i < 20; ++i) held.push_back(connect_raw());
  EXPECT_EQ(invoke("echo", Json{{"text", "hi"}}), (Json{{"ok", true}, {"value", "hi"}}));
  // The first twelve were closed for later ones; the command's own connection was the last.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(read_until_closed(held[i]), "") << i;
  // The newest of the held connections has waited the shortest time, so it is the last that the
  // limit would close.
  EXPECT_TRUE(still_open(held.back()));
  for (int fd : held) ::close(fd);
}

// A request refused for want of the cookie ends its connection: nothing more is read from it.
TEST_F(TransportTest, ARefusedRequestEndsItsConnection) {
  const int fd = connect_raw();
  const std::string request = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port_);
  send_text(fd, request);
  std::string answer;
  char buffer[4096];
  // The answer may arrive in several pieces. Reading it to its end first makes sure that the
  // second request is sent after the refusal is complete, not along with the first.
  while (!answer.ends_with("\r\n\r\nForbidden")) {  // the whole answer, its body last
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    answer.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);  // may already fail
  // An orderly close and a reset both give an empty string here, and which one comes depends on
  // whether the second request reached the socket before it was closed.
  EXPECT_EQ(read_until_closed(fd), "") << "a second request was answered";
  ::close(fd);
}
