#pragma once
// The sync work that commands start in the background, each as a run of the job runner with a
// catalogue connection of its own: the force re-pull and the new-device pull (the whole library
// from the server, then path reconciliation), the scan of a new shared-root source, and the report
// of the shared root to the server. Nobody waits for them; they report through events and the log
// (target velvio_lib::commands).
//
// The two pulls can be stopped: each has a running flag of its own, listed in
// SyncState::pull_jobs while the job lives, which stop_pull_jobs (called by stop_sync) and the
// runner's own stop clear. A cleared flag ends the pull before its next page.
//
// Any thread may start these and call stop_pull_jobs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "services/app_state.h"
#include "services/scanner.h"

namespace velvio::sync {

// Clears the running flag of every pull job alive now.
void stop_pull_jobs(SyncState& state);

// Waits up to `limit` until no pull job is alive; true when none is. A job ends at its next stop
// test once its flag is cleared.
bool wait_for_pull_jobs_end(SyncState& state, std::chrono::milliseconds limit);

// At the program's start, with sync off: a pull of the library that a stop, a crash or a failure
// cut off (a force re-pull, most often, which had emptied the library) is run again as a force
// re-pull, so its items get their tags and albums without the user having to start sync.
void resume_unfinished_pull(const AppState& app);

// Start on the runner of `app`. The force re-pull gets the shared root read by the command; the
// new-device pull the root the user just chose.
void start_force_repull(const AppState& app, const std::string& shared_root);
void start_new_device_pull(const AppState& app, const std::optional<std::string>& shared_root);
// Scans the shared root as source `source_id` (the source set_shared_root has just made).
void start_shared_root_scan(const AppState& app, const std::string& shared_root, int64_t source_id);
// Tells the server this device's shared root; the outcome is only logged.
void start_shared_root_push(const AppState& app, const std::string& server_url, const std::string& device_uuid,
                            const std::string& shared_root);

// The jobs' bodies, on the calling thread. `running` is the job's flag, read by the pull.
void run_force_repull(const AppState& app, const std::string& shared_root, const std::atomic<bool>& running);
void run_new_device_pull(const AppState& app, const std::optional<std::string>& shared_root,
                         const std::atomic<bool>& running);
void scan_shared_root(const AppState& app, const std::string& shared_root, int64_t source_id);

}  // namespace velvio::sync
