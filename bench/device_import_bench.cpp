// The import from a drive against `cp -r` of the same files: builds a card of photo-sized files in
// a camera folder in a private temporary folder, then times, each several times on a warm cache
// into a fresh folder, the import (copy, SHA-256, publish and one history row per file) and
// `cp -r` of the camera folder.
//
//   device_import_bench [files=2000] [kib-per-file=256] [runs=5]
//
// Target: the import takes at most 1.5 times as long as cp -r (median against median).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "db/database.h"
#include "platform/process.h"
#include "platform/temp_folder.h"
#include "services/devices/device_import.h"

using namespace velvio;
using bench::CountingSink;
using bench::median_seconds;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 2000;
  const size_t kib = argc > 2 ? std::stoul(argv[2]) : 256;
  const size_t runs = argc > 3 ? std::stoul(argv[3]) : 5;
  bench::quiet_logging();

  platform::TempFolder tmp("velvio-import-bench");
  const fs::path card = tmp.path() / "media" / "CARD";
  const fs::path camera = card / "DCIM" / "100TEST";
  const fs::path dest = tmp.path() / "dest";
  fs::create_directories(camera);
  std::vector<db::DeviceObject> objects;
  std::mt19937_64 random(7);
  std::vector<uint64_t> block(kib * 128);
  for (size_t i = 0; i < files; ++i) {
    for (auto& word : block) word = random();
    const std::string name = fmt::format("IMG_{:05}.JPG", i);
    std::FILE* f = std::fopen((camera / name).c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(block.data(), sizeof(uint64_t), block.size(), f);
    std::fclose(f);
    objects.push_back({(camera / name).string(), name, "file", "photo"});
  }
  platform::devices::MountSources mounts;
  mounts.roots = {(tmp.path() / "media").string()};
  mounts.folders_count = true;

  auto database = db::init_database_at(tmp.path() / "velvio.db");
  CountingSink events;
  std::mutex lock;
  uint64_t imported = 0;
  const auto reset = [&] {
    fs::remove_all(dest);
    database->lock_write()->execute_batch("DELETE FROM import_history");
  };
  const auto import = [&] {
    auto conn = database->open_job_connection();
    imported = services::import_device_objects({nullptr, nullptr, mounts},
                                               {card.string(), "removable", "CARD", objects, dest.string()}, {}, *conn,
                                               lock, events)
                   .imported;
  };
  const auto copy = [&] {
    platform::Command command("cp");
    command.args({"-r", camera.string(), dest.string()});
    if (!command.output().success()) std::abort();
  };
  reset();
  import();  // warm the cache
  const double import_s = median_seconds(runs, import, reset);
  const double copy_s = median_seconds(runs, copy, reset);
  const double ratio = import_s / copy_s;
  fmt::print("files {} of {} KiB (imported {}), runs {}\n", files, kib, imported, runs);
  fmt::print("import          {:8.1f} ms\n", import_s * 1000);
  fmt::print("cp -r           {:8.1f} ms\n", copy_s * 1000);
  fmt::print("ratio import/cp {:8.2f} (target <= 1.5)\n", ratio);
  return ratio <= 1.5 ? 0 : 1;
}
