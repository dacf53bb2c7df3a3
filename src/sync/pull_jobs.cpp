// The background sync work started by commands; see pull_jobs.h.
#include "sync/pull_jobs.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"
#include "db/sources.h"
#include "services/jobs/job_runner.h"
#include "sync/client.h"
#include "sync/config.h"
#include "sync/events.h"
#include "sync/protocol.h"
#include "sync/pull.h"
#include "sync/reconcile.h"

namespace velvio::sync {
namespace {

constexpr const char* kTarget = log::target::kCommands;

// A pull job's running flag, listed in SyncState::pull_jobs for as long as this lives.
class PullJobFlag {
 public:
  explicit PullJobFlag(std::shared_ptr<SyncState::PullJobs> jobs) : jobs_(std::move(jobs)) {
    if (!jobs_) return;
    std::lock_guard lock(jobs_->mutex);
    jobs_->flags.push_back(flag_);
  }
  ~PullJobFlag() { unlist(); }
  PullJobFlag(const PullJobFlag&) = delete;
  PullJobFlag& operator=(const PullJobFlag&) = delete;

  std::atomic<bool>& running() { return *flag_; }

  // Takes the flag off the list: the job has ended (or will never run).
  void unlist() {
    if (!jobs_) return;
    {
      std::lock_guard lock(jobs_->mutex);
      std::erase(jobs_->flags, flag_);
    }
    jobs_->ended.notify_all();
  }

