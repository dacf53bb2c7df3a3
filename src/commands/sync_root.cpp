// The sync commands around the shared root and the reset of sync: choosing and reading the shared
// root, the synced counts, pinning the shared cache folder, forgetting what the server knows and
// pulling the whole library again. The work that outlives a command runs on the job runner
// (sync/pull_jobs.h).
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/commands.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/queries.h"
#include "db/settings.h"
#include "db/sources.h"
#include "db/sqlite.h"
#include "db/sync_reset.h"
#include "platform/cloud_pin.h"
#include "services/thumbnails/cache_relocation.h"
#include "sync/client.h"
#include "sync/config.h"
#include "sync/pull.h"
#include "sync/protocol.h"
#include "sync/pull_jobs.h"
#include "sync/task.h"
#include "platform/system.h"
#include "platform/file_io.h"

namespace velvio::commands {
namespace {

constexpr const char* kTarget = log::target::kCommands;

void disable_sync(db::Connection& conn) {
  sync::sync_db_work([&] { db::set_setting(conn, db::setting::kSyncEnabled, "false"); });
}

// The stored shared root; an absent or empty setting is no root.
std::optional<std::string> stored_shared_root(db::Connection& conn) {
  auto root = sync::sync_db_work([&] { return db::get_setting(conn, db::setting::kSyncSharedRoot); });
  if (root && root->empty()) root.reset();
  return root;
}

// A sync request is cut off after kRequestTimeout; a cycle then ends at its next stop test.
constexpr auto kCycleEndLimit = sync::kRequestTimeout + std::chrono::seconds(10);

// A reset and a re-pull clear what sync cycles and pull jobs write. Sync is switched off, every
// pull job is told to stop, and the cycle and the jobs under way are waited for first (without the
// write lock, which they may need to finish), so that nothing they were still writing, rows,
// pairings or the feed position, lands on the cleared tables.
void stop_sync_before_clearing(Invocation& inv) {
  SyncState& state = *inv.state().sync_state;
  sync::stop_sync_task(state);
  sync::stop_pull_jobs(state);
  disable_sync(*inv.db().lock_write());
  if (!sync::wait_for_sync_task_end(state, kCycleEndLimit) || !sync::wait_for_pull_jobs_end(state, kCycleEndLimit)) {
    throw CommandError("Sync is still finishing a request; nothing was cleared. Try again in a moment.");
  }
}

Json reset_sync_state(Invocation& inv) {
  stop_sync_before_clearing(inv);
  auto conn = inv.db().lock_write();
  sync::sync_db_work([&] {
    db::Transaction tx(*conn);
    db::reset_sync_tables(*conn);
    tx.commit();
  });
  log::info(kTarget, "Sync state reset — ready for fresh push");
  return nullptr;
}

// A re-pull refills the library from the server: the server must be configured and answer (its
// counts) before anything is cleared, or nothing is.
void check_server_answers(Invocation& inv) {
  std::optional<sync::SyncConfig> config;
  {
    auto conn = inv.db().lock_read();
    config = sync::load_sync_config(*conn);
  }
  if (!config) throw CommandError("Sync is not configured: no sync server to pull the library from; nothing was cleared.");
  try {
    sync::fetch_sync_counts(sync::create_sync_client(config->server_url, config->device_uuid));
  } catch (const sync::SyncError& e) {
    throw CommandError(fmt::format("The sync server cannot give the library ({}); nothing was cleared.", e.what()));
  }
}

Json force_repull(Invocation& inv) {
  check_server_answers(inv);
  stop_sync_before_clearing(inv);
  auto conn = inv.db().lock_write();
  auto root = stored_shared_root(*conn);
  if (!root) throw CommandError("No shared root configured");
  // The library and the sync bookkeeping go together or not at all: a wipe that stopped half-way
  // would leave items without their tags or server ids.
  sync::sync_db_work([&] { db::clear_library_for_repull(*conn); });
  log::info(kTarget, "Force re-pull: cleared all media/tags/albums, triggering fresh pull from WordPress");
  sync::start_force_repull(inv.state(), *root);
  return nullptr;
}

// The folder must be there already: a root offered by the server or typed by hand is never made
// on this PC, and a relative path would depend on where the program was started.
void check_shared_root_folder(const std::string& path) {
  const auto metadata = path.empty() || path.front() != '/' ? std::nullopt : platform::file_metadata(path);
  if (!metadata || !S_ISDIR(metadata->st_mode)) {
    throw CommandError(fmt::format("Shared root folder does not exist: {}", path));
  }
}

Json set_shared_root(Invocation& inv) {
  const auto path = inv.arg<std::string>("path");
  check_shared_root_folder(path);
  const AppState& app = inv.state();
  auto conn = inv.db().lock_write();
  // The thumbnails already made follow the root: those that move are not made until they are in
  // their new place, from the moment the root is stored. (Immediate: the reads come first, and a
  // job writing meanwhile on its own connection would make a deferred one fail at its first write.)
  const auto relocation = sync::sync_db_work([&] {
    db::Transaction tx(*conn, "BEGIN IMMEDIATE");
    auto moves = services::begin_cache_relocation(*conn, stored_shared_root(*conn), path);
    db::set_setting(*conn, db::setting::kSyncSharedRoot, path);
    tx.commit();
    return moves;
  });
  services::start_cache_relocation(relocation, app);

  std::optional<sync::SyncConfig> config;
  try {
    config = sync::load_sync_config(*conn);
  } catch (const sync::SyncError&) {
    config.reset();
  }
  if (config) sync::start_shared_root_push(app, config->server_url, config->device_uuid, path);

  const int64_t local_media = sync::sync_db_work([&] { return db::count_local_media(*conn); });
  std::optional<std::string> enabled;
  try {
    enabled = db::get_setting(*conn, db::setting::kSyncEnabled);
  } catch (const db::DbError&) {
    enabled.reset();
  }
  if (enabled == "true" && local_media == 0) {
    try {
      db::set_setting(*conn, db::setting::kSyncInitialPushDone, "true");
    } catch (const db::DbError&) {
      let_go("the pull starts anyway; the next sync start checks for unsynced items again");
    }
    log::info(kTarget, "New PC detected (0 local media + sync enabled), triggering initial pull");
    sync::start_new_device_pull(app, path);
    return nullptr;
  }

  if (sync::sync_db_work([&] { return db::get_source_by_path(*conn, path); })) return nullptr;
  log::info(kTarget, "Auto-adding shared root as source folder: {}", path);
  const int64_t source_id = sync::shared_root_source_id(*conn, path);
  sync::start_shared_root_scan(app, path, source_id);
  return nullptr;
}

Json get_shared_root(Invocation& inv) {
  auto conn = inv.db().lock_read();
  auto root = sync::sync_db_work([&] { return db::get_setting(*conn, db::setting::kSyncSharedRoot); });
  return root ? Json(*root) : Json(nullptr);
}

Json get_sync_stats(Invocation& inv) {
  auto conn = inv.db().lock_read();
  return sync::sync_db_work([&] { return db::count_sync_stats(*conn); });
}

Json pin_shared_folder(Invocation& inv) {
  std::optional<std::string> root;
  {
    auto conn = inv.db().lock_read();
    root = stored_shared_root(*conn);
  }
  if (!root) throw CommandError("No shared root configured");
  // The pin may walk the whole cache tree; no catalogue lock is held meanwhile.
  const std::string folder = (std::filesystem::path(*root) / ".velvio").string();
  std::error_code ec;
  platform::os().create_directories(folder, ec);
  if (auto failure = platform::pin_folder_tree(folder)) {
    log::warn(log::target::kThumbnail, "Failed to run attrib for pin: {}", *failure);
  } else {
    log::info(log::target::kThumbnail, "Pinned .velvio folder: {}", folder);
  }
  return nullptr;
}

}  // namespace

void register_sync_root_commands(CommandRegistry& registry) {
  // A reset and a re-pull wait for the sync cycle under way, off the command loop; a start of sync
  // sent meanwhile runs after them.
  registry.add_long("reset_sync_state", reset_sync_state, fixed_resource("sync")).args({});
  registry.add_long("force_repull", force_repull, fixed_resource("sync")).args({});
  registry.add("set_shared_root", set_shared_root).args({"path"});
  registry.add("get_shared_root", get_shared_root).args({});
  registry.add("get_sync_stats", get_sync_stats).args({});
  registry.add("pin_shared_folder", pin_shared_folder).args({});
}

}  // namespace velvio::commands
