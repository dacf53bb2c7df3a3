// The count checks and the change poll; see poll.h.
#include "sync/poll.h"

#include <algorithm>
#include <thread>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "sync/apply_changes.h"
#include "sync/events.h"
#include "sync/protocol.h"
#include "sync/pull.h"
#include "sync/thumbnail_regen.h"

namespace velvio::sync {
namespace {

// The server media this PC knows: its media pairs, deleted media included, and the server records
// it refused; a catalogue failure counts as none.
int64_t local_media_pairs(const db::Database& database) {
  try {
    auto conn = database.open_job_connection();
    return db::count_known_remote_media(*conn);
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t stored_position(const db::Database& database) {
  try {
    auto conn = database.open_job_connection();
    return stored_last_change_id(*conn);
  } catch (const std::exception&) {
    return 0;
  }
}

void store_position(const db::Database& database, int64_t change_id) {
  try {
    auto conn = database.open_job_connection();
    store_last_change_id(*conn, change_id);
  } catch (const std::exception&) {
    // the next cycle asks again
  }
}

// Runs the initial pull; the position it stored, or the error text.
std::optional<int64_t> pull_library(CycleContext& ctx, std::string& error) {
  try {
    pull_full_state(*ctx.events, ctx.client, ctx.config, *ctx.state.running, *ctx.database);
    return stored_position(*ctx.database);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

bool is_own(const SyncChange& change, const SyncConfig& config) {
  return change.device_id && *change.device_id == config.device_remote_id;
}

// Whether `later`, a change of this PC, leaves on the server what `earlier` would write here: the
// same link added or removed again, a delete of the entity, or an update of every field `earlier`
// changes.
bool replaces(const SyncChange& later, const SyncChange& earlier) {
  if (later.entity_type != earlier.entity_type || later.entity_id != earlier.entity_id) return false;
  if (earlier.entity_type == "media_tag" || earlier.entity_type == "album_media") {
    return later.changed_fields && earlier.changed_fields && *later.changed_fields == *earlier.changed_fields;
  }
  if (later.action == "delete") return earlier.action != "create";
  if (later.action != "update" || earlier.action != "update") return false;
  if (!later.changed_fields || !earlier.changed_fields || !later.changed_fields->is_object() ||
      !earlier.changed_fields->is_object() || earlier.changed_fields->empty()) {
    return false;
  }
  for (const auto& [key, value] : earlier.changed_fields->items()) {
    if (!later.changed_fields->contains(key)) return false;
  }
  return true;
}

// This PC sends its queued changes before it polls, so a change of another PC that this PC has
// since overwritten on the server is followed in the feed by this PC's own change. Applying the
// older one here would leave this PC with a value that the server and the others no longer hold.
bool replaced_by_own_change(const std::vector<SyncChange>& changes, size_t index, const SyncConfig& config) {
  for (size_t later = index + 1; later < changes.size(); ++later) {
    if (is_own(changes[later], config) && replaces(changes[later], changes[index])) return true;
  }
  return false;
}

}  // namespace

CountStep count_based_catch_up(CycleContext& ctx) {
  SyncCounts counts;
  try {
    counts = fetch_sync_counts(ctx.client);
  } catch (const SyncError& e) {
    log::warn(log::target::kSync, "Count check failed: {}", e.what());
    return CountStep::end_cycle_and_wait;
  }
  const int64_t local = local_media_pairs(*ctx.database);
  if (local >= counts.total_media) {
    log::info(log::target::kSync, "Counts match (WP={}, local={}) — bootstrapping last_change_id={}",
              counts.total_media, local, counts.latest_change_id);
    store_position(*ctx.database, counts.latest_change_id);
    return counts.latest_change_id == 0 ? CountStep::go_on : CountStep::end_cycle;
  }
  log::info(log::target::kSync, "Count-based catch-up: WP has {}, local has {} — pulling missing", counts.total_media,
            local);
  std::string error;
  if (auto position = pull_library(ctx, error)) {
    log::info(log::target::kSync, "Initial pull completed, new last_change_id={}", *position);
    return *position == 0 ? CountStep::go_on : CountStep::end_cycle;
  }
  log::warn(log::target::kSync, "Initial pull failed: {}", error);
  return CountStep::end_cycle_and_wait;
}

CountStep finish_unfinished_pull(CycleContext& ctx) {
  log::info(log::target::kSync, "Sync: a pull did not finish, pulling again");
  std::string error;
  if (auto position = pull_library(ctx, error)) {
    log::info(log::target::kSync, "Unfinished pull completed, last_change_id={}", *position);
    return *position == 0 ? CountStep::go_on : CountStep::end_cycle;
  }
  log::warn(log::target::kSync, "Unfinished pull failed: {}", error);
  return CountStep::end_cycle_and_wait;
}

bool safety_net_check(CycleContext& ctx) {
  SyncCounts counts;
  try {
    counts = fetch_sync_counts(ctx.client);
  } catch (const SyncError&) {
    return false;
  }
  const int64_t local = local_media_pairs(*ctx.database);
  if (local >= counts.total_media) return false;
  log::info(log::target::kSync, "Count mismatch: WP has {}, local has {} — pulling missing", counts.total_media, local);
  std::string error;
  if (auto position = pull_library(ctx, error)) {
    log::info(log::target::kSync, "Safety-net pull completed, new last_change_id={}", *position);
    return true;
  }
  log::warn(log::target::kSync, "Safety-net pull failed: {}", error);
  return false;
}

PollOutcome poll_and_apply(CycleContext& ctx, db::Connection& conn) {
  PollOutcome out;
  out.position = ctx.config.last_change_id;
  EventSink& events = *ctx.events;
  bool any_applied = false;
  bool progress_started = false;
  RegenerationList regeneration;

  while (ctx.state.running->load()) {
    SyncPollResult reply;
    try {
      reply = poll_changes(ctx.client, out.position, kPollLimit);
    } catch (const SyncError& e) {
      ctx.state.connected->store(false);
      ctx.state.last_error->set(e.what());
      log::warn(log::target::kSync, "Sync: poll failed: {}", e.what());
      emit_sync_error(events, e.what());
      out.failed = true;
      out.server_unavailable = e.server_unavailable();
      break;
    }
    ctx.state.connected->store(true);
    ctx.state.last_error->set(std::nullopt);
    if (reply.changes.empty()) break;
    log::info(log::target::kSync, "Sync: received {} changes (has_more={})", reply.changes.size(), reply.has_more);

    int64_t reached = out.position;
    for (size_t i = 0; i < reply.changes.size(); ++i) {
      const SyncChange& change = reply.changes[i];
      if (is_own(change, ctx.config)) {
        // this PC's own change: only its id moves the position
      } else if (replaced_by_own_change(reply.changes, i, ctx.config)) {
        log::debug(log::target::kSync, "Sync: change {} passed over: a later change of this PC replaces it", change.id);
      } else {
        if (!progress_started) {
          progress_started = true;
          emit_sync_progress(events, {"applying_changes", 0, 0, "Syncing changes..."});
        }
        try {
          apply_remote_change(conn, change, ctx.config, regeneration);
          any_applied = true;
        } catch (const std::exception& e) {
          log::error(log::target::kSync, "Sync: failed to apply change {}: {}", change.id, e.what());
          out.stuck_change = change.id;
          out.stuck_error = e.what();
          break;
        }
        ++out.handled;
        const size_t p = i + 1;
        if (out.handled >= 4 && p % 10 == 0) {
          emit_sync_progress(events, {"applying_changes", out.handled, 0,
                                      fmt::format("Syncing: {} changes applied{}", out.handled,
                                                  reply.has_more ? "..." : "")});
        }
      }
      reached = std::max(reached, change.id);
    }
    if (reached > out.position) {
      out.position = reached;
      try {
        store_last_change_id(conn, reached);
      } catch (const std::exception&) {
        // written again after the next reply that moves it
      }
    }
    if (out.stuck_change || !reply.has_more) break;
  }

  if (any_applied) emit_sync_update(events, Json{{"changes_applied", out.handled}});
  if (!regeneration.empty()) {
    log::info(log::target::kSync, "Batching {} thumbnail regeneration(s) in background thread", regeneration.size());
    std::optional<std::string> shared_root;
    try {
      shared_root = db::get_setting(conn, "sync_shared_root");
    } catch (const std::exception&) {
    }
    const auto total = static_cast<int64_t>(regeneration.size());
    std::thread([events = ctx.events, database = ctx.database, list = std::move(regeneration), shared_root, total] {
      regenerate_synced_thumbnails(*events, list, shared_root, total, *database);
    }).detach();
  }
  if (progress_started && !out.failed) {
    emit_sync_progress(events, {"applying_changes_complete", out.handled, out.handled,
                                fmt::format("Synced {} changes", out.handled)});
  }
  return out;
}

}  // namespace velvio::sync
