#pragma once
// A catalogue and the stand-in sync server, with this PC's client ("uuid-this"), another PC's
// client that fills the server ("uuid-other"), the running flag and a configuration whose shared
// root is the folder "Shared" of the test's own folder.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/app_fixture.h"
#include "support/sync_stand_in.h"
#include "sync/client.h"
#include "sync/config.h"
#include "sync/poll.h"
#include "sync/protocol.h"

namespace velvio::test {

// The poll phase of a sync cycle on `conn`, as the sync loop runs it: the feed from the
// configuration's position on is read with `client` and applied.
inline sync::PollOutcome poll_feed(AppFixture& app, const sync::SyncConfig& config, const sync::SyncClient& client,
                                   db::Connection& conn) {
  app.state.sync_state->running->store(true);  // as start_sync leaves it
  const std::optional<std::filesystem::path> no_ffmpeg;
  sync::CycleContext ctx{app.events, app.state.db, *app.state.sync_state, config, client, *app.state.jobs, no_ffmpeg};
  return sync::poll_and_apply(ctx, conn);
}

struct SyncServerFixture : AppFixture {
  SyncStandIn server;
  sync::SyncClient seeder = sync::create_sync_client(server.url(), "uuid-other");
  sync::SyncClient client = sync::create_sync_client(server.url(), "uuid-this");
  std::atomic<bool> running{true};
  sync::SyncConfig config;

  SyncServerFixture() {
    std::filesystem::create_directories(dir / "Shared");
    config.shared_root = (dir / "Shared").string();
  }

  // From now on the server answers every full-state request with its page 1 as it stands now,
  // claiming `total` records and more pages to come; with `later_empty` the pages after the first
  // hold no record, and with `later_last` they say none follows.
  void repeat_first_page(int64_t total, bool later_empty = false, bool later_last = false) {
    Json page = Json::parse(client.send("GET", "/sync/full-state?page=1").body);
    page["total_media"] = total;
    page["has_more"] = true;
    Json later = page;
    if (later_empty) later["media"] = Json::array();
    if (later_last) later["has_more"] = false;
    server.fault({{"route", "GET /sync/full-state"}, {"status", 200}, {"body", page.dump()}, {"count", 1}});
    server.fault({{"route", "GET /sync/full-state"}, {"status", 200}, {"body", later.dump()}, {"count", 100}});
  }

  // Uploads media records as the other PC; their server ids in order.
  std::vector<int64_t> seed(const std::vector<sync::MediaUploadItem>& items) {
    std::vector<int64_t> ids;
    for (auto id : sync::server_ids_of_batch(sync::push_media_batch(seeder, items), items.size())) {
      ids.push_back(id.value());
    }
    return ids;
  }
};

}  // namespace velvio::test
