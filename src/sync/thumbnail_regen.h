#pragma once
// Thumbnails that another PC made again: for each item, a thumbnail file where this PC looks for
// it (under the shared root it usually arrives through the cloud client; otherwise it is made
// here), then the items' thumbnail flags and one `sync-update` with the number that succeeded.
// The body of a run that the sync task starts on the job runner; it opens its own catalogue
// connection, once, at the end. A stop ends it before the next item. Several may run at once, even on one item: every file
// is written beside its destination and renamed into place, so no reader sees a torn picture.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/events.h"
#include "db/database.h"
#include "sync/apply_changes.h"

namespace velvio::sync {

// Returns the number of items whose thumbnail now exists. ffmpeg is looked for in `bin_dir` first.
int64_t regenerate_synced_thumbnails(EventSink& events, const RegenerationList& entries,
                                     const std::optional<std::string>& shared_root, int64_t total,
                                     const db::Database& database,
                                     const std::optional<std::filesystem::path>& bin_dir,
                                     std::stop_token stop = {});

}  // namespace velvio::sync
