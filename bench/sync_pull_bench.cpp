// The initial pull of a large library from the stand-in sync server on loopback: media records per
// second of `pull_full_state` into an empty catalogue (target: 100,000 in under 60 s).
//
//   build/sync_pull_bench [--media=N] [--page-size=N]
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "core/events.h"
#include "db/database.h"
#include "support/sync_stand_in.h"
#include "support/temp_dir.h"
#include "sync/protocol.h"
#include "sync/pull.h"

using namespace velvio;

// Seeds the server under one device id and pulls under another, with only the pull itself timed.
// The exit code is 0 only when the pull returns the full media count in less than 60 seconds.
int main(int argc, char** argv) {
  std::string media_text = "100000", page_text = "50";
  for (int i = 1; i < argc; ++i) {
    bench::take_flag(argv[i], "--media=", media_text) || bench::take_flag(argv[i], "--page-size=", page_text);
  }
  const int64_t media = std::stoll(media_text);
  bench::quiet_logging();

  test::SyncStandIn server;
  server.control("config", {{"page_size", std::stoll(page_text)}});
  auto seeder = sync::create_sync_client(server.url(), "uuid-seeder");
  // Uploads go out in batches of up to 1,000 and the last one may be shorter: 2,500 media give
  // starts 0, 1000 and 2000, the last with 500 items.
  for (int64_t start = 0; start < media; start += 1000) {
    std::vector<sync::MediaUploadItem> batch;
    for (int64_t i = start; i < std::min(media, start + 1000); ++i) {
      sync::MediaUploadItem item;
      // Item 12345 becomes Year2001/Month2/IMG_012345.jpg: 12345 / 10000 is 1, and 12345 / 1000 is
      // 12, of which % 10 leaves 2.
      item.relative_path = fmt::format("Year{}/Month{}/IMG_{:06}.jpg", 2000 + i / 10000, i / 1000 % 10, i);
      item.file_name = fmt::format("IMG_{:06}.jpg", i);
      item.file_size = 2'000'000 + i;
      item.media_type = "photo";
      item.width = 4000;
      item.height = 3000;
      item.date_taken = "2024-05-01 10:00:00";
      item.camera_make = "Canon";
      // The index padded to 64 hex digits gives each item a hash of its own without any file to
      // read.
      item.file_hash = fmt::format("{:064x}", i);
      batch.push_back(std::move(item));
    }
    sync::push_media_batch(seeder, batch);
  }

  test::TempDir dir;
  auto database = db::init_database_at(dir / "velvio.db");
  sync::SyncConfig config;
  config.shared_root = (dir / "Shared").string();
  auto client = sync::create_sync_client(server.url(), "uuid-puller");
  // Nothing here clears this flag, so the pull is never asked to stop early.
  std::atomic<bool> running{true};
  std::atomic<int> pulls{0};
  NullEventSink events;

  const auto start = std::chrono::steady_clock::now();
  const int64_t pulled = sync::pull_full_state(events, client, config, running, pulls, *database);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("initial pull: %lld media in %.1f s, %.0f items/s (page size %s; target under 60 s)\n",
              static_cast<long long>(pulled), seconds, pulled / seconds, page_text.c_str());
  // The count is checked as well as the time, so a pull that ends early cannot pass by being fast.
  return pulled == media && seconds < 60 ? 0 : 1;
}
