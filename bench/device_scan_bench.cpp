// The scan of a mounted drive against `find` over the same tree: builds a card of small photo and
// video files in camera folders in a private temporary folder, then times, each several times on
// a warm cache, the drive scan (records and progress events included) and two runs of find: one
// that only lists the files (`find DCIM -type f`) and one that also reads each file's size and
// time (`-printf`), as the scan does.
//
//   device_scan_bench [files=20000] [files-per-folder=500] [runs=7]
//
// Target: the scan takes at most twice as long as the plain find (median against median).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/log.h"
#include "platform/process.h"
#include "platform/temp_folder.h"
#include "services/devices/device_browse.h"

using namespace velvio;
using bench::CountingSink;
using bench::median_seconds;
namespace fs = std::filesystem;

namespace {

void make_card(const fs::path& dcim, size_t files, size_t per_folder) {
  bench::make_small_files(files, per_folder, [&](size_t i) {
    const char* ext = i % 10 == 0 ? "MP4" : i % 25 == 1 ? "THM" : "JPG";
    return dcim / fmt::format("{}CANON", 100 + i / per_folder) / fmt::format("IMG_{:05}.{}", i, ext);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 20000;
  const size_t per_folder = argc > 2 ? std::stoul(argv[2]) : 500;
  const size_t runs = argc > 3 ? std::stoul(argv[3]) : 7;
  log::configure({"warn", false, std::nullopt, true});

  platform::TempFolder tmp("velvio-device-bench");
  const fs::path card = tmp.path() / "media" / "CARD";
  const fs::path dcim = card / "DCIM";
  make_card(dcim, files, per_folder);
  platform::devices::MountSources mounts;
  mounts.roots = {(tmp.path() / "media").string()};
  mounts.folders_count = true;

  CountingSink events;
  size_t found = 0;
  const auto scan = [&] { found = services::scan_drive(mounts, card.string(), events).size(); };
  const auto find = [&](std::initializer_list<std::string_view> extra) {
    platform::Command command("find");
    command.arg(dcim.string()).args({"-type", "f"}).args(extra);
    const auto out = command.output();
    if (!out.success()) std::abort();
  };
  scan();  // warm the cache
  find({});
  const double scan_s = median_seconds(runs, scan);
  const double find_s = median_seconds(runs, [&] { find({}); });
  const double find_stat_s = median_seconds(runs, [&] { find({"-printf", "%s %T@\\n"}); });
  const double ratio = scan_s / find_s;
  fmt::print("files {} (media {}), runs {}\n", files, found, runs);
  fmt::print("drive scan      {:8.1f} ms\n", scan_s * 1000);
  fmt::print("find -type f    {:8.1f} ms\n", find_s * 1000);
  fmt::print("find -printf    {:8.1f} ms (size and time of each file)\n", find_stat_s * 1000);
  fmt::print("ratio scan/find {:8.2f} (target <= 2)\n", ratio);
  return ratio <= 2.0 ? 0 : 1;
}
