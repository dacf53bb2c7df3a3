// The thumbnail reconcile job: see thumbnail_reconcile.h.
#include "services/thumbnails/thumbnail_reconcile.h"

#include <algorithm>
#include <span>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/cache_paths.h"
#include "platform/file_io.h"

namespace velvio::services {

namespace {

// Ids per update statement.
constexpr size_t kMarkBatch = 500;

// Looks only at the file's metadata and does not open the picture, so an empty or damaged file
// counts as found too.
bool thumbnail_on_disk(const db::MediaPath& item, const std::optional<std::string>& root) {
  try {
    return platform::file_metadata(thumbnail_path(cache_location(item.file_path, root), item.id).native()).has_value();
  } catch (const std::exception&) {
    return false;  // a location that cannot be computed is skipped
  }
}

// Writes in slices: 1,200 ids go out as 500, 500 and 200. The first slice that fails ends the
// loop, and the updates made before it are not undone here.
void mark_found(JobContext& job, const std::vector<int64_t>& found) {
  log::info(log::target::kCommands, "reconcile_thumbnails: found {} thumbnails on disk, updating DB", found.size());
  db::Connection& conn = job.connection();
  for (size_t start = 0; start < found.size(); start += kMarkBatch) {
    try {
      db::mark_thumbnails_made(conn, std::span(found).subspan(start, std::min(kMarkBatch, found.size() - start)));
    } catch (const std::exception& e) {
      log::warn(log::target::kCommands, "reconcile_thumbnails: batch update failed: {}", e.what());
      break;
    }
  }
}

}  // namespace

// Reads the shared root together with the items, so that the job computes every path from the same
// root without asking the database again.
ReconcileCandidates find_reconcile_candidates(db::Connection& conn) {
  ReconcileCandidates candidates;
  candidates.shared_root = db::read_shared_root(conn);
  candidates.items = db::select_thumbnail_reconcile_candidates(conn);
  return candidates;
}

Job thumbnail_reconcile_job(ReconcileCandidates candidates) {
  // Held by both callbacks: the first fills found, the second reports its size.
  struct Shared {
    ReconcileCandidates candidates;
    std::vector<int64_t> found;
  };
  auto shared = std::make_shared<Shared>(Shared{std::move(candidates), {}});
  return Job{"reconcile_thumbnails", std::nullopt,
             [shared](JobContext& job) {
               for (const db::MediaPath& item : shared->candidates.items) {
                 // A stop ends only the checking; what was found until then is still written
                 // below.
                 if (job.stop_requested()) break;
                 if (thumbnail_on_disk(item, shared->candidates.shared_root)) shared->found.push_back(item.id);
               }
               if (!shared->found.empty()) mark_found(job, shared->found);
             },
             [shared](const AppState& app, const std::optional<std::string>&) {
               // total is the number of candidates given to the job, also when a stop left some
               // unchecked.
               const size_t fixed = shared->found.size(), total = shared->candidates.items.size();
               emit_quietly(app, Event::reconcile_thumbnails_complete, Json{{"fixed", fixed}, {"total", total}});
               log::info(log::target::kCommands, "reconcile_thumbnails: done, fixed {}/{}", fixed, total);
             }};
}

void start_thumbnail_reconcile(ReconcileCandidates candidates, const AppState& app) {
  // With nothing to check, no job is started and so no completion event is sent.
  if (candidates.items.empty()) return;
  log::info(log::target::kCommands, "reconcile_thumbnails: checking {} items against disk in background",
            candidates.items.size());
  app.jobs->start(app, thumbnail_reconcile_job(std::move(candidates)));
}

}  // namespace velvio::services