 private:
  std::shared_ptr<SyncState::PullJobs> jobs_;
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(true);
};

// Starts a pull job whose flag is listed from now on, so a stop that comes before the job's
// thread runs still reaches it. The runner's own stop clears the flag as well.
template <typename Body>
void start_pull_job(const AppState& app, const char* name, Body body) {
  auto flag = std::make_shared<PullJobFlag>(app.sync_state ? app.sync_state->pull_jobs : nullptr);
  app.jobs->start(app, services::Job{name, std::nullopt,
                                     [flag, body](services::JobContext& ctx) {
                                       // The flag leaves the list when the body ends, however it ends.
                                       const std::unique_ptr<PullJobFlag, void (*)(PullJobFlag*)> unlist_at_end(
                                           flag.get(), [](PullJobFlag* f) { f->unlist(); });
                                       std::stop_callback stop(ctx.stop, [&] { flag->running().store(false); });
                                       body(ctx.app, flag->running());
                                     },
                                     [](const AppState&, const std::optional<std::string>&) {}});
}

void start_plain_job(const AppState& app, const char* name, std::function<void(const AppState&)> body) {
  app.jobs->start(app, services::Job{name, std::nullopt, [body](services::JobContext& ctx) { body(ctx.app); },
                                     [](const AppState&, const std::optional<std::string>&) {}});
}

std::unique_ptr<db::Connection> open_own_connection(const AppState& app, const char* what) {
  try {
    return app.db->open_job_connection();
  } catch (const std::exception& e) {
    if (what) log::error(kTarget, "{}: db conn error: {}", what, e.what());
    return nullptr;
  }
}

// What differs between the two pulls' log lines.
struct PullTexts {
  const char* name;    // "Force re-pull", "Initial pull"
  const char* failed;  // "Force re-pull failed: ", before the pull's error
};

// Loads the configuration, puts the job's shared root into it and pulls. None when the job cannot
// go on: a missing connection or configuration is only logged, a failed pull is logged and sent as
// `sync-error`.
std::optional<int64_t> pull_for_job(const AppState& app, const std::optional<std::string>& shared_root,
                                    const std::atomic<bool>& running, const PullTexts& texts) {
  std::optional<SyncConfig> config;
  {
    auto conn = open_own_connection(app, texts.name);
    if (!conn) return std::nullopt;
    try {
      config = load_sync_config(*conn);
    } catch (const SyncError&) {
      config.reset();
    }
  }
  if (!config) {
    log::error(kTarget, "{}: no sync config available", texts.name);
    return std::nullopt;
  }
  try {
    const SyncClient client = create_sync_client(config->server_url, config->device_uuid);
    config->shared_root = shared_root;
    std::atomic<int> uncounted{0};  // a state without sync has no task that waits for pulls
    return pull_full_state(*app.events, client, *config, running, app.sync_state ? *app.sync_state->pulls : uncounted,
                           *app.db);
  } catch (const std::exception& e) {
    log::error(kTarget, "{}{}", texts.failed, e.what());
    // Reported in the status too: the event reaches only a window open at that moment.
    const std::string text = std::string(texts.failed) + user_text(e);
    if (app.sync_state) app.sync_state->last_error->set(text);
    emit_sync_error(*app.events, text);
    return std::nullopt;
  }
}

// Reconciles on a fresh connection; skipped without a word when none opens.
void reconcile_after_pull(const AppState& app, const std::string& shared_root) {
  auto conn = open_own_connection(app, nullptr);
  if (!conn) return;
  try {
    auto [fixed, missing] = reconcile_file_paths(*app.events, *conn, shared_root);
    log::info(kTarget, "Path reconciliation: {} fixed, {} still missing", fixed, missing);
  } catch (const std::exception& e) {
    log::warn(kTarget, "Path reconciliation failed: {}", e.what());
  }
}

void post_pull_complete(const AppState& app) {
  emit_sync_progress(*app.events, {"post_pull_complete", 0, 0, "Sync complete!"});
}

// Scans the root as the source, sends `scan-complete` and, when files were added, marks the
// library as not pushed so the sync task pushes them. Throws when the scan fails as a whole.
services::ScanResult scan_root_source(const AppState& app, db::Connection& conn, int64_t source_id,
                                      const std::string& shared_root) {
  services::ScanResult result = services::scan_folder(conn, source_id, shared_root, /*recursive=*/true, app);
  services::emit_scan_complete(app, result);
  if (result.files_added > 0) {
    try {
      db::set_setting(conn, db::setting::kSyncInitialPushDone, "false");
    } catch (const db::DbError&) {
      let_go("the incremental push still sends the unsynced files");
    }
  }
  return result;
}

}  // namespace

void stop_pull_jobs(SyncState& state) {
  std::lock_guard lock(state.pull_jobs->mutex);
  for (const auto& flag : state.pull_jobs->flags) flag->store(false);
}

bool wait_for_pull_jobs_end(SyncState& state, std::chrono::milliseconds limit) {
  std::unique_lock lock(state.pull_jobs->mutex);
  return state.pull_jobs->ended.wait_for(lock, limit, [&] { return state.pull_jobs->flags.empty(); });
}

void run_force_repull(const AppState& app, const std::string& shared_root, const std::atomic<bool>& running) {
  if (!pull_for_job(app, shared_root, running, {"Force re-pull", "Force re-pull failed: "})) return;
  log::info(kTarget, "Force re-pull completed successfully");
  emit_sync_progress(*app.events, {"reconciling", 0, 0, "Reconciling file paths..."});
  reconcile_after_pull(app, shared_root);
  post_pull_complete(app);
}

void run_new_device_pull(const AppState& app, const std::optional<std::string>& shared_root,
                         const std::atomic<bool>& running) {
  auto pulled = pull_for_job(app, shared_root, running, {"Initial pull", "Initial pull failed: "});
  if (!pulled) return;
  log::info(kTarget, "Initial pull completed successfully: {} items", *pulled);
  const std::string root = shared_root.value_or("");
  if (*pulled > 0) {
    reconcile_after_pull(app, root);
  } else if (auto conn = open_own_connection(app, nullptr)) {
    std::optional<db::Source> source;
    try {
      source = db::get_source_by_path(*conn, root);
    } catch (const db::DbError&) {
      source.reset();
    }
    if (source) {
      log::info(kTarget, "WordPress empty, scanning shared folder: {}", root);
      try {
        auto result = scan_root_source(app, *conn, source->id, root);
        log::info(kTarget, "Scan complete: {} files found, {} added", result.files_found, result.files_added);
      } catch (const std::exception& e) {
        log::warn(kTarget, "Scan failed: {}", e.what());
      }
    }
  }
  post_pull_complete(app);
}

void scan_shared_root(const AppState& app, const std::string& shared_root, int64_t source_id) {
  log::info(kTarget, "Scanning shared root source: {}", shared_root);
  auto conn = open_own_connection(app, "Shared root scan");
  if (!conn) return;
  try {
    auto result = scan_root_source(app, *conn, source_id, shared_root);
    log::info(kTarget, "Shared root scan complete: {} files found", result.files_found);
  } catch (const std::exception& e) {
    log::error(kTarget, "Shared root scan failed: {}", e.what());
  }
}

void resume_unfinished_pull(const AppState& app) {
  std::optional<std::string> enabled, root;
  if (auto conn = open_own_connection(app, nullptr)) {
    if (!pull_unfinished(*conn)) return;
    try {
      enabled = db::get_setting(*conn, db::setting::kSyncEnabled);
      root = db::get_setting(*conn, db::setting::kSyncSharedRoot);
    } catch (const db::DbError&) {
      return;
    }
  }
  // With sync on, the sync task finishes the pull at its first cycle.
  if (enabled == "true" || !root || root->empty()) return;
  log::info(kTarget, "Force re-pull: the last pull of the library did not finish, pulling again");
  start_force_repull(app, *root);
}

void start_force_repull(const AppState& app, const std::string& shared_root) {
  start_pull_job(app, "Force re-pull", [shared_root](const AppState& own, const std::atomic<bool>& running) {
    run_force_repull(own, shared_root, running);
  });
}

void start_new_device_pull(const AppState& app, const std::optional<std::string>& shared_root) {
  start_pull_job(app, "Initial pull", [shared_root](const AppState& own, const std::atomic<bool>& running) {
    run_new_device_pull(own, shared_root, running);
  });
}

void start_shared_root_scan(const AppState& app, const std::string& shared_root, int64_t source_id) {
  start_plain_job(app, "Shared root scan",
                  [shared_root, source_id](const AppState& own) { scan_shared_root(own, shared_root, source_id); });
}

void start_shared_root_push(const AppState& app, const std::string& server_url, const std::string& device_uuid,
                            const std::string& shared_root) {
  start_plain_job(app, "Shared root push", [server_url, device_uuid, shared_root](const AppState&) {
    try {
      push_shared_root(create_sync_client(server_url, device_uuid), shared_root);
      log::info(kTarget, "Pushed shared root to WordPress: {}", shared_root);
    } catch (const std::exception& e) {
      log::warn(kTarget, "Failed to push shared root to WordPress: {}", e.what());
    }
  });
}

}  // namespace velvio::sync
