// Folder scan throughput: builds a tree of small photo files in a private temporary folder, scans
// it into a fresh catalogue, then scans the unchanged tree again.
//
//   scan_bench [files=100000] [files-per-folder=1000]
//
// Targets on a machine of the CI kind: first scan at least 20,000 files/s, rescan under 5 s.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/log.h"
#include "services/app_state.h"
#include "db/database.h"
#include "db/queries.h"
#include "db/sources.h"
#include "services/scanner.h"

using namespace velvio;
using bench::CountingSink;
namespace fs = std::filesystem;

namespace {

constexpr double kFirstScanTarget = 20000;  // files per second

// The index fixes the path: with 1000 files per folder, file 123456 gives 123456 / 1000 = folder
// 123 and 123 / 100 = group 1, so it lands in 001/folder00123/IMG_0123456.jpg. A group thus holds
// at most 100 folders. per_folder is a divisor and must be at least 1.
void make_tree(const fs::path& root, size_t files, size_t per_folder) {
  bench::make_small_files(files, per_folder, [&](size_t i) {
    return root / fmt::format("{:03}", i / per_folder / 100) / fmt::format("folder{:05}", i / per_folder) /
           fmt::format("IMG_{:07}.jpg", i);
  });
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 100000;
  const size_t per_folder = argc > 2 ? std::stoul(argv[2]) : 1000;
  log::configure({"warn", false, std::nullopt, true});

  std::string tmpl = (fs::temp_directory_path() / "velvio-scan-bench-XXXXXX").string();
  // mkdtemp overwrites the X's of tmpl in place, so the paths below may be derived from it only
  // after this call succeeds.
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path work = tmpl;
  const fs::path tree = work / "photos";

  auto start = std::chrono::steady_clock::now();
  make_tree(tree, files, per_folder);
  fmt::print("tree: {} files in folders of {} built in {:.2f} s\n", files, per_folder, seconds_since(start));

  // The catalogue lies beside the photos folder, not in it, so the scanned tree holds nothing but
  // the generated files.
  auto database = db::init_database_at(work / "velvio.db");
  auto sink = std::make_shared<CountingSink>();
  AppState app;
  app.events = sink;
  int exit_code = 0;
  {
    // One write connection serves both scans; the block ends its life before the database is reset
    // and its folder removed.
    auto conn = database->lock_write();
    int64_t source = db::insert_source(*conn, tree.string(), std::nullopt);

    // The clock restarts here, which keeps building the tree and opening the catalogue out of the
    // scan rate.
    start = std::chrono::steady_clock::now();
    auto first = services::scan_folder(*conn, source, tree.string(), true, app);
    double first_s = seconds_since(start);
    double rate = static_cast<double>(first.files_added) / first_s;
    fmt::print("first scan: {} added in {:.2f} s = {:.0f} files/s ({} progress events) [target >= {} files/s: {}]\n",
               first.files_added, first_s, rate, sink->count, kFirstScanTarget,
               rate >= kFirstScanTarget ? "met" : "missed");

    start = std::chrono::steady_clock::now();
    auto again = services::scan_folder(*conn, source, tree.string(), true, app);
    double rescan_s = seconds_since(start);
    fmt::print("rescan of the unchanged tree: {} skipped, {} added in {:.2f} s [target < 5 s for 100,000]\n",
               again.files_skipped, again.files_added, rescan_s);

    // A run that misses both checks returns 3, since the second assignment replaces the first.
    if (first.files_added != files || again.files_skipped != files || !first.errors.empty()) exit_code = 2;
    // Speed decides the exit code only at 100,000 files; a run of 50,000 can print "missed" and
    // still return 0.
    if (files == 100000 && (rate < kFirstScanTarget || rescan_s >= 5)) exit_code = 3;
  }
  database.reset();
  std::error_code ec;
  // With the error_code overload a failed removal doesn't throw, so the result of the benchmark
  // still reaches the caller.
  fs::remove_all(work, ec);
  return exit_code;
}
