// How long a quick command waits while a long one runs: requests reach the dispatcher on a one-thread
// event loop as the transport sends them, and `get_media_count` is sent every 10 ms during
//   - a transcode of `--transcode-seconds` (default 20; a stand-in ffmpeg that sleeps that long),
//   - the scan that `add_source` starts on a fresh tree of `--files` small photos (default 100,000),
//   - `empty_trash` of `--trash` trashed items (default 40,000), and again with a write to another
//     item (`set_date_taken`) as the quick command.
// Each long command is run twice in the same run: as registered, and registered as a plain command
// of the event loop (how every long command ran before), so both sides see the same machine.
// Prints the quick command's median, p99 and longest wait, and exits non-zero when the p99 as
// registered is 100 ms or more.
//
//   responsiveness_bench [--transcode-seconds=N] [--files=N] [--trash=N]
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/task_queue.h"
#include "bench_support.h"
#include "commands/commands.h"
#include "db/database.h"
#include "platform/temp_folder.h"
#include "services/app_state.h"
#include "services/sync_state.h"

namespace fs = std::filesystem;
using namespace velvio;
using Clock = std::chrono::steady_clock;

namespace {

class NullSink : public EventSink {
 public:
  void emit(const std::string&, const Json& payload) override { (void)payload.dump(); }
};

struct Figures {
  size_t samples = 0;
  double median_ms = 0, p99_ms = 0, max_ms = 0, long_s = 0;
};

// Sends the long command, then the quick one every 10 ms (each once the one before has answered,
// as a page does) until the long one has answered. The stand-in transcode ends with a failure.
struct Quick {
  std::string name = "get_media_count";
  Json args = Json::object();
};

Figures measure(app::Dispatcher& dispatcher, app::TaskQueue& loop, const std::string& command, const Json& args,
                bool must_succeed = true, const Quick& quick_command = {}) {
  auto send = [&](const std::string& name, const Json& payload) {
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto future = promise->get_future();
    loop.post([&dispatcher, name, payload, promise] {
      dispatcher.handle_invoke({name, payload, [promise](commands::Reply r) { promise->set_value(std::move(r)); }});
    });
    return future;
  };
  const auto started = Clock::now();
  auto long_reply = send(command, args);
  std::vector<double> waits;
  while (long_reply.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const auto sent = Clock::now();
    auto quick = send(quick_command.name, quick_command.args);
    if (!quick.get().ok) throw std::runtime_error(quick_command.name + " failed");
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  Figures f;
  f.long_s = std::chrono::duration<double>(Clock::now() - started).count();
  auto reply = long_reply.get();
  if (must_succeed && !reply.ok) throw std::runtime_error(command + " failed: " + reply.error);
  std::sort(waits.begin(), waits.end());
  f.samples = waits.size();
  if (!waits.empty()) {
    f.median_ms = waits[waits.size() / 2];
    f.p99_ms = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
    f.max_ms = waits.back();
  }
  return f;
}

// A catalogue with its own registry and event loop; `on_loop` registers the long commands as
// plain commands of the event loop.
struct Bench {
  AppState state;
  commands::CommandRegistry registry;
  app::TaskQueue loop{"event-loop", 1};
  app::TaskQueue pool{"async-worker", 8};
  app::Dispatcher dispatcher{registry, state, pool};

  Bench(const fs::path& folder, bool on_loop) {
    fs::create_directories(folder);
    state.db = db::init_database_at(folder / "velvio.db");
    state.sync_state = std::make_shared<SyncState>();
    state.events = std::make_shared<NullSink>();
    commands::register_all_commands(registry);
    if (on_loop) {
      for (const char* name : {"transcode_video", "add_source", "empty_trash"}) {
        registry.add(name, registry.find(name)->handler);
      }
    }
  }
  void sql(const std::string& text) { state.db->lock_write()->execute_batch(text); }
};

void print(const std::string& what, const std::string& how, const Figures& f) {
  fmt::print("{:<34} {:<22} {:>6.1f} s {:>6} {:>9.1f} {:>9.1f} {:>9.1f}\n", what, how, f.long_s, f.samples,
             f.median_ms, f.p99_ms, f.max_ms);
}

}  // namespace

int main(int argc, char** argv) {
  bench::quiet_logging();
  int transcode_seconds = 20;
  size_t files = 100000, trash = 40000;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (bench::take_flag(argv[i], "--transcode-seconds=", value)) transcode_seconds = std::stoi(value);
    else if (bench::take_flag(argv[i], "--files=", value)) files = std::stoul(value);
    else if (bench::take_flag(argv[i], "--trash=", value)) trash = std::stoul(value);
    else {
      fmt::print(stderr, "usage: responsiveness_bench [--transcode-seconds=N] [--files=N] [--trash=N]\n");
      return 1;
    }
  }
  platform::TempFolder work("velvio-responsiveness-bench");
  const fs::path root = work.path();

