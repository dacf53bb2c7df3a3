// How long a command of the page takes while other local connections, without the session cookie,
// are held open: `--idle` connections that send nothing (default 300) and `--slow` ones that send
// one header line every 2 s and never end their request head (default 200). The command (`echo`,
// through the window's transport with its session cookie) is sent `--samples` times (default 200)
// on fresh connections, before and while the connections are held. Prints the median, p99 and longest
// time of each, and exits non-zero when the p99 while held is 100 ms or more.
// Then `--streams` event streams (default 140) that never read get `--events` events (default 300)
// of 60 KB each; prints the process's peak resident memory before and after, and how many streams
// the server closed.
//
//   held_connections_bench [--idle=N] [--slow=N] [--samples=N] [--streams=N] [--events=N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "app/assets.h"
#include "app/dispatcher.h"
#include "app/event_bus.h"
#include "app/operations.h"
#include "app/permissions.h"
#include "app/transport.h"
#include "bench_support.h"
#include "commands/registry.h"
#include "services/app_state.h"

using namespace velvio;
using Clock = std::chrono::steady_clock;

namespace {

// Opens a blocking TCP connection to the loopback address and hands the descriptor to the caller,
// who closes it. A failed connect gives -1, which the callers keep in their lists like any other
// entry.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One round of timings in milliseconds. Requests counted in `failed` also have their times in the
// other three figures.
struct Figures {
  double median_ms = 0, p99_ms = 0, max_ms = 0;
  size_t failed = 0;
};

// Sends the commands one after another, so each sample is the delay of a single request and not of
// a queue of them.
Figures time_commands(int port, const httplib::Headers& headers, size_t samples) {
  std::vector<double> times;
  Figures f;
  for (size_t i = 0; i < samples; ++i) {
    // A new client per sample makes each one pay for a new connection. httplib connects on the
    // first request, so the connect falls inside the timed span.
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(30));
    const auto sent = Clock::now();
    auto res = client.Post("/_velvio/invoke/echo", headers, R"({"text":"hi"})", "application/json");
    if (!res || res->status != 200) ++f.failed;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  std::sort(times.begin(), times.end());
  f.median_ms = times[times.size() / 2];
  // With 200 samples the index is 200 * 99 / 100 = 198, the second longest time; a single outlier
  // therefore shows in `max_ms` but not here.
  f.p99_ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  f.max_ms = times.back();
  return f;
}

// Linux gives `ru_maxrss` in KiB, hence the division. It is a high-water mark that does not fall
// when memory is freed, so a later reading is at least as high as an earlier one.
double peak_resident_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Polls every 10 ms for up to 3,000 rounds, about 30 s, then tests once more for the result. The
// callers below ignore that result, so a timeout lets the run go on and shows only in the printed
// figures.
bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

}  // namespace

