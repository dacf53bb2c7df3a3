#pragma once
// When the shared root changes, the thumbnails and previews already made follow it: an item's
// files move from where the old root put them (the local cache, by id, or the old root's
// `.velvio` folder) to where the new root puts them. The items whose location changes are marked
// as not made at once, on the caller's connection and in its transaction with the new root, so
// that the count of missing thumbnails is right from that moment on; a job then moves their files,
// marks each thumbnail that is in its new place as made and announces it in `thumbnail-ready`.
// An item whose thumbnail could not be moved stays not made, for the next thumbnail run to make.
#include <optional>
#include <string>
#include <vector>

#include "db/media_processing.h"
#include "services/app_state.h"
#include "services/jobs/job_runner.h"

namespace velvio::services {

struct CacheRelocation {
  std::vector<db::MediaPath> items;
  std::optional<std::string> from_root;
  std::optional<std::string> to_root;
};

// The items with a thumbnail made whose cache location differs between the two roots, marked
// as not made. The caller holds the write connection. Throws DbError.
CacheRelocation begin_cache_relocation(db::Connection& conn, std::optional<std::string> from_root,
                                       std::optional<std::string> to_root);

// The job, for the runner (runs may overlap). A stop ends the moves; those done are still marked.
Job cache_relocation_job(CacheRelocation relocation);

// Starts the job on the state's runner when there are items. Any thread; throws
// std::system_error when no thread can be started.
void start_cache_relocation(CacheRelocation relocation, const AppState& app);

}  // namespace velvio::services
