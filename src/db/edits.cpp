// The statements of edit records and edited copies; see edits.h.
#include "db/edits.h"

namespace velvio::db {

// An absent text is bound as NULL, so the same statement both stores an edit record and clears it.
void set_edits_json(Connection& conn, int64_t media_id, const std::optional<std::string>& edits_json) {
  conn.prepare_cached("UPDATE media SET edits_json = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2")
      .bind_all(edits_json, media_id)
      .execute();
}

// A missing row and a NULL column both come back as none, so a caller that must tell them apart
// has to look the row up separately.
std::optional<std::string> get_edits_json(Connection& conn, int64_t media_id) {
  Statement stmt = conn.prepare_cached("SELECT edits_json FROM media WHERE id = ?1");
  stmt.bind(1, media_id);
  if (!stmt.step()) return std::nullopt;
  return stmt.get_opt_text(0);
}

int64_t get_media_source_id(Connection& conn, int64_t media_id) {
  Statement stmt = conn.prepare_cached("SELECT source_id FROM media WHERE id = ?1");
  stmt.bind(1, media_id);
  // Callers get a plain number, so an unknown id has to end in an exception here instead of a
  // made-up source.
  if (!stmt.step()) throw DbError("Query returned no rows", 0);
  // The NULL test comes before the read, so an item without a source ends in an error and not in a
  // number taken for an id.
  if (stmt.is_null(0)) throw DbError("Invalid column type Null at index: 0, name: source_id", 0);
  return stmt.get_int(0);
}

// Each value is fetched by its own subquery on the source row, all inside one UPDATE. When from_id
// has no row, the subqueries yield NULL, which the statement then tries to write over the target's
// values. An unknown to_id matches nothing and raises no error. Width and height come from the
// caller, not from the source row, and updated_at is left as it was.
void copy_media_metadata(Connection& conn, int64_t from_id, int64_t to_id, int64_t width, int64_t height) {
  conn.prepare_cached(
          "UPDATE media SET\n"
          "            date_taken = (SELECT date_taken FROM media WHERE id = ?1),\n"
          "            date_imported = (SELECT date_imported FROM media WHERE id = ?1),\n"
          "            date_modified = (SELECT date_modified FROM media WHERE id = ?1),\n"
          "            camera_make = (SELECT camera_make FROM media WHERE id = ?1),\n"
          "            camera_model = (SELECT camera_model FROM media WHERE id = ?1),\n"
          "            lens_model = (SELECT lens_model FROM media WHERE id = ?1),\n"
          "            focal_length = (SELECT focal_length FROM media WHERE id = ?1),\n"
          "            aperture = (SELECT aperture FROM media WHERE id = ?1),\n"
          "            shutter_speed = (SELECT shutter_speed FROM media WHERE id = ?1),\n"
          "            iso = (SELECT iso FROM media WHERE id = ?1),\n"
          "            gps_latitude = (SELECT gps_latitude FROM media WHERE id = ?1),\n"
          "            gps_longitude = (SELECT gps_longitude FROM media WHERE id = ?1),\n"
          "            width = ?3,\n"
          "            height = ?4,\n"
          "            metadata_extracted = TRUE\n"
          "         WHERE id = ?2")
      .bind_all(from_id, to_id, width, height)
      .execute();
}

}  // namespace velvio::db
