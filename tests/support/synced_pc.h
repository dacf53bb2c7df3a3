#pragma once
// One PC that has synced with the stand-in sync server: `media` catalogued items paired with the
// server's records (uploaded by another PC, "uuid-other"), this PC configured as "uuid-this" with
// its first push done and the server's feed position, sync on, and a SyncLoop whose cycles the test
// runs by hand (waits of a millisecond).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/settings.h"
#include "services/jobs/job_runner.h"
#include "support/organisation_catalogue.h"
#include "support/sync_stand_in.h"
#include "sync/client.h"
#include "sync/loop.h"
#include "sync/protocol.h"

namespace velvio::test {

struct SyncedPC : OrganisationCatalogue {
  SyncStandIn server;
  sync::SyncClient other = sync::create_sync_client(server.url(), "uuid-other");
  sync::SyncClient client = sync::create_sync_client(server.url(), "uuid-this");
  int64_t this_device = server.register_device("uuid-this");
  int64_t other_device = server.register_device("uuid-other");
  std::vector<int64_t> remote;  // the server id of local item i + 1
  sync::SyncLoop loop{state, *state.jobs,
                      sync::SyncWaits{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                      std::chrono::milliseconds(1)}};

  explicit SyncedPC(int media = 2) : OrganisationCatalogue(media, true) {
    std::vector<sync::MediaUploadItem> items;
    for (int i = 1; i <= media; ++i) {
      sync::MediaUploadItem item;
      item.relative_path = item.file_name = std::to_string(i) + ".jpg";
      item.file_size = 100;
      item.media_type = "photo";
      items.push_back(item);
    }
    if (media) {
      for (auto id : sync::server_ids_of_batch(sync::push_media_batch(other, items), items.size())) {
        remote.push_back(id.value());
      }
    }
    for (int i = 0; i < media; ++i) map_to_server(i + 1, remote[i]);
    std::filesystem::create_directories(dir / "Shared");
    set(db::setting::kSyncServerUrl, server.url());
    set(db::setting::kDeviceUuid, "uuid-this");
    set(db::setting::kDeviceRemoteId, std::to_string(this_device));
    set(db::setting::kSyncInitialPushDone, "true");
    set(db::setting::kSyncSharedRoot, (dir / "Shared").string());
    set(db::setting::kSyncLastChangeId, std::to_string(sync::fetch_sync_counts(other).latest_change_id));
    state.sync_state->running->store(true);  // as start_sync leaves it
  }

  void set(const std::string& key, const std::string& value) { db::set_setting(*state.db->lock_write(), key, value); }
  std::optional<std::string> setting(const std::string& key) { return db::get_setting(*state.db->lock_read(), key); }
  std::chrono::milliseconds cycle() { return loop.run_cycle(); }
  Json server_rows(const std::string& table) { return server.state()[table]; }
  // The server's record of local item `local_id`, or null.
  Json server_media(int local_id) {
    for (const Json& m : server_rows("media")) {
      if (m["id"] == remote[local_id - 1]) return m;
    }
    return nullptr;
  }
  std::optional<std::string> last_error() {
    std::lock_guard lock(state.sync_state->last_error->mutex);
    return state.sync_state->last_error->text;
  }
};

}  // namespace velvio::test