int main(int argc, char** argv) {
  bench::quiet_logging();
  size_t idle = 300, slow = 200, samples = 200, streams = 140, events = 300;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (bench::take_flag(argv[i], "--idle=", value)) idle = std::stoul(value);
    else if (bench::take_flag(argv[i], "--slow=", value)) slow = std::stoul(value);
    else if (bench::take_flag(argv[i], "--samples=", value)) samples = std::stoul(value);
    else if (bench::take_flag(argv[i], "--streams=", value)) streams = std::stoul(value);
    else if (bench::take_flag(argv[i], "--events=", value)) events = std::stoul(value);
    else {
      fmt::print(stderr, "usage: held_connections_bench [--idle=N] [--slow=N] [--samples=N] [--streams=N] [--events=N]\n");
      return 1;
    }
  }

  commands::CommandRegistry registry;
  registry.add("echo", [](commands::Invocation& inv) -> Json { return inv.arg<std::string>("text"); });
  AppState state;
  // The transport gets the same bus that `state` holds, which lets the waits further down follow
  // the streams through its subscriber count.
  auto bus = std::make_shared<app::EventBus>();
  state.events = bus;
  app::TaskQueue loop{"event-loop", 1};
  app::TaskQueue pool{"async-worker", 2};
  app::Dispatcher dispatcher{registry, state, pool};
  app::FrameworkOperations operations{app::PermissionTable::resolve(app::main_window_grant(), app::framework_permissions())};
  app::AssetScope scope;
  app::HttpTransport transport({*bus, loop, dispatcher, operations, app::embedded_asset_table(), scope});
  const int port = transport.bind();
  transport.start();
  const std::string origin = transport.origin();
  httplib::Client bootstrap("127.0.0.1", port);
  // The client already holds host and port, so the origin is cut off the URL to leave the path.
  // The reply sets the session cookie that the commands and the event streams send.
  auto session = bootstrap.Get(transport.bootstrap_url().substr(origin.size()));
  if (!session) return 1;
  const std::string set_cookie = session->get_header_value("Set-Cookie");
  // Only the part before the first semicolon goes back to the server; what follows are the
  // cookie's attributes.
  const httplib::Headers headers{{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}, {"Origin", origin}};

  const Figures before = time_commands(port, headers, samples);

  std::vector<int> held;
  for (size_t i = 0; i < idle; ++i) held.push_back(connect_to(port));
  std::vector<int> trickling;
  for (size_t i = 0; i < slow; ++i) {
    const int fd = connect_to(port);
    // The blank line that would end the request head is left out, so the server keeps waiting for
    // more headers.
    const std::string start = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
    if (fd >= 0) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    trickling.push_back(fd);
  }
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread trickle([&] {
    std::unique_lock lock(mutex);
    // The wait returns false after 2 s without `done`, which sends another round of lines, and
    // true as soon as `done` is set, so the join need not sit out the interval.
    while (!done_changed.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) {
      // The server may have closed some of these connections; MSG_NOSIGNAL turns a write to them
      // into an error instead of a SIGPIPE that would end the process.
      for (int fd : trickling) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
    }
  });
  const Figures during = time_commands(port, headers, samples);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  // The thread must have ended before the descriptors are closed, or it could write to a number
  // already reused for another connection.
  trickle.join();
  for (int fd : held) ::close(fd);
  for (int fd : trickling) ::close(fd);

  // Read after the held connections are closed, so the peak they caused is already part of this
  // baseline.
  const double resident_before = peak_resident_mib();
  std::vector<int> unread;
  const std::string stream_request = fmt::format("GET /_velvio/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n",
                                                 port, headers.find("Cookie")->second);
  for (size_t i = 0; i < streams; ++i) {
    unread.push_back(connect_to(port));
    ::send(unread.back(), stream_request.data(), stream_request.size(), MSG_NOSIGNAL);
  }
  // Past the transport's limit of streams, the oldest are closed.
  const size_t opened = std::min(streams, app::TransportLimits{}.max_event_streams);
  // Events emitted before the streams have subscribed would not reach them, so the count has to
  // settle first.
  wait_for([&] { return bus->subscriber_count() == opened; });
  // The 300 default events come to about 17.6 MiB of text per stream; kept in full for 140 streams
  // that would be about 2.4 GiB, which the peak would show.
  const Json payload{{"text", std::string(60 * 1024, 'x')}};
  for (size_t i = 0; i < events; ++i) bus->emit("job-complete", payload);
  // Taken straight after the last emit, before the wait below gives the server time to close the
  // remaining streams.
  const size_t open_after_events = bus->subscriber_count();
  wait_for([&] { return bus->subscriber_count() == 0; });
  const double resident_after = peak_resident_mib();
  // The clients stay connected until the peak has been read, so the server faces readers that are
  // present but never read.
  for (int fd : unread) ::close(fd);
  transport.stop();

  fmt::print("{} commands each, on fresh connections\n", samples);
  fmt::print("  alone:                         median {:.2f} ms, p99 {:.2f} ms, longest {:.2f} ms, failed {}\n",
             before.median_ms, before.p99_ms, before.max_ms, before.failed);
  fmt::print("  {} idle and {} slow held:     median {:.2f} ms, p99 {:.2f} ms, longest {:.2f} ms, failed {}\n", idle,
             slow, during.median_ms, during.p99_ms, during.max_ms, during.failed);
  fmt::print("{} event streams that never read ({} kept open), {} events of 60 KB: {} streams open after the events;\n"
             "  peak resident memory {:.0f} MiB before the streams, {:.0f} MiB after\n",
             streams, opened, events, open_after_events, resident_before, resident_after);
  // Only the round with connections held decides the exit code: one failed command is enough for
  // 1, while the memory and stream figures are just printed.
  return during.p99_ms < 100 && during.failed == 0 ? 0 : 1;
}
