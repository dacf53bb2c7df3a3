// The sync commands: start and stop the sync task and report its status.
#include <cstdlib>

#include "commands/commands.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"
#include "sync/config.h"
#include "sync/pull_jobs.h"
#include "sync/task.h"

namespace velvio::commands {
namespace {

void store_sync_enabled(Invocation& inv, const char* value) {
  auto conn = inv.db().lock_write();
  sync::sync_db_work([&] { db::set_setting(*conn, db::setting::kSyncEnabled, value); });
}

// The loop's waits; the browser test of two PCs shortens all of them through VELVIO_SYNC_CYCLE_MS.
sync::SyncWaits loop_waits() {
  sync::SyncWaits waits;
  const char* text = std::getenv("VELVIO_SYNC_CYCLE_MS");
  if (auto ms = text ? sync::parse_decimal(text) : std::nullopt; ms && *ms > 0) {
    waits.pull_in_progress = waits.idle = waits.cycle = std::chrono::milliseconds(*ms);
  }
  return waits;
}

Json start_sync(Invocation& inv) {
  store_sync_enabled(inv, "true");
  if (sync::start_sync_task(inv.state(), loop_waits())) {
    log::info(log::target::kCommands, "Sync started");
  }
  return nullptr;
}

Json stop_sync(Invocation& inv) {
  sync::stop_sync_task(*inv.state().sync_state);
  sync::stop_pull_jobs(*inv.state().sync_state);
  store_sync_enabled(inv, "false");
  log::info(log::target::kCommands, "Sync stopped");
  return nullptr;
}

Json get_sync_status(Invocation& inv) {
  auto conn = inv.db().lock_read();
  return sync::sync_status(*conn, *inv.state().sync_state);
}

}  // namespace

void register_sync_commands(CommandRegistry& registry) {
  // Off the command loop, after a reset or a re-pull that arrived before it (see sync_root.cpp).
  registry.add_long("start_sync", start_sync, fixed_resource("sync")).args({});
  registry.add("stop_sync", stop_sync).args({});
  registry.add("get_sync_status", get_sync_status).args({});
}

}  // namespace velvio::commands
