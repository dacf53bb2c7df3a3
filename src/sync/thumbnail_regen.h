#pragma once
// Thumbnails that another PC made again: for each item, a thumbnail file where this PC looks for
// it (under the shared root it usually arrives through the cloud client; otherwise it is made
// here), then the items' thumbnail flags and one `sync-update` with the number that succeeded.
// The body of a thread of its own that the sync task starts and never joins; it opens its own
// catalogue connection, once, at the end. Several may run at once, even on one item: every file
// is written beside its destination and renamed into place, so no reader sees a torn picture.
#include <cstdint>
#include <optional>
#include <string>

#include "core/events.h"
#include "db/database.h"
#include "sync/apply_changes.h"

namespace velvio::sync {

// Returns the number of items whose thumbnail now exists.
int64_t regenerate_synced_thumbnails(EventSink& events, const RegenerationList& entries,
                                     const std::optional<std::string>& shared_root, int64_t total,
                                     const db::Database& database);

}  // namespace velvio::sync
