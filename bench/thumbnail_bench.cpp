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
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/logging.h"
#include "image/jpeg.h"
#include "platform/process.h"
#include "platform/temp_folder.h"
#include "services/thumbnail.h"

namespace fs = std::filesystem;
using namespace velvio;

namespace {

struct Corpus {
  std::vector<fs::path> files;
  uintmax_t bytes = 0;
};

// A photo-like picture: soft gradients, a few waves and fine grain, so the JPEG carries about as
// much detail (and costs as much to decode) as a camera's.
image::Image photo_like(uint32_t width, uint32_t height, uint32_t seed) {
  image::Image img(width, height, 3);
  tbb::parallel_for(uint32_t(0), height, [&](uint32_t y) {
    std::minstd_rand noise(seed * 7919 + y);
    uint8_t* p = img.row(y);
    for (uint32_t x = 0; x < width; ++x, p += 3) {
      const double u = double(x) / width, v = double(y) / height;
      const double wave = 40 * std::sin(u * 37 + seed) * std::cos(v * 23) + 25 * std::sin((u + v) * 111);
      const int grain = int(noise() % 25) - 12;
      p[0] = uint8_t(std::clamp(int(90 + 120 * u + wave) + grain, 0, 255));
      p[1] = uint8_t(std::clamp(int(70 + 110 * v - wave / 2) + grain, 0, 255));
      p[2] = uint8_t(std::clamp(int(160 - 80 * u * v + wave / 3) + grain, 0, 255));
    }
  });
  return img;
}

Corpus make_corpus(const fs::path& dir, int count) {
  // 12, 16, 20 and 24 megapixels in turn.
  const std::pair<uint32_t, uint32_t> sizes[] = {{4000, 3000}, {4896, 3264}, {5472, 3648}, {6000, 4000}};
  Corpus corpus;
  for (int i = 0; i < count; ++i) corpus.files.push_back(dir / fmt::format("IMG_{:04}.JPG", i + 1));
  tbb::parallel_for(0, count, [&](int i) {
    auto [w, h] = sizes[i % 4];
    image::save_jpeg(photo_like(w, h, uint32_t(i)), 92, corpus.files[size_t(i)]);
  });
  return corpus;
}

Corpus read_corpus(const fs::path& dir) {
  Corpus corpus;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) corpus.files.push_back(entry.path());
  }
  std::sort(corpus.files.begin(), corpus.files.end());
  return corpus;
}

const Corpus* corpus = nullptr;
fs::path output_root;

fs::path fresh_output(const std::string& name) {
  fs::path dir = output_root / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void velvio_one_thread(benchmark::State& state) {
  const fs::path out = fresh_output("velvio-one");
  for (auto _ : state) {
    for (size_t i = 0; i < corpus->files.size(); ++i)
      services::generate_thumbnail(corpus->files[i], out / fmt::format("{}.jpg", i), true);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * corpus->files.size()));
}

void velvio_all_cores(benchmark::State& state) {
  const fs::path out = fresh_output("velvio-all");
  for (auto _ : state) {
    tbb::parallel_for(size_t(0), corpus->files.size(), [&](size_t i) {
      services::generate_thumbnail(corpus->files[i], out / fmt::format("{}.jpg", i), true);
    });
  }
  state.SetItemsProcessed(int64_t(state.iterations() * corpus->files.size()));
}

// One vipsthumbnail process over a share of the files, itself on one thread.
void run_vips(const std::vector<fs::path>& files, const fs::path& out) {
  platform::Command command("env");
  command.args({"VIPS_CONCURRENCY=1", "vipsthumbnail", "--size", "300x300", "-o"});
  command.arg((out / "%s.jpg[Q=75]").string());
  for (const auto& f : files) command.arg(f.string());
  auto result = command.output();
  if (!result.success()) throw std::runtime_error("vipsthumbnail failed: " + result.error_text());
}

