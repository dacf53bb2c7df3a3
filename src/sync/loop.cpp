// The sync loop; see loop.h.
#include "sync/loop.h"

#include <algorithm>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"
#include "sync/client.h"
#include "sync/config.h"
#include "sync/events.h"
#include "sync/media_push.h"
#include "sync/outbox.h"
#include "sync/poll.h"
#include "sync/pull.h"

namespace velvio::sync {
namespace {

using std::chrono::milliseconds;

}  // namespace

SyncLoop::SyncLoop(const AppState& app, services::JobRunner& runner, SyncWaits waits)
    : state_(*app.sync_state),
      events_(app.events),
      database_(app.db),
      ffmpeg_bin_dir_(app.ffmpeg_bin_dir),
      runner_(runner),
      waits_(waits) {}

milliseconds SyncLoop::run_cycle() {
  try {
    return cycle_body();
  } catch (const std::exception& e) {
    log::error(log::target::kSync, "Sync: cycle failed: {}", e.what());
    conn_.reset();  // the next cycle starts on a fresh connection
    return waits_.idle;
  }
}

milliseconds SyncLoop::cycle_body() {
  if (initial_pull_in_progress(state_)) {
    log::debug(log::target::kSync, "Sync loop: initial pull in progress, waiting...");
    return waits_.pull_in_progress;
  }
  // The loop's catalogue connection stays open from one cycle to the next: opening one reads the
  // catalogue's schema afresh, which was most of an idle cycle's work on a large library.
  if (!conn_) {
    try {
      conn_ = database_->open_job_connection();
    } catch (const std::exception& e) {
      log::error(log::target::kSync, "Sync: failed to open db: {}", e.what());
      return waits_.idle;
    }
  }
  db::Connection& conn = *conn_;
  std::optional<SyncConfig> config;
  try {
    config = load_sync_config(conn);
  } catch (const std::exception& e) {
    log::error(log::target::kSync, "Sync: config error: {}", e.what());
    conn_.reset();  // a catalogue that failed to answer is opened afresh
    return waits_.idle;
  }
  if (!config) {
    log::warn(log::target::kSync, "Sync: not configured (the server address or the device identity is missing)");
    state_.last_error->set(kNotConfiguredText);
    return waits_.idle;
  }
  if (!config->sync_enabled) {
    log::debug(log::target::kSync, "Sync: disabled in settings, waiting...");
    return waits_.idle;
  }
  std::optional<SyncClient> client;
  try {
    client.emplace(create_sync_client(config->server_url, config->device_uuid));
  } catch (const SyncError& e) {
    log::error(log::target::kSync, "Sync: config error: {}", e.what());
    state_.last_error->set(e.what());
    return waits_.idle;
  }
  CycleContext ctx{events_, database_, state_, *config, *client, runner_, ffmpeg_bin_dir_};

  // Push step: the whole library once. After that, a batch of new media goes up at the end of each
  // cycle, once the poll has paired the files that another PC uploaded first (the cloud client
  // brings the same file to every PC): uploading this PC's row of such a file would write its scan
  // over the record that the other PCs have been changing since.
  const bool incremental = initial_push_done(conn);
  if (!incremental) {
    if (auto wait = initial_push(*config, *client)) return *wait;
    // The push stored the feed position it read the server's library at. The count step and the
    // poll go on from there: what other PCs changed while the push ran lies after it, and a newer
    // position would pass over changes never read.
    config->last_change_id = stored_last_change_id(conn);
  }
  // New files go up only after a poll that read the feed to its end has paired those another PC
  // uploaded first.
  const PollStep step = count_poll_and_send(ctx, conn);
  if (incremental && step.feed_read) push_new_media(*events_, *client, *config, conn);
  return step.wait;
}

std::optional<milliseconds> SyncLoop::initial_push(const SyncConfig& config, const SyncClient& client) {
  try {
    push_initial_state(*events_, config, client, *state_.running, *database_);
    log::info(log::target::kSync, "Sync: initial push completed");
    state_.connected->store(true);
    state_.last_error->set(std::nullopt);
    return std::nullopt;
  } catch (const SyncError& e) {
    log::warn(log::target::kSync, "Sync: initial push failed, will retry next loop: {}", e.what());
    // The push is the first request a PC new to the server makes: its failure is the one the
    // user must see (a server that was never reached), and an unreachable server is not asked
    // again before the wait has grown. The rest of the cycle waits for the push: a pull or the
    // feed position taken meanwhile would mark the library as pushed with part of it unsent.
    if (state_.running->load()) {
      state_.connected->store(false);
      state_.last_error->set(user_text(e));
      emit_sync_error(*events_, user_text(e));
    }
    if (e.server_unavailable()) {
      ++unavailable_cycles_;
      return backoff_wait();
    }
    return waits_.idle;
  } catch (const std::exception& e) {
    log::warn(log::target::kSync, "Sync: initial push failed, will retry next loop: {}", e.what());
    return waits_.idle;
  }
}

SyncLoop::PollStep SyncLoop::count_poll_and_send(CycleContext& ctx, db::Connection& conn) {
  // Count step. A pull cut off before its links (a crash, a stop) is finished first, whatever the counts.
  const bool has_root = ctx.config.shared_root && !ctx.config.shared_root->empty();
  CountStep step = CountStep::go_on;
  if (has_root && pull_unfinished(conn)) {
    step = finish_unfinished_pull(ctx);
  } else if (ctx.config.last_change_id != 0) {
    if (!safety_net_done_ && has_root) {
      safety_net_done_ = true;
      if (safety_net_check(ctx)) return {milliseconds(0)};
    }
  } else if (!has_root) {
    log::debug(log::target::kSync, "Sync loop: last_change_id=0 and no shared root, skipping poll");
    return {waits_.idle};
  } else {
    step = count_based_catch_up(ctx);
  }
  switch (step) {
    case CountStep::end_cycle:
      return {milliseconds(0)};
    case CountStep::end_cycle_and_wait:
      return {waits_.idle};
    case CountStep::go_on:
      break;
  }

  // This PC's changes go first, so the poll sees them in the feed after the ones they replace.
  const OutboxOutcome sent = process_outbox(conn, ctx.client);
  const PollOutcome polled = poll_and_apply(ctx, conn);
  note_stuck_change(polled.stuck_change, polled.stuck_error);
  note_given_up(sent.given_up);

  unavailable_cycles_ = sent.server_unavailable || polled.server_unavailable ? unavailable_cycles_ + 1 : 0;
  return {backoff_wait(), polled.read_to_end};
}

milliseconds SyncLoop::backoff_wait() const {
  int factor = 1;
  for (int i = 0; i < unavailable_cycles_ && factor < kMaxBackoffFactor; ++i) factor *= 2;
  return waits_.cycle * factor;
}

void SyncLoop::note_stuck_change(const std::optional<int64_t>& change, const std::string& error) {
  if (!change) {
    stuck_change_.reset();
    stuck_attempts_ = 0;
    return;
  }
  stuck_attempts_ = stuck_change_ == change ? stuck_attempts_ + 1 : 1;
  stuck_change_ = change;
  if (stuck_attempts_ < kApplyRetryCap) {
    log::warn(log::target::kSync, "Sync: change {} not applied (attempt {}), tried again next cycle", *change,
              stuck_attempts_);
    return;
  }
  const std::string text =
      fmt::format("Change {} could not be applied after {} attempts: {}", *change, stuck_attempts_, error);
  // Logged once when the cap is reached; the change keeps being tried, never skipped.
  if (stuck_attempts_ == kApplyRetryCap) log::error(log::target::kSync, "Sync: {}", text);
  state_.last_error->set(text);
}

void SyncLoop::note_given_up(int64_t given_up) {
  if (given_up > given_up_reported_) {
    log::warn(log::target::kSync, "Sync outbox: {} queued change(s) could not be sent and were given up", given_up);
  }
  given_up_reported_ = given_up;
  if (given_up == 0) return;
  std::lock_guard lock(state_.last_error->mutex);
  if (!state_.last_error->text) {
    state_.last_error->text = fmt::format("{} queued change(s) could not be sent to the sync server", given_up);
  }
}

}  // namespace velvio::sync
