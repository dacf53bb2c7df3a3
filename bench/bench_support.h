#pragma once
// What the benchmarks share around their own work: quiet logging, timing one command as the front end
// calls it, and running the registered benchmarks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/json.h"
#include "core/log.h"

namespace velvio::bench {

// The CPU time the calling thread has used, in seconds.
inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Writes `files` files of 64 bytes, the i-th at path_of(i); the folder is made for every
// `per_folder`-th file, so path_of must start a new folder there.
inline void make_small_files(size_t files, size_t per_folder,
                             const std::function<std::filesystem::path(size_t)>& path_of) {
  const std::string content(64, 'x');
  for (size_t i = 0; i < files; ++i) {
    const std::filesystem::path path = path_of(i);
    if (i % per_folder == 0) std::filesystem::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
}

// Counts events instead of sending them anywhere, so the figures measure the work alone.
class CountingSink : public EventSink {
 public:
  void emit(const std::string&, const Json& payload) override {
    (void)payload.dump();  // the transport serialises every event
    ++count;
  }
  size_t count = 0;
};

// The median time of `runs` calls of `work`, in seconds; `reset` runs before each call, untimed.
template <typename F, typename Reset = void (*)()>
double median_seconds(size_t runs, F&& work, Reset&& reset = [] {}) {
  std::vector<double> times;
  for (size_t i = 0; i < runs; ++i) {
    reset();
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Only warnings and errors, so the figures stay readable.
inline void quiet_logging() {
  log::Config quiet;
  quiet.filter = "warn";
  log::configure(quiet);
}

// When `arg` is the flag `prefix` with its value ("--rows=" and "--rows=1000"), stores the value and says so.
inline bool take_flag(const std::string& arg, const std::string& prefix, std::string& value) {
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

using Invoke = std::function<Json(const std::string& command, const Json& args)>;

// Times one command; the counter `items` is the length of the list it returns, or its number.
inline void time_command(benchmark::State& state, const Invoke& invoke, const std::string& command, const Json& args) {
  size_t items = 0;
  for (auto _ : state) {
    Json value = invoke(command, args);
    items = value.is_array() ? value.size() : value.get<size_t>();
    benchmark::DoNotOptimize(value);
  }
  state.counters["items"] = static_cast<double>(items);
}

// Runs the registered benchmarks with the flags the benchmark did not take itself (the first is the
// program's name).
inline void run_benchmarks(std::vector<char*>& flags) {
  int argc = static_cast<int>(flags.size());
  benchmark::Initialize(&argc, flags.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace velvio::bench
