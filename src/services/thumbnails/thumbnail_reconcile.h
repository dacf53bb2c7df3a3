#pragma once
// The thumbnail reconcile: thumbnails made or removed behind the catalogue's back. Items whose
// thumbnail is neither made nor failed are looked for on disk, on the job runner, and those whose
// file is there are marked as made; `reconcile-thumbnails-complete` reports how many.
#include <optional>
#include <string>
#include <vector>

#include "db/media_processing.h"
#include "services/app_state.h"
#include "services/jobs/job_runner.h"

namespace velvio::services {

struct ReconcileCandidates {
  std::vector<db::MediaPath> items;
  std::optional<std::string> shared_root;
};

// The items to look for and the shared root, on a connection the caller holds. Throws DbError.
ReconcileCandidates find_reconcile_candidates(db::Connection& conn);

// The job, for the runner (runs may overlap). A stop ends the search; the files found until then
// are still marked.
Job thumbnail_reconcile_job(ReconcileCandidates candidates);

// Starts the job on the state's runner when there are candidates; nothing happens (no event)
// without. Any thread; throws std::system_error when no thread can be started.
void start_thumbnail_reconcile(ReconcileCandidates candidates, const AppState& app);

}  // namespace velvio::services
