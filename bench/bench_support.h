#pragma once
// What the benchmarks share around their own work: quiet logging, timing one command as the front end
// calls it, and running the registered benchmarks.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/log.h"

namespace velvio::bench {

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