void vips_one_process(benchmark::State& state) {
  const fs::path out = fresh_output("vips-one");
  for (auto _ : state) run_vips(corpus->files, out);
  state.SetItemsProcessed(int64_t(state.iterations() * corpus->files.size()));
}

void vips_all_cores(benchmark::State& state) {
  const fs::path out = fresh_output("vips-all");
  const size_t shards = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (size_t s = 0; s < shards; ++s) {
      std::vector<fs::path> share;
      for (size_t i = s; i < corpus->files.size(); i += shards) share.push_back(corpus->files[i]);
      if (!share.empty()) workers.emplace_back([share, out] { run_vips(share, out); });
    }
    for (auto& w : workers) w.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * corpus->files.size()));
}

// Prints as usual and keeps each benchmark's thumbnails per second for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
};

std::string rate_of(const std::map<std::string, double>& rates, const std::string& prefix) {
  for (const auto& [name, rate] : rates)
    if (name.rfind(prefix, 0) == 0) return fmt::format("{:.1f}", rate);
  return "-";
}

double find_rate(const std::map<std::string, double>& rates, const std::string& prefix) {
  for (const auto& [name, rate] : rates)
    if (name.rfind(prefix, 0) == 0) return rate;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus_dir;
  int count = 24, iterations = 3;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--corpus" && i + 1 < argc) corpus_dir = argv[++i];
    else if (a == "--count" && i + 1 < argc) count = std::stoi(argv[++i]);
    else if (a == "--iterations" && i + 1 < argc) iterations = std::stoi(argv[++i]);
    else rest.push_back(argv[i]);
  }
  log::Config quiet;
  quiet.filter = "warn";
  log::configure(quiet);

  platform::TempFolder scratch("velvio-thumbnail-bench");
  output_root = scratch.path();
  Corpus files;
  if (corpus_dir.empty()) {
    std::cout << "Writing " << count << " JPEGs of 12 to 24 megapixels..." << std::endl;
    fs::create_directories(scratch / "corpus");
    files = make_corpus(scratch / "corpus", count);
  } else {
    files = read_corpus(corpus_dir);
  }
  if (files.files.empty()) {
    std::cerr << "no JPEG files in " << corpus_dir << "\n";
    return 1;
  }
  for (const auto& f : files.files) files.bytes += fs::file_size(f);
  corpus = &files;
  std::cout << fmt::format("Corpus: {} JPEGs, {:.0f} MB, {} cores\n", files.files.size(), files.bytes / 1e6,
                           std::thread::hardware_concurrency());

  const bool have_vips = platform::Command("sh").args({"-c", "command -v vipsthumbnail"}).output().success();
  benchmark::RegisterBenchmark("velvio/one_thread", velvio_one_thread)->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  if (have_vips)
    benchmark::RegisterBenchmark("vipsthumbnail/one_thread", vips_one_process)->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("velvio/all_cores", velvio_all_cores)->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  if (have_vips)
    benchmark::RegisterBenchmark("vipsthumbnail/all_cores", vips_all_cores)->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);

  int bench_argc = int(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::cout << "\nThumbnails per second (higher is better)\n";
  std::cout << fmt::format("  {:<12} {:>10} {:>15} {:>8}\n", "", "velvio", "vipsthumbnail", "ratio");
  for (const char* mode : {"one_thread", "all_cores"}) {
    const double ours = find_rate(reporter.rates, std::string("velvio/") + mode);
    const double theirs = find_rate(reporter.rates, std::string("vipsthumbnail/") + mode);
    std::cout << fmt::format("  {:<12} {:>10} {:>15} {:>8}\n", mode, rate_of(reporter.rates, std::string("velvio/") + mode),
                             rate_of(reporter.rates, std::string("vipsthumbnail/") + mode),
                             theirs > 0 ? fmt::format("{:.2f}x", ours / theirs) : "-");
  }
  if (!have_vips) std::cout << "vipsthumbnail not found: run scripts/install-bench-deps\n";
  return 0;
}
