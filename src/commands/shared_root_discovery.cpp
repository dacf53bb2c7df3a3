// What the sync settings and the layout ask about sync beside its status: the shared root that the
// server remembers (registered by another PC of the library) and the configured server address
// for the status line.
#include <fmt/format.h>

#include "commands/commands.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"
#include "sync/client.h"
#include "sync/config.h"
#include "sync/protocol.h"

namespace velvio::commands {
namespace {

// Asynchronous: the read lock is held only while the configuration loads, never across the
// request. A failed request is only logged; the page then sees no remote root.
Json get_remote_shared_root(Invocation& inv) {
  std::optional<sync::SyncConfig> config;
  {
    auto conn = inv.db().lock_read();
    try {
      config = sync::load_sync_config(*conn);
    } catch (const sync::SyncError& e) {
      throw CommandError(fmt::format("Config error: {}", e.what()));
    }
  }
  if (!config) return nullptr;
  try {
    auto client = sync::create_sync_client(config->server_url, config->device_uuid);
    auto page = sync::fetch_full_state(client, 1);
    return page.shared_root ? Json(*page.shared_root) : Json(nullptr);
  } catch (const sync::SyncError& e) {
    log::warn(log::target::kCommands, "Failed to get remote shared root: {}", e.what());
    return nullptr;
  }
}

// The configured server address (setting `sync_server_url`), or null.
Json get_sync_server_url(Invocation& inv) {
  auto conn = inv.db().lock_read();
  auto url = sync::sync_db_work([&] { return db::get_setting(*conn, db::setting::kSyncServerUrl); });
  return url ? Json(*url) : Json(nullptr);
}

}  // namespace

void register_shared_root_discovery_commands(CommandRegistry& registry) {
  registry.add("get_remote_shared_root", get_remote_shared_root, /*async=*/true).args({});
  registry.add("get_sync_server_url", get_sync_server_url).args({});
}

}  // namespace velvio::commands
