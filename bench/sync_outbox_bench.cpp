// Local changes queued in a burst reaching the sync server: the sync task runs with its real
// 15-second wait against the stand-in sync server on loopback; once its first cycle is over, N
// favourites are set in one bulk change (N rows queued), and the benchmark reports the time until
// the server holds every one of them (up to one 15-second wait of it is the task waiting for its
// next cycle). Exits non-zero above 60 s.
//
//   build/sync_outbox_bench [--changes=N]
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "db/database.h"
#include "db/settings.h"
#include "services/favorites.h"
#include "services/sync_state.h"
#include "support/sync_stand_in.h"
#include "support/temp_dir.h"
#include "sync/client.h"
#include "sync/protocol.h"
#include "sync/task.h"

using namespace velvio;
using namespace std::chrono_literals;

namespace {

// Requests from this PC whose route ends with `end`, from the server's log.
size_t requests_ending(test::SyncStandIn& server, const std::string& end) {
  size_t n = 0;
  for (const Json& r : server.log()) {
    const std::string route = r["route"];
    if (r["uuid"] == "uuid-bench" && route.ends_with(end)) ++n;
  }
  return n;
}

size_t favourites_on_server(test::SyncStandIn& server) {
  const Json state = server.state();
  size_t n = 0;
  for (const Json& m : state["media"]) n += m["is_favorite"] == 1;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string changes_text = "1000";
  for (int i = 1; i < argc; ++i) bench::take_flag(argv[i], "--changes=", changes_text);
  const int64_t changes = std::stoll(changes_text);
  bench::quiet_logging();

  test::SyncStandIn server;
  test::TempDir dir;
  std::shared_ptr<db::Database> database = db::init_database_at(dir / "velvio.db");
  // The library, uploaded by another PC, and paired here.
  const sync::SyncClient other = sync::create_sync_client(server.url(), "uuid-other");
  std::vector<int64_t> remote;
  for (int64_t first = 1; first <= changes; first += 250) {
    std::vector<sync::MediaUploadItem> items;
    for (int64_t i = first; i < std::min(first + 250, changes + 1); ++i) {
      sync::MediaUploadItem item;
      item.relative_path = std::to_string(i) + ".jpg";
      item.file_name = item.relative_path;
      item.file_size = 100;
      item.media_type = "photo";
      items.push_back(item);
    }
    for (auto id : sync::server_ids_of_batch(sync::push_media_batch(other, items), items.size())) remote.push_back(*id);
  }
  {
    auto conn = database->lock_write();
    db::Transaction transaction(*conn);
    for (int64_t i = 1; i <= changes; ++i) {
      conn->prepare("INSERT INTO media (id, file_path, file_name, file_size, media_type) VALUES (?1, ?2, ?3, 100, 'photo')")
          .bind_all(i, "/library/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg")
          .execute();
      db::set_remote_id(*conn, RecordKind::media, i, remote[i - 1]);
    }
    for (auto [key, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"sync_server_url", server.url()},
             {"device_uuid", "uuid-bench"},
             {"device_remote_id", std::to_string(server.register_device("uuid-bench"))},
             {"sync_enabled", "true"},
             {"sync_initial_push_done", "true"},
             {"sync_shared_root", (dir / "Shared").string()},
             {"sync_last_change_id", std::to_string(sync::fetch_sync_counts(other).latest_change_id)}}) {
      db::set_setting(*conn, key, value);
    }
    transaction.commit();
  }

  auto events = std::make_shared<bench::CountingSink>();
  AppState state;
  state.db = database;
  state.events = events;
  state.sync_state = std::make_shared<SyncState>();
  sync::start_sync_task(state);  // the real waits
  // The first cycle ends with its change poll; the task then waits 15 s.
  while (requests_ending(server, "/changes") == 0) std::this_thread::sleep_for(50ms);

  std::vector<int64_t> ids(static_cast<size_t>(changes));
  std::iota(ids.begin(), ids.end(), 1);
  services::set_bulk_favorite(*database->lock_write(), *events, ids, true);
  const auto start = std::chrono::steady_clock::now();
  while (favourites_on_server(server) < static_cast<size_t>(changes)) {
    if (std::chrono::steady_clock::now() - start > 30min) {
      std::printf("gave up after 30 minutes\n");
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%lld queued changes reached the server in %.1f s (15 s wait between cycles)\n",
              static_cast<long long>(changes), seconds);
  sync::stop_sync_task(*state.sync_state);
  sync::wait_for_sync_task_end(*state.sync_state, 30s);
  return seconds < 60 ? 0 : 1;
}
