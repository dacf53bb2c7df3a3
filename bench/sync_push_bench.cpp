// The first full push of a large library to the stand-in sync server on loopback: `push_initial_state`
// from a catalogue of N media rows under the shared root, of which the server already holds the first
// K (paired by path), with a few tags and albums and their memberships (target: 100,000 in under 60 s).
//
//   build/sync_push_bench [--media=N] [--known=K] [--links=L]
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "core/events.h"
#include "db/database.h"
#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "support/sync_stand_in.h"
#include "support/temp_dir.h"
#include "sync/media_push.h"
#include "sync/protocol.h"

using namespace velvio;

namespace {

// Both the catalogue rows and the seeded server items take their paths from here. The two must
// agree for the first K items, or the push would find no path to pair them by. Item 25042 gives
// Year2002/Month5/IMG_025042.jpg.
std::string relative_path(int64_t i) {
  return fmt::format("Year{}/Month{}/IMG_{:06}.jpg", 2000 + i / 10000, i / 1000 % 10, i);
}

// Expects an empty catalogue: the links at the end assume that media ids run from 1 to `media` and
// that tag and album ids run from 1 to 5. A single transaction spares a commit for each row.
void fill_catalogue(db::Connection& conn, const std::string& root, int64_t media, int64_t links) {
  db::Transaction tx(conn);
  conn.prepare("INSERT INTO sources (path, source_type, display_name) VALUES (?1, 'local', 'Shared')")
      .bind_all(root)
      .execute();
  // Read before the media inserts, since each of them replaces the last row id.
  const int64_t source = conn.last_insert_rowid();
  for (int64_t i = 0; i < media; ++i) {
    conn.prepare_cached(
            "INSERT INTO media (source_id, file_path, file_name, file_size, file_hash, media_type, width, height, "
            "date_taken, camera_make) VALUES (?1, ?2, ?3, ?4, ?5, 'photo', 4000, 3000, '2024-05-01 10:00:00', 'Canon')")
        .bind_all(source, root + "/" + relative_path(i), fmt::format("IMG_{:06}.jpg", i), 2'000'000 + i,
                  fmt::format("{:064x}", i))
        .execute();
  }
  for (int t = 1; t <= 5; ++t) {
    conn.prepare("INSERT INTO tags (name) VALUES (?1)").bind(1, fmt::format("Tag {}", t)).execute();
    conn.prepare("INSERT INTO albums (name) VALUES (?1)").bind(1, fmt::format("Album {}", t)).execute();
  }
  for (int64_t i = 0; i < links; ++i) {
    // The stride of 7919 is prime, so the links spread over the catalogue instead of gathering at
    // its start. With 100,000 media, link 1 goes to id 7920 and link 13 to id 2948 (102,947 %
    // 100,000 + 1).
    const int64_t media_id = 1 + (i * 7919) % media;
    // With more links than media the pairs can repeat: for 10 media, links 0 and 10 both join
    // media 1 to tag 1. OR IGNORE lets a repeat that breaks a unique key pass without an error.
    conn.prepare_cached("INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?1, ?2)")
        .bind_all(media_id, 1 + i % 5)
        .execute();
    conn.prepare_cached("INSERT OR IGNORE INTO album_media (album_id, media_id, sort_order) VALUES (?1, ?2, 0)")
        .bind_all(1 + i % 5, media_id)
        .execute();
  }
  tx.commit();
}

}  // namespace

// Prepares the server and the catalogue before the clock starts, so only `push_initial_state` is
// measured. The exit code depends on the rows left unsynced as well as on the time.
int main(int argc, char** argv) {
  std::string media_text = "100000", known_text = "0", links_text = "100";
  for (int i = 1; i < argc; ++i) {
    bench::take_flag(argv[i], "--media=", media_text) || bench::take_flag(argv[i], "--known=", known_text) ||
        bench::take_flag(argv[i], "--links=", links_text);
  }
  const int64_t media = std::stoll(media_text);
  // Capped because the server can only be given items that the catalogue also has: --media=1000
  // --known=5000 seeds 1,000.
  const int64_t known = std::min(media, std::stoll(known_text));
  bench::quiet_logging();

  test::SyncStandIn server;
  server.control("config", {{"page_size", 500}});
  auto seeder = sync::create_sync_client(server.url(), "uuid-seeder");
  for (int64_t start = 0; start < known; start += 1000) {
    std::vector<sync::MediaUploadItem> batch;
    // These items carry no hash, dimensions or date, unlike the catalogue rows, so the path is
    // what ties the two together.
    for (int64_t i = start; i < std::min(known, start + 1000); ++i) {
      sync::MediaUploadItem item;
      item.relative_path = relative_path(i);
      item.file_name = fmt::format("IMG_{:06}.jpg", i);
      item.file_size = 2'000'000 + i;
      item.media_type = "photo";
      batch.push_back(std::move(item));
    }
    sync::push_media_batch(seeder, batch);
  }

  test::TempDir dir;
  auto database = db::init_database_at(dir / "velvio.db");
  const std::string root = (dir / "Shared").string();
  fill_catalogue(*database->lock_write(), root, media, std::stoll(links_text));
  // The root must be the same string that `fill_catalogue` put in front of each file path, because
  // the paths sent to the server are relative to it.
  sync::SyncConfig config;
  config.shared_root = root;
  auto client = sync::create_sync_client(server.url(), "uuid-pusher");
  config.device_remote_id = server.register_device("uuid-pusher");
  std::atomic<bool> running{true};
  NullEventSink events;

  const auto start = std::chrono::steady_clock::now();
  // The processor clock counts the whole process with all its threads, so the CPU figure can
  // exceed the elapsed time.
  const auto cpu_start = std::clock();
  sync::push_initial_state(events, config, client, running, *database);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  // Counted after both clocks have been read, so this query is not part of the result.
  const int64_t left = db::count_unsynced_media(*database->lock_read());
  std::printf("initial push: %lld media (%lld known to the server) in %.1f s, %.0f items/s; "
              "our CPU %.1f s; %lld left unsynced (target under 60 s)\n",
              static_cast<long long>(media), static_cast<long long>(known), seconds, media / seconds, cpu,
              static_cast<long long>(left));
  return left == 0 && seconds < 60 ? 0 : 1;
}