  // A stand-in ffmpeg and ffprobe on PATH: the transcode holds its command as long as a real one.
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\nsleep " << transcode_seconds << "\nexit 1\n";
  std::ofstream(bin / "ffprobe") << "#!/bin/sh\necho " << transcode_seconds << "\n";
  for (const char* name : {"ffmpeg", "ffprobe"}) ::chmod((bin / name).c_str(), 0755);
  setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("LOCALAPPDATA", root.c_str(), 1);

  const fs::path clip = root / "clip.avi";
  std::ofstream(clip) << "video";
  const fs::path tree = root / "tree";
  bench::make_small_files(files, 1000, [&](size_t i) {
    return tree / fmt::format("d{:04}", i / 1000) / fmt::format("IMG_{:06}.jpg", i);
  });

  fmt::print("quick command: get_media_count, sent every 10 ms; {} cores, load average at start {}\n",
             std::thread::hardware_concurrency(), [] {
               double load[3]{};
               return getloadavg(load, 3) == 3 ? fmt::format("{:.1f}", load[0]) : std::string("?");
             }());
  fmt::print("{:<34} {:<22} {:>8} {:>6} {:>9} {:>9} {:>9}\n", "long command", "runs", "long", "calls",
             "median ms", "p99 ms", "max ms");
  bool met = true;
  int run = 0;
  for (bool on_loop : {true, false}) {
    const std::string how = on_loop ? "on the loop (before)" : "as registered";
    {
      Bench b(root / fmt::format("c{}", run++), on_loop);
      b.sql(fmt::format("INSERT INTO media (file_path, file_name, file_size, media_type) VALUES ('{}', 'clip.avi', 5, 'video')",
                        clip.string()));
      auto f = measure(b.dispatcher, b.loop, "transcode_video", Json{{"mediaId", 1}}, false);
      print(fmt::format("transcode_video ({} s)", transcode_seconds), how, f);
      met = met && (on_loop || f.p99_ms < 100);
    }
    {
      Bench b(root / fmt::format("c{}", run++), on_loop);
      auto f = measure(b.dispatcher, b.loop, "add_source", Json{{"path", tree.string()}});
      print(fmt::format("add_source ({} files)", files), how, f);
      met = met && (on_loop || f.p99_ms < 100);
    }
    for (bool write : {false, true}) {
      Bench b(root / fmt::format("c{}", run++), on_loop);
      b.sql(fmt::format(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
          "INSERT INTO media (file_path, file_name, file_size, media_type, is_deleted, deleted_at) "
          "SELECT '/gone/IMG_' || i || '.jpg', 'IMG_' || i || '.jpg', 100, 'photo', 1, '2024-01-01 00:00:00' FROM n; "
          "INSERT INTO media (id, file_path, file_name, file_size, media_type) "
          "VALUES (10000000, '/kept/IMG.jpg', 'IMG.jpg', 100, 'photo')",
          trash));
      const Quick quick = write ? Quick{"set_date_taken", {{"mediaId", 10000000}, {"dateTaken", "2020-01-01"}}}
                                : Quick{};
      auto f = measure(b.dispatcher, b.loop, "empty_trash", Json::object(), true, quick);
      print(fmt::format("empty_trash ({} items){}", trash, write ? ", a write" : ""), how, f);
      met = met && (on_loop || f.p99_ms < 100);
    }
  }
  return met ? 0 : 2;
}
