// The catalogue work of one idle sync cycle on a large library, without the server: every item paired
// with a server id, nothing queued. It makes the reads the loop makes in such a cycle, each on a
// connection of its own as the loop opens them (the settings, the initial-push flag, the count of
// items without a server id, the outbox), and reports their CPU time. Then it pairs new items one by
// one in batches of 25, as the push records the ids the server gives, and reports the cost of one pairing.
//
//   build/sync_idle_catalogue_bench [--media=N] [--cycles=N] [--pairings=N]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "bench_support.h"
#include "db/database.h"
#include "db/outbox.h"
#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "db/sync_reset.h"
#include "support/temp_dir.h"
#include "sync/config.h"

using namespace velvio;
using velvio::bench::thread_cpu_seconds;

namespace {

// The catalogue reads of a cycle that finds nothing to do (sync/loop.cpp, media_push.cpp push_new_media,
// outbox.cpp process_outbox); returns the unsynced count so the work is not optimised away.
int64_t idle_cycle_reads(const db::Database& database) {
  (void)sync::load_sync_config(*database.open_job_connection());
  (void)sync::initial_push_done(*database.open_job_connection());
  const int64_t unsynced = db::count_unsynced_media(*database.open_job_connection());
  auto conn = database.open_job_connection();
  (void)db::get_outbox_batch(*conn, 5, 50);
  (void)sync::initial_push_done(*conn);
  (void)db::count_given_up_outbox_rows(*conn, 5);
  return unsynced;
}

}  // namespace

int main(int argc, char** argv) {
  std::string media_text = "1000000", cycles_text = "20", pairings_text = "20000";
  for (int i = 1; i < argc; ++i) {
    bench::take_flag(argv[i], "--media=", media_text) || bench::take_flag(argv[i], "--cycles=", cycles_text) ||
        bench::take_flag(argv[i], "--pairings=", pairings_text);
  }
  const int64_t media = std::stoll(media_text);
  const int cycles = std::stoi(cycles_text);
  const int64_t pairings = std::stoll(pairings_text);
  bench::quiet_logging();

  test::TempDir dir;
  std::shared_ptr<db::Database> database = db::init_database_at(dir / "velvio.db");
  const auto fill_start = std::chrono::steady_clock::now();
  {
    auto conn = database->lock_write();
    conn->execute_batch(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO media (id, file_path, file_name, file_size, media_type, date_imported) "
        "SELECT i, '/library/' || (i / 1000) || '/' || i || '.jpg', i || '.jpg', 100 + i % 5000, 'photo', "
        "datetime(1600000000 + i * 60, 'unixepoch') FROM n; "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO sync_id_map (entity_type, local_id, remote_id) SELECT 'media', i, i FROM n;",
        media));
    for (auto [key, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"sync_server_url", "https://sync.invalid"},
             {"device_uuid", "uuid-bench"},
             {"device_remote_id", "1"},
             {"sync_enabled", "true"},
             {"sync_initial_push_done", "true"},
             {"sync_last_change_id", "1"}}) {
      db::set_setting(*conn, key, value);
    }
  }
  std::printf("catalogue of %lld media, all paired, made in %.1f s\n", static_cast<long long>(media),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count());

  int64_t next_id = media + 1;
  for (const char* build : {"with the paired flag", "without it (the join with the id map, as before)"}) {
    if (next_id > media + 1) {
      // The catalogue as an earlier build has it: no index and no triggers, so the join answers.
      auto conn = database->lock_write();
      conn->execute_batch(
          "DROP INDEX idx_media_unpaired; DROP TRIGGER media_paired_on_map_insert; "
          "DROP TRIGGER media_paired_on_map_delete; DROP TRIGGER media_paired_on_map_update; "
          "DROP TRIGGER media_paired_on_insert; DROP TRIGGER media_paired_on_id_change;");
    }
    std::printf("%s:\n", build);
    int64_t unsynced = idle_cycle_reads(*database);  // warms the page cache
    double cpu_before = thread_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) unsynced += idle_cycle_reads(*database);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = thread_cpu_seconds() - cpu_before;
    std::printf("  idle cycle's catalogue reads: %.2f ms CPU, %.2f ms wall (mean of %d cycles, %lld unsynced)\n",
                cpu * 1000 / cycles, wall * 1000 / cycles, cycles, static_cast<long long>(unsynced));

    // Each read with its connection, as the loop opens one (its first statement reads the schema).
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"settings", [&] { (void)sync::load_sync_config(*database->open_job_connection()); }},
        {"initial-push flag", [&] { (void)sync::initial_push_done(*database->open_job_connection()); }},
        {"unsynced count", [&] { unsynced += db::count_unsynced_media(*database->open_job_connection()); }},
        {"outbox", [&] {
           auto outbox = database->open_job_connection();
           (void)db::get_outbox_batch(*outbox, 5, 50);
           (void)sync::initial_push_done(*outbox);
           (void)db::count_given_up_outbox_rows(*outbox, 5);
         }},
    };
    std::printf("  of which, each with its connection:");
    for (const auto& [what, step] : steps) {
      cpu_before = thread_cpu_seconds();
      for (int i = 0; i < cycles; ++i) step();
      std::printf(" %s %.2f ms;", what, (thread_cpu_seconds() - cpu_before) * 1000 / cycles);
    }
    std::printf("\n");

    auto conn = database->open_job_connection();
    cpu_before = thread_cpu_seconds();
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) unsynced += db::count_unsynced_media(*conn);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = thread_cpu_seconds() - cpu_before;
    std::printf("  of which count_unsynced_media alone, on an open connection: %.2f ms CPU, %.2f ms wall\n",
                cpu * 1000 / cycles, wall * 1000 / cycles);

    // New items, then their pairing as the push records a batch's ids: 25 per transaction.
    const int64_t first_new = next_id;
    next_id += pairings;
    database->lock_write()->execute_batch(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
        "INSERT INTO media (id, file_path, file_name, file_size, media_type) "
        "SELECT i, '/new/' || i || '.jpg', i || '.jpg', 100, 'photo' FROM n",
        first_new, next_id - 1));
    cpu_before = thread_cpu_seconds();
    start = std::chrono::steady_clock::now();
    for (int64_t first = first_new; first < next_id; first += 25) {
      db::Transaction tx(*conn);
      for (int64_t id = first; id < first + 25 && id < next_id; ++id) {
        db::set_remote_id(*conn, RecordKind::media, id, id);
      }
      tx.commit();
    }
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = thread_cpu_seconds() - cpu_before;
    std::printf("  pairing (set_remote_id, 25 per transaction): %.1f us CPU, %.1f us wall per item (%lld items)\n",
                cpu * 1e6 / static_cast<double>(pairings), wall * 1e6 / static_cast<double>(pairings),
                static_cast<long long>(pairings));
    if (db::count_unsynced_media(*conn) != 0) return 1;

    // The reset of the force re-sync empties the map: every item becomes unpaired at once.
    start = std::chrono::steady_clock::now();
    {
      auto write = database->lock_write();
      db::Transaction tx(*write);
      db::reset_sync_tables(*write);
      tx.commit();
    }
    const double reset = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    const int64_t all_unsynced = db::count_unsynced_media(*conn);
    const double count_all = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  reset of the id map: %.2f s; then the count of %lld unsynced: %.1f ms\n", reset,
                static_cast<long long>(all_unsynced), count_all * 1000);
    database->lock_write()->execute_batch(
        "INSERT INTO sync_id_map (entity_type, local_id, remote_id) SELECT 'media', id, id FROM media");
  }
  return 0;
}
