// The export job's peak memory: N edited photos of 8,000 x 6,000 pixels (default 16) exported
// with their edits rendered (a quarter turn, brightness, contrast, saturation and sharpening) and
// written as JPEG at their own size. Target: peak resident memory of the process during the export
// under 1 GB.
//
//   export_memory_bench [--corpus DIR] [--count N]
//
// Without --corpus it writes the pictures to a private temporary folder first; a --corpus folder
// that does not exist yet is written and kept. The peak is read from the kernel (VmHWM), reset
// once the pictures are written, so only the export counts.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "photo_corpus.h"
#include "platform/temp_folder.h"
#include "services/export.h"

namespace fs = std::filesystem;
using namespace velvio;

namespace {

constexpr const char* kEdits =
    R"({"version":1,"rotate":90,"flip_h":false,"flip_v":false,"brightness":10,"contrast":10,"saturation":20,"sharpen":0.5})";

// The process's peak resident memory in bytes since the last reset.
uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  bench::quiet_logging();
  bench::Options options = bench::parse_options(argc, argv);
  if (options.count == 24) options.count = 16;  // this benchmark's own default
  platform::TempFolder scratch("velvio-export-memory");
  fs::path dir = options.corpus_dir.empty() ? scratch.path() / "corpus" : fs::path(options.corpus_dir);
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    for (int i = 0; i < options.count; ++i)  // one at a time, so writing them stays small
      image::save_jpeg(bench::photo_like(8000, 6000, uint32_t(i)), 92, dir / fmt::format("BIG_{:04}.JPG", i + 1));
  }
  const bench::Corpus corpus = bench::read_corpus(dir);
  std::vector<services::ExportItem> items;
  for (const auto& f : corpus.files) items.push_back({f.string(), f.filename().string(), "photo", std::string(kEdits)});

  const fs::path out = scratch.path() / "out";
  fs::create_directories(out);
  reset_peak();
  const uint64_t before = peak_resident_bytes();
  const auto start = std::chrono::steady_clock::now();
  services::ExportSummary summary;
  services::run_export([](Event, const Json&) {}, items, {.destination = out.string()}, summary);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (summary.exported != items.size()) {
    std::cerr << "export failed: " << (summary.errors.empty() ? "?" : summary.errors[0]) << "\n";
    return 1;
  }
  const uint64_t peak = peak_resident_bytes();
  std::cout << fmt::format("{} edited 8000x6000 photos: peak resident {:.2f} GB (before the export {:.2f} GB), {:.1f} s\n",
                           items.size(), peak / 1e9, before / 1e9, seconds);
  return peak < 1'000'000'000 ? 0 : 2;
}
