#pragma once
// Forced regeneration: the user's selected items get their thumbnail, preview and EXIF data made
// again from their files, on the job runner and the data-parallel pool, and an item that still has
// no date gets one guessed from its path. Progress goes out as `regen-thumbnail-progress`, the end
// as `regen-thumbnail-complete`. Runs may overlap one another; a stop skips the items not begun.
//
// A new thumbnail or preview is made in a private folder and only then moved over the old file,
// so a failure keeps the old file, and with it the meaning of the "generated" flag.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/app_state.h"
#include "db/queries.h"
#include "services/thumbnails/thumbnail_job.h"

namespace velvio::services {

// The selected items of the command, given to the run.
struct Regeneration {
  std::vector<db::MediaFile> items;
  std::optional<std::string> shared_root;
  int64_t total = 0;  // the number of ids the command was given, found or not
};

// True while the thumbnail batch job runs on the state's runner and one of the items is among the
// rows it may be working on (pending for a thumbnail or for EXIF): regeneration must not overlap
// it. `conn` is a catalogue connection the caller holds.
bool overlaps_batch_job(const AppState& app, db::Connection& conn, const std::vector<db::MediaFile>& items);

// The job, for the runner: the per-item work on the pool, then the catalogue writes on the job's
// connection; always ends with `regen-thumbnail-complete`. Without `workers`, those of
// media_workers with the ffmpeg folder of the state the job runs with.
Job regeneration_job(Regeneration run, std::optional<MediaWorkers> workers = std::nullopt);

// Starts a run on the state's job runner. Any thread; throws std::system_error when no thread can
// be started.
void start_regeneration(Regeneration run, const AppState& app);

}  // namespace velvio::services
