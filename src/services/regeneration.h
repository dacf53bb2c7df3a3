#pragma once
// Forced regeneration: the user's selected items get their thumbnail, preview and EXIF data made
// again from their files, on a thread of its own and the data-parallel pool, and an item that
// still has no date gets one guessed from its path. Progress goes out as
// `regen-thumbnail-progress`, the end as `regen-thumbnail-complete`.
//
// A new thumbnail or preview is made in a private folder and only then moved over the old file,
// so a failure keeps the old file, and with it the meaning of the "generated" flag.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/app_state.h"
#include "db/queries.h"
#include "services/thumbnail_job.h"

namespace velvio::services {

// Marks the item's thumbnail as made. Throws DbError.
void mark_thumbnail_generated(db::Connection& conn, int64_t media_id);

// The selected items of the command, given to the run.
struct Regeneration {
  std::vector<db::MediaFile> items;
  std::optional<std::string> shared_root;
  std::filesystem::path db_path;
  int64_t total = 0;  // the number of ids the command was given, found or not
};

// True while the thumbnail batch job runs and one of the items is among the rows it may be
// working on (pending for a thumbnail or for EXIF): regeneration must not overlap it.
bool overlaps_batch_job(db::Connection& conn, const std::vector<db::MediaFile>& items);

// The run on the calling thread: the per-item work on the pool, then the catalogue writes on a
// connection of its own; always ends with `regen-thumbnail-complete`.
void regenerate_media(const Regeneration& run, const AppState& app,
                      const MediaWorkers& workers = default_media_workers());

}  // namespace velvio::services
