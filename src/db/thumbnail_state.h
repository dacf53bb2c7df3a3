#pragma once
// The thumbnail and preview flags of the media table: the counts of items still waiting for
// them and the resets that offer items to the thumbnail job again.
//
// Every function runs on a connection the caller holds (the write connection for the resets)
// and throws DbError; none takes a lock of its own.
#include <cstdint>

#include "db/sqlite.h"

namespace velvio::db {

// Live, non-empty items that still need a thumbnail, or (photos) their EXIF values.
int64_t count_thumbnail_pending(Connection& conn);
// Live, non-empty photos with a thumbnail but no preview yet (nor a failed one).
int64_t count_preview_pending(Connection& conn);

// Clears the failure mark of every item without a thumbnail; returns the number of rows changed.
int64_t clear_thumbnail_failures(Connection& conn);
// Marks every live item with a thumbnail or a failed one as needing its thumbnail again; returns
// the number of rows changed.
int64_t reset_thumbnail_state(Connection& conn);
// Clears the failure mark of the videos without a thumbnail; returns the number of rows changed.
int64_t reset_video_thumbnail_failures(Connection& conn);

}  // namespace velvio::db
