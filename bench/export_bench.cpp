// The export job against its peers, in one run:
//   1. 200 photos of 12 to 24 megapixels exported with resize 2048 (JPEG, quality 90) by the
//      export job, next to `vipsthumbnail --size 2048` over the same files on all cores (one
//      process per core on a share of the files). Target: ratio (ours / peer) at most 1.0.
//   2. 1,000 unedited files exported as plain copies, next to one `cp` of the same files.
//      Target: ratio at most 1.2.
//
//   export_bench [--corpus DIR] [--count N] [--copies N] [--iterations N]
//
// Without --corpus it writes N (default 200) JPEGs to a private temporary folder first (the
// thumbnail benchmark's corpus); a --corpus folder that does not exist yet is written with N
// JPEGs and kept. Each figure is the best of the iterations (default 3).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "photo_corpus.h"
#include "platform/process.h"
#include "platform/temp_folder.h"
#include "services/export.h"

namespace fs = std::filesystem;
using namespace velvio;

namespace {

using Clock = std::chrono::steady_clock;

fs::path fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

template <typename F>
double best_seconds(int iterations, F&& run) {
  double best = 1e300;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

double export_seconds(const std::vector<fs::path>& files, const fs::path& out, std::optional<uint32_t> resize,
                      int iterations) {
  std::vector<services::ExportItem> items;
  for (const auto& f : files) items.push_back({f.string(), f.filename().string(), "photo", std::nullopt});
  return best_seconds(iterations, [&] {
    services::ExportOptions options{.destination = fresh(out).string(), .resize = resize};
    services::ExportSummary summary;
    services::run_export([](Event, const Json&) {}, items, options, summary);
    if (summary.exported != items.size()) throw std::runtime_error(fmt::format("export failed: {}", summary.errors.at(0)));
  });
}

// One vipsthumbnail process per core, each on its share of the files.
double vips_seconds(const std::vector<fs::path>& files, const fs::path& out, int iterations) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return best_seconds(iterations, [&] {
    fresh(out);
    std::vector<std::thread> workers;
    for (size_t c = 0; c < cores; ++c) {
      workers.emplace_back([&, c] {
        platform::Command cmd("vipsthumbnail");
        cmd.args({"--size", "2048", "-o", (out / "%s.jpg[Q=90]").string()});
        bool any = false;
        for (size_t i = c; i < files.size(); i += cores) cmd.arg(files[i].string()), any = true;
        if (any && !cmd.output().success()) std::cerr << "vipsthumbnail failed\n";
      });
    }
    for (auto& w : workers) w.join();
  });
}

double cp_seconds(const std::vector<fs::path>& files, const fs::path& out, int iterations) {
  return best_seconds(iterations, [&] {
    platform::Command cmd("cp");
    cmd.arg("-p");
    for (const auto& f : files) cmd.arg(f.string());
    cmd.arg(fresh(out).string());
    if (!cmd.output().success()) throw std::runtime_error("cp failed");
  });
}

}  // namespace

int main(int argc, char** argv) {
  bench::quiet_logging();
  bench::Options options;
  options.count = 200;
  int copies = 1000;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--copies" && i + 1 < argc) copies = std::stoi(argv[++i]);
    else rest.push_back(argv[i]);
  }
  {
    bench::Options parsed = bench::parse_options(int(rest.size()), rest.data());
    if (parsed.count != 24) options.count = parsed.count;  // 24 is the shared parser's default
    options.corpus_dir = parsed.corpus_dir;
    options.iterations = parsed.iterations;
  }
  platform::TempFolder scratch("velvio-export-bench");
  std::cout << "Writing the corpus...\n";
  // A --corpus folder that does not exist yet is written once and kept for the next runs.
  if (!options.corpus_dir.empty() && !fs::exists(options.corpus_dir))
    bench::make_corpus(options.corpus_dir, options.count);
  const bench::Corpus corpus = bench::load_or_make_corpus(options, scratch / "corpus");
  std::cout << fmt::format("{} photos, {:.0f} MB; {} cores\n", corpus.files.size(), corpus.bytes / 1e6,
                           std::thread::hardware_concurrency());

  const double ours = export_seconds(corpus.files, scratch / "export", 2048, options.iterations);
  const double vips = vips_seconds(corpus.files, scratch / "vips", options.iterations);
  std::cout << fmt::format("resize 2048: export {:.2f} s ({:.1f} photos/s), vipsthumbnail {:.2f} s; ratio {:.2f} (target <= 1.0)\n",
                           ours, corpus.files.size() / ours, vips, ours / vips);

  // Plain copies: files of 256 KB to 2 MB.
  std::vector<fs::path> small;
  fs::create_directories(scratch / "copies");
  std::minstd_rand random(7);
  std::vector<char> block(2 << 20);
  for (char& c : block) c = char(random());
  for (int i = 0; i < copies; ++i) {
    small.push_back(scratch / "copies" / fmt::format("IMG_{:05}.JPG", i));
    std::ofstream(small.back(), std::ios::binary).write(block.data(), std::streamsize((1 + i % 8) << 18));
  }
  const double copy_ours = export_seconds(small, scratch / "copy-export", std::nullopt, options.iterations);
  const double copy_cp = cp_seconds(small, scratch / "copy-cp", options.iterations);
  std::cout << fmt::format("plain copies of {}: export {:.2f} s, cp {:.2f} s; ratio {:.2f} (target <= 1.2)\n", small.size(),
                           copy_ours, copy_cp, copy_ours / copy_cp);
  return 0;
}
