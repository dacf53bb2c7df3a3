// The statements on the media table's thumbnail and preview flags; see thumbnail_state.h.
#include "db/thumbnail_state.h"

namespace velvio::db {

// The outer parentheses make the trash and size tests apply to both halves of the OR. A photo
// whose thumbnail failed still counts while its metadata is not extracted, and a photo that lacks
// both counts once.
int64_t count_thumbnail_pending(Connection& conn) {
  return conn
      .query_int(
          "SELECT COUNT(*) FROM media WHERE ((thumbnail_generated = FALSE AND thumbnail_failed = FALSE) OR "
          "(metadata_extracted = FALSE AND media_type = 'photo')) AND is_deleted = FALSE AND file_size > 0")
      .value_or(0);
}

// Requiring a finished thumbnail keeps a photo out of this count until that step is done.
int64_t count_preview_pending(Connection& conn) {
  return conn
      .query_int(
          "SELECT COUNT(*) FROM media WHERE preview_generated = FALSE AND preview_failed = FALSE AND "
          "thumbnail_generated = TRUE AND is_deleted = FALSE AND file_size > 0 AND media_type = 'photo'")
      .value_or(0);
}

// Items in the trash are cleared too, as is_deleted is not tested; they enter
// count_thumbnail_pending only once restored.
int64_t clear_thumbnail_failures(Connection& conn) {
  return conn
      .prepare("UPDATE media SET thumbnail_failed = FALSE WHERE thumbnail_failed = TRUE AND thumbnail_generated = FALSE")
      .execute();
}

// Preview and metadata flags stay as they are. Rows with both flags already FALSE are skipped, so
// the returned number covers real changes only.
int64_t reset_thumbnail_state(Connection& conn) {
  return conn
      .prepare(
          "UPDATE media SET thumbnail_generated = FALSE, thumbnail_failed = FALSE WHERE "
          "(thumbnail_generated = TRUE OR thumbnail_failed = TRUE) AND is_deleted = FALSE")
      .execute();
}

int64_t reset_video_thumbnail_failures(Connection& conn) {
  return conn
      .prepare(
          "UPDATE media SET thumbnail_failed = FALSE WHERE media_type = 'video' AND "
          "thumbnail_generated = FALSE AND thumbnail_failed = TRUE")
      .execute();
}

}  // namespace velvio::db
