#pragma once
// The statements of the background jobs that fill in a media row after it is catalogued: the
// thumbnail batch job's pending rows and its flags, the thumbnail reconcile, forced regeneration
// and the GPS back-fill. Each runs on the connection given (a job's own, or a locked one of
// Database) and fails with DbError.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace velvio::db {

// An item as the jobs that only need its file read it.
struct MediaPath {
  int64_t id = 0;
  std::string file_path;
};

// Steps the statement to its end; its first two columns are the id and the file path.
std::vector<MediaPath> read_media_paths(Statement& stmt);

// A row the thumbnail batch job still has work for.
struct PendingMedia {
  int64_t id = 0;
  std::string file_path;
  std::string media_type;
  bool thumbnail_generated = false;
  bool metadata_extracted = false;
};

// Up to `limit` rows (negative: all) waiting for a thumbnail or, for photos, their EXIF data,
// outside the trash and not empty, with ids above `after_id`, in id order. The lower bound lets a
// run go on past a batch whose items were all skipped (online-only files stay pending).
std::vector<PendingMedia> select_pending_media(Connection& conn, int64_t limit, int64_t after_id);

// True when one of the ids is among the rows select_pending_media may offer (any id order).
bool any_media_pending(Connection& conn, std::span<const int64_t> ids);

// The batch job's outcome for one item: its thumbnail was made, or it failed.
void mark_thumbnail_made(Connection& conn, int64_t media_id);
void mark_thumbnail_failed(Connection& conn, int64_t media_id);
// A thumbnail made again on request: made, and no longer failed.
void mark_thumbnail_regenerated(Connection& conn, int64_t media_id);
// Marks the items' thumbnails as made, in one statement (at most 32766 ids).
void mark_thumbnails_made(Connection& conn, std::span<const int64_t> ids);
// Marks the items' thumbnails as not made, in one statement (at most 32766 ids).
void mark_thumbnails_not_made(Connection& conn, std::span<const int64_t> ids);
// Every row whose thumbnail is marked as made, the trash's too: the items whose cache files
// follow a change of the shared root.
std::vector<MediaPath> select_media_with_thumbnails(Connection& conn);
// The preview is to be made again on demand.
void clear_preview_generated(Connection& conn, int64_t media_id);
// Sets the date taken when the item has none (NULL or empty).
void set_date_taken_if_missing(Connection& conn, int64_t media_id, const std::string& date_taken);

// Rows whose thumbnail is neither made nor failed, outside the trash and not empty: the items the
// reconcile looks for on disk.
std::vector<MediaPath> select_thumbnail_reconcile_candidates(Connection& conn);

// Up to `limit` photos (negative: all) whose EXIF was read but that have no position, outside the
// trash and not empty, with ids above `after_id`, in id order. The lower bound lets a run go on
// past a batch without a single position (those photos stay candidates for ever).
std::vector<MediaPath> select_gps_candidates(Connection& conn, int64_t limit, int64_t after_id);
void set_gps_position(Connection& conn, int64_t media_id, double latitude, double longitude);

}  // namespace velvio::db
