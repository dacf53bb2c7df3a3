// Photo thumbnails per second over a folder of large JPEGs, on one thread and on all cores, next
// to vipsthumbnail doing the same work (fit into 300 x 300, JPEG quality 75) in the same run.
//
//   thumbnail_bench [--corpus DIR] [--count N] [--iterations N] [Google Benchmark flags]
//
// Without --corpus it writes N (default 24) JPEGs of 12 to 24 megapixels to a private temporary
// folder first. bench/run-thumbnail-bench sets everything up.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "photo_corpus.h"
#include "platform/process.h"
#include "platform/temp_folder.h"
#include "services/thumbnails/thumbnail.h"

namespace fs = std::filesystem;
using namespace velvio;

namespace {

using bench::Corpus;

// Benchmark functions receive only their state, so the corpus reaches them through this pointer.
// It does not own the files: `main` sets it before the run and keeps the corpus alive until the
// end.
const Corpus* corpus = nullptr;
fs::path output_root;

// Gives a benchmark an empty folder. The callers do this before their timed loop, so the clearing
// costs nothing in the result, but a second iteration finds the thumbnails of the first still
// there.
fs::path fresh_output(const std::string& name) {
  fs::path dir = output_root / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void velvio_one_thread(benchmark::State& state) {
  const fs::path out = fresh_output("velvio-one");
  for (auto _ : state) {
    // Outputs are named by index, so two pictures with the same file name in different folders do
    // not overwrite each other.
    for (size_t i = 0; i < corpus->files.size(); ++i)
      services::generate_thumbnail(corpus->files[i], out / fmt::format("{}.jpg", i), true, std::nullopt);
  }
  // Each iteration covers the whole corpus, so 24 files over 3 iterations count as 72 items.
  // Google Benchmark turns this into the items_per_second counter that `RateReporter` collects.
  state.SetItemsProcessed(int64_t(state.iterations() * corpus->files.size()));
}

void velvio_all_cores(benchmark::State& state) {
  const fs::path out = fresh_output("velvio-all");
  for (auto _ : state) {
    // The call returns once every file is done, so an iteration lasts until its slowest thumbnail.
    // Idle threads take over remaining files, whereas `vips_all_cores` fixes its shares in
    // advance.
    tbb::parallel_for(size_t(0), corpus->files.size(), [&](size_t i) {
      services::generate_thumbnail(corpus->files[i], out / fmt::format("{}.jpg", i), true, std::nullopt);
    });
  }
  state.SetItemsProcessed(int64_t(state.iterations() * corpus->files.size()));
}

// One vipsthumbnail process over a share of the files, itself on one thread.
void run_vips(const std::vector<fs::path>& files, const fs::path& out) {
  // Going through env sets the variable for the child process only and leaves this process's own
  // environment alone.
  platform::Command command("env");
  command.args({"VIPS_CONCURRENCY=1", "vipsthumbnail", "--size", "300x300", "-o"});
  // vipsthumbnail replaces %s with the input's name without its extension, and the bracketed part
  // sets the JPEG quality.
  command.arg((out / "%s.jpg[Q=75]").string());
  for (const auto& f : files) command.arg(f.string());
  auto result = command.output();
  // A failed process must not count as finished work, or its files would raise the reported rate.
  if (!result.success()) throw std::runtime_error("vipsthumbnail failed: " + result.error_text());
}

void vips_one_process(benchmark::State& state) {
  const fs::path out = fresh_output("vips-one");
  for (auto _ : state) run_vips(corpus->files, out);
  state.SetItemsProcessed(int64_t(state.iterations() * corpus->files.size()));
}

void vips_all_cores(benchmark::State& state) {
  const fs::path out = fresh_output("vips-all");
  // `hardware_concurrency` may return 0 when the core count is unknown; without the lower bound no
  // worker would start and the rate would cover no work.
  const size_t shards = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (size_t s = 0; s < shards; ++s) {
      std::vector<fs::path> share;
      // Files are dealt out in turn, so neighbours of similar size go to different processes: with
      // 24 files and 8 shards, shard 0 gets files 0, 8 and 16. With more shards than files some
      // shares stay empty and start no process.
      for (size_t i = s; i < corpus->files.size(); i += shards) share.push_back(corpus->files[i]);
      // The share is captured by value because the local vector is gone before the thread has
      // finished with it.
      if (!share.empty()) workers.emplace_back([share, out] { run_vips(share, out); });
    }
    // Joining inside the timed loop makes the iteration include the slowest process.
    for (auto& w : workers) w.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * corpus->files.size()));
}

