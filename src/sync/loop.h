#pragma once
// The sync loop: the body of the sync task, run in cycles until sync is stopped. One cycle reads
// the sync configuration afresh, uploads what the server lacks (the whole library once, then new
// media batch by batch), makes sure the PC has caught up with the server, sends the changes made
// here, then fetches and applies the other PCs' changes, and tells the task how long to wait.
//
// Sending before polling lets conflicting edits converge: the server's feed then holds this PC's
// newer change after the other PC's older one, and the poll does not apply the older one here.
// While the server is unreachable the end-of-cycle wait grows (up to kMaxBackoffFactor times).
// Used by the sync task only (one SyncLoop per task, one thread); tests drive its cycles directly.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/events.h"
#include "db/database.h"
#include "services/app_state.h"

namespace velvio::sync {

// The loop's waits; tests shorten them.
struct SyncWaits {
  std::chrono::milliseconds pull_in_progress{2000};  // a pull started by a command runs
  std::chrono::milliseconds idle{5000};              // no configuration, disabled, nothing to poll, a failed count check
  std::chrono::milliseconds cycle{15000};            // end of every cycle that reached the poll
};

inline constexpr int kMaxBackoffFactor = 8;
// After this many failed attempts at the same change of the feed, the failure is reported in
// `last_error`; the poll keeps waiting at the change and tries it again every cycle.
inline constexpr int kApplyRetryCap = 5;

inline constexpr const char* kNotConfiguredText = "Sync is not configured: server address or device identity missing";

struct CycleContext;
struct SyncConfig;
class SyncClient;

class SyncLoop {
 public:
  // The loop works with app's sync state, events, catalogue and ffmpeg folder; `runner` runs the
  // thumbnail regeneration that a poll starts and must outlive the loop's cycles.
  SyncLoop(const AppState& app, services::JobRunner& runner, SyncWaits waits = {});

  // One cycle; returns the wait before the next (zero: start the next at once). Never throws.
  std::chrono::milliseconds run_cycle();

 private:
  std::chrono::milliseconds cycle_body();
  // What the count step, the outbox and the poll of one cycle leave: the wait before the next, and
  // whether the poll read the feed to its end.
  struct PollStep {
    std::chrono::milliseconds wait;
    bool feed_read = false;
  };
  PollStep count_poll_and_send(CycleContext& ctx, db::Connection& conn);
  // The first push of the library; the wait that ends the cycle when it failed, else none.
  std::optional<std::chrono::milliseconds> initial_push(const SyncConfig& config, const SyncClient& client);
  void note_stuck_change(const std::optional<int64_t>& change, const std::string& error);
  void note_given_up(int64_t given_up);
  // The end-of-cycle wait, grown while the server has been unreachable cycle after cycle.
  std::chrono::milliseconds backoff_wait() const;

  SyncState state_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<db::Database> database_;
  std::optional<std::filesystem::path> ffmpeg_bin_dir_;
  services::JobRunner& runner_;
  SyncWaits waits_;
  // The loop's catalogue connection, opened by the first cycle and kept for the next ones (opened
  // again after a cycle that failed).
  std::unique_ptr<db::Connection> conn_;
  bool safety_net_done_ = false;
  int unavailable_cycles_ = 0;
  std::optional<int64_t> stuck_change_;
  int stuck_attempts_ = 0;
  int64_t given_up_reported_ = 0;
};

}  // namespace velvio::sync
