// One idle cycle of the sync loop against the stand-in sync server on loopback: a catalogue of N
// media all known to the server, nothing queued, nothing new on the server. Reports the requests
// one cycle makes and its CPU time on the loop's thread (the server's work is not counted).
//
//   build/sync_loop_bench [--media=N] [--cycles=N]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "db/database.h"
#include "db/settings.h"
#include "services/sync_state.h"
#include "support/sync_stand_in.h"
#include "support/temp_dir.h"
#include "sync/loop.h"

using namespace velvio;
using velvio::bench::thread_cpu_seconds;

int main(int argc, char** argv) {
  std::string media_text = "100000", cycles_text = "50";
  for (int i = 1; i < argc; ++i) {
    bench::take_flag(argv[i], "--media=", media_text) || bench::take_flag(argv[i], "--cycles=", cycles_text);
  }
  const int64_t media = std::stoll(media_text);
  const int cycles = std::stoi(cycles_text);
  bench::quiet_logging();

  test::SyncStandIn server;
  test::TempDir dir;
  std::shared_ptr<db::Database> database = db::init_database_at(dir / "velvio.db");
  {
    auto conn = database->lock_write();
    // Every item paired with a server id: the incremental push finds nothing to send.
    conn->execute_batch(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO media (id, file_path, file_name, file_size, media_type) "
        "SELECT i, '/library/' || i || '.jpg', i || '.jpg', 100, 'photo' FROM n; "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO sync_id_map (entity_type, local_id, remote_id) SELECT 'media', i, i FROM n;",
        media));
    for (auto [key, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"sync_server_url", server.url()},
             {"device_uuid", "uuid-bench"},
             {"device_remote_id", std::to_string(server.register_device("uuid-bench"))},
             {"sync_enabled", "true"},
             {"sync_initial_push_done", "true"},
             {"sync_shared_root", (dir / "Shared").string()},
             {"sync_last_change_id", "1"}}) {
      db::set_setting(*conn, key, value);
    }
  }
  auto events = std::make_shared<bench::CountingSink>();
  const std::chrono::milliseconds no_wait{0};
  AppState state;
  state.db = database;
  state.events = events;
  state.sync_state = std::make_shared<SyncState>();
  state.sync_state->running->store(true);  // as start_sync leaves it
  sync::SyncLoop loop(state, *state.jobs, sync::SyncWaits{no_wait, no_wait, no_wait});
  loop.run_cycle();  // the task's first cycle adds its one count check

  const size_t requests_before = server.log().size();
  const double cpu_before = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i) loop.run_cycle();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = thread_cpu_seconds() - cpu_before;
  const size_t requests = server.log().size() - requests_before;
  std::printf("idle cycle, %lld media: %.2f requests, %.2f ms CPU, %.2f ms wall (mean of %d cycles)\n",
              static_cast<long long>(media), static_cast<double>(requests) / cycles, cpu * 1000 / cycles,
              wall * 1000 / cycles, cycles);
  return 0;
}