// Prints as usual and keeps each benchmark's thumbnails per second for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  // Colour is used only on a terminal, which keeps escape codes out of redirected output.
  RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      // The full benchmark name is the key, including suffixes such as the iteration count, which
      // is why the lookups below go by prefix.
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
};

// Gives the table's text for a rate, with a dash when no benchmark of that prefix ran, for
// instance because a filter left it out.
std::string rate_of(const std::map<std::string, double>& rates, const std::string& prefix) {
  for (const auto& [name, rate] : rates)
    if (name.rfind(prefix, 0) == 0) return fmt::format("{:.1f}", rate);
  return "-";
}

// Returns 0 when nothing matches, and `main` relies on that to avoid dividing by a missing rate.
double find_rate(const std::map<std::string, double>& rates, const std::string& prefix) {
  for (const auto& [name, rate] : rates)
    if (name.rfind(prefix, 0) == 0) return rate;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options = bench::parse_options(argc, argv);
  bench::quiet_logging();

  platform::TempFolder scratch("velvio-thumbnail-bench");
  output_root = scratch.path();
  if (options.corpus_dir.empty()) {
    std::cout << "Writing " << options.count << " JPEGs of 12 to 24 megapixels..." << std::endl;
  }
  Corpus files = bench::load_or_make_corpus(options, scratch / "corpus");
  if (files.files.empty()) {
    std::cerr << "no JPEG files in " << options.corpus_dir << "\n";
    return 1;
  }
  corpus = &files;
  std::cout << fmt::format("Corpus: {} JPEGs, {:.0f} MB, {} cores\n", files.files.size(), files.bytes / 1e6,
                           std::thread::hardware_concurrency());

  // The shell's exit status tells whether the tool is on the path. Without it only the velvio
  // benchmarks are registered, and the summary shows dashes for the other column.
  const bool have_vips = platform::Command("sh").args({"-c", "command -v vipsthumbnail"}).output().success();
  // Wall time is needed because much of the work runs in pool threads or child processes, which
  // the main thread's CPU time would miss.
  benchmark::RegisterBenchmark("velvio/one_thread", velvio_one_thread)->Iterations(options.iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  if (have_vips)
    benchmark::RegisterBenchmark("vipsthumbnail/one_thread", vips_one_process)->Iterations(options.iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("velvio/all_cores", velvio_all_cores)->Iterations(options.iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  if (have_vips)
    benchmark::RegisterBenchmark("vipsthumbnail/all_cores", vips_all_cores)->Iterations(options.iterations)->UseRealTime()->Unit(benchmark::kMillisecond);

  // Initialize removes the flags it recognises and writes the new count back, so it needs a
  // variable of its own.
  int bench_argc = int(options.rest.size());
  benchmark::Initialize(&bench_argc, options.rest.data());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::cout << "\nThumbnails per second (higher is better)\n";
  std::cout << fmt::format("  {:<12} {:>10} {:>15} {:>8}\n", "", "velvio", "vipsthumbnail", "ratio");
  for (const char* mode : {"one_thread", "all_cores"}) {
    const double ours = find_rate(reporter.rates, std::string("velvio/") + mode);
    const double theirs = find_rate(reporter.rates, std::string("vipsthumbnail/") + mode);
    // The ratio is velvio's rate over the other: 60 against 40 thumbnails per second prints 1.50x,
    // so above 1 means velvio is faster.
    std::cout << fmt::format("  {:<12} {:>10} {:>15} {:>8}\n", mode, rate_of(reporter.rates, std::string("velvio/") + mode),
                             rate_of(reporter.rates, std::string("vipsthumbnail/") + mode),
                             theirs > 0 ? fmt::format("{:.2f}x", ours / theirs) : "-");
  }
  if (!have_vips) std::cout << "vipsthumbnail not found: run scripts/install-bench-deps\n";
  return 0;
}
