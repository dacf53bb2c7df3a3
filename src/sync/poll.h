#pragma once
// The count checks and the change poll of one sync cycle: the count-based catch-up of a PC whose
// feed position is still 0, the once-per-task safety-net check, and the poll phase that fetches
// the server's change feed from the stored position and applies the other PCs' changes.
//
// The feed position (`sync_last_change_id`) is written only here once the initial push is done.
// Each change is taken in one transaction with the position it moves to: a change that the
// catalogue could not take for a cause that may pass (busy, full, failing storage) leaves nothing
// written and stops the poll at it, and the next cycle offers it again; only a change that can
// never apply (a constraint, a value the catalogue cannot hold) is passed over, logged. A change of another PC is passed over, whole or in part, where a
// later change of this PC in the feed or one still queued here writes the same fields: that one
// reaches every PC after it. Replies whose ids do not rise, or leave kMaxChangeId, are used only
// up to there. Runs on the sync task.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/events.h"
#include "db/database.h"
#include "services/jobs/job_runner.h"
#include "services/sync_state.h"
#include "sync/client.h"
#include "sync/config.h"

namespace velvio::sync {

inline constexpr int64_t kPollLimit = 500;
// Requests of one cycle's poll at most; a longer backlog goes on in the next cycle.
inline constexpr int kMaxPollPages = 100;
// The largest change id taken from the feed: every JSON reader holds ids up to it exactly.
inline constexpr int64_t kMaxChangeId = (int64_t{1} << 53) - 1;

// What one cycle's sync steps share.
struct CycleContext {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<db::Database> database;
  SyncState& state;
  const SyncConfig& config;
  const SyncClient& client;
  // Where the poll's thumbnail regeneration runs, and where it looks for ffmpeg first.
  services::JobRunner& runner;
  const std::optional<std::filesystem::path>& ffmpeg_bin_dir;
};

enum class CountStep { go_on, end_cycle, end_cycle_and_wait };

// The feed position is 0 and a shared root is set: adopt the server's newest position when this
// PC knows as many media as the server holds (paired, or refused for good), else pull the
// library. A server whose feed is empty (newest change 0) leaves the position at 0: the cycle then
// goes on like any other (poll, outbox, wait) instead of asking for the counts again at once.
CountStep count_based_catch_up(CycleContext& ctx);

// A pull was cut off before it stored its links and position (see pull_unfinished) and a shared
// root is set: runs the pull again. Ends the cycle like the catch-up's pull.
CountStep finish_unfinished_pull(CycleContext& ctx);

// The first cycle of a task with a position and a shared root: pulls the library when the server
// holds more media than this PC knows (paired or refused). True when that pull succeeded (the
// cycle ends); the position stays where it was, and the next cycle polls what came after it.
bool safety_net_check(CycleContext& ctx);

struct PollOutcome {
  bool failed = false;              // a poll request failed
  bool server_unavailable = false;  // ... because the server could not be reached or was busy
  int64_t handled = 0;              // changes of other PCs handed to the catalogue
  int64_t position = 0;             // the stored position after the poll
  bool read_to_end = false;         // the feed was read to its newest change, each one handled
  // The change the poll stopped at because it could not be applied, and why.
  std::optional<int64_t> stuck_change;
  std::string stuck_error;
};

// The poll phase on `conn` (the cycle's poll connection): requests of kPollLimit changes from the
// position while `running` holds, applying each change of another PC in feed order. Sets
// `connected` and `last_error` after each request and sends the progress, update and error events.
PollOutcome poll_and_apply(CycleContext& ctx, db::Connection& conn);

}  // namespace velvio::sync
