// The statements on the media table's EXIF columns; see media_metadata.h.
#include "db/media_metadata.h"

namespace velvio::db {

// The parameters are bound by position, so the order of the bind_all list must follow ?1 to ?13,
// with the id last. COALESCE skips only NULL: an empty string as the date would replace the stored
// one.
void save_exif_metadata(Connection& conn, int64_t media_id, const ExifData& e) {
  conn.prepare_cached(
          "UPDATE media SET\n"
          "            date_taken = COALESCE(?1, date_taken),\n"
          "            camera_make = ?2,\n"
          "            camera_model = ?3,\n"
          "            lens_model = ?4,\n"
          "            focal_length = ?5,\n"
          "            aperture = ?6,\n"
          "            shutter_speed = ?7,\n"
          "            iso = ?8,\n"
          "            width = ?9,\n"
          "            height = ?10,\n"
          "            gps_latitude = ?11,\n"
          "            gps_longitude = ?12,\n"
          "            metadata_extracted = TRUE,\n"
          "            updated_at = CURRENT_TIMESTAMP\n"
          "         WHERE id = ?13")
      .bind_all(e.date_taken, e.camera_make, e.camera_model, e.lens_model, e.focal_length, e.aperture,
                e.shutter_speed, e.iso, e.width, e.height, e.gps_latitude, e.gps_longitude, media_id)
      .execute();
}

// Leaves the EXIF columns as they are. A live, non-empty photo whose latitude is NULL thereby
// moves from count_exif_pending to count_gps_pending.
void mark_metadata_extracted(Connection& conn, int64_t media_id) {
  conn.prepare_cached("UPDATE media SET metadata_extracted = TRUE, updated_at = CURRENT_TIMESTAMP WHERE id = ?1")
      .bind(1, media_id)
      .execute();
}

// Counts by the same test as the metadata half of select_pending_media, so a change to one belongs
// in the other.
int64_t count_exif_pending(Connection& conn) {
  return conn
      .query_int(
          "SELECT COUNT(*) FROM media WHERE metadata_extracted = FALSE AND media_type = 'photo' AND is_deleted = FALSE "
          "AND file_size > 0")
      .value_or(0);
}

// Looks at the latitude alone, with the conditions of select_gps_candidates. Photos flagged by
// mark_metadata_extracted count too when they have no latitude.
int64_t count_gps_pending(Connection& conn) {
  return conn
      .query_int(
          "SELECT COUNT(*) FROM media\n"
          "         WHERE metadata_extracted = TRUE\n"
          "         AND media_type = 'photo'\n"
          "         AND gps_latitude IS NULL\n"
          "         AND is_deleted = FALSE\n"
          "         AND file_size > 0")
      .value_or(0);
}

}  // namespace velvio::db
