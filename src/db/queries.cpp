// The statements on single media rows and the shared column readers; see queries.h.
#include "db/queries.h"

#include <limits>

#include "db/media_queries.h"

namespace velvio::db {

std::optional<int32_t> get_opt_int32(const Statement& stmt, int column) {
  auto value = stmt.get_opt_int(column);
  if (!value) return std::nullopt;
  if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    throw DbError("Integral value out of range at index " + std::to_string(column) + ": " + std::to_string(*value),
                  SQLITE_RANGE);
  }
  return static_cast<int32_t>(*value);
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<int32_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

void to_json(Json& j, const MediaDetail& m) {
  j = Json::object();
  j["id"] = m.id;
  j["file_path"] = m.file_path;
  j["file_name"] = m.file_name;
  j["file_size"] = m.file_size;
  j["media_type"] = m.media_type;
  j["width"] = opt_json(m.width);
  j["height"] = opt_json(m.height);
  j["duration_seconds"] = opt_json(m.duration_seconds);
  j["date_taken"] = opt_json(m.date_taken);
  j["date_modified"] = opt_json(m.date_modified);
  j["date_imported"] = m.date_imported;
  j["camera_make"] = opt_json(m.camera_make);
  j["camera_model"] = opt_json(m.camera_model);
  j["lens_model"] = opt_json(m.lens_model);
  j["focal_length"] = opt_json(m.focal_length);
  j["aperture"] = opt_json(m.aperture);
  j["shutter_speed"] = opt_json(m.shutter_speed);
  j["iso"] = opt_json(m.iso);
  j["gps_latitude"] = opt_json(m.gps_latitude);
  j["gps_longitude"] = opt_json(m.gps_longitude);
  j["is_favorite"] = m.is_favorite;
  j["edits_json"] = opt_json(m.edits_json);
}

int64_t insert_media(Connection& conn, const NewMedia& media) {
  try {
    conn.prepare_cached(
            "INSERT INTO media (source_id, file_path, file_name, file_size, file_hash, media_type, date_modified, "
            "hash_computed) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind_all(media.source_id, media.file_path, media.file_name, media.file_size, media.file_hash,
                  media.media_type, media.date_modified, media.file_hash.has_value())
        .execute();
  } catch (const DbError& e) {
    throw DbError::wrap("Failed to insert media", e);
  }
  return conn.last_insert_rowid();
}

bool media_exists(Connection& conn, const std::string& path) {
  Statement stmt = conn.prepare_cached("SELECT COUNT(*) FROM media WHERE file_path = ?1");
  stmt.bind(1, path);
  stmt.step();
  return stmt.get_int(0) > 0;
}

int64_t count_local_media(Connection& conn) { return count_filtered_media(conn, {}); }

std::optional<MediaFile> get_media_file(Connection& conn, int64_t id) {
  Statement stmt = conn.prepare("SELECT id, file_path, media_type FROM media WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return MediaFile{stmt.get_int(0), stmt.get_text(1), stmt.get_text(2)};
}

std::optional<MediaDetail> get_media_detail_row(Connection& conn, int64_t id) {
  Statement stmt = conn.prepare(
      "SELECT id, file_path, file_name, file_size, media_type, width, height, duration_seconds, date_taken, "
      "date_modified, date_imported, camera_make, camera_model, lens_model, focal_length, aperture, shutter_speed, "
      "iso, gps_latitude, gps_longitude, is_favorite, edits_json FROM media WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  MediaDetail m;
  m.id = stmt.get_int(0);
  m.file_path = stmt.get_text(1);
  m.file_name = stmt.get_text(2);
  m.file_size = stmt.get_int(3);
  m.media_type = stmt.get_text(4);
  m.width = get_opt_int32(stmt, 5);
  m.height = get_opt_int32(stmt, 6);
  m.duration_seconds = stmt.get_opt_double(7);
  m.date_taken = stmt.get_opt_text(8);
  m.date_modified = stmt.get_opt_text(9);
  m.date_imported = stmt.get_text(10);
  m.camera_make = stmt.get_opt_text(11);
  m.camera_model = stmt.get_opt_text(12);
  m.lens_model = stmt.get_opt_text(13);
  m.focal_length = stmt.get_opt_double(14);
  m.aperture = stmt.get_opt_double(15);
  m.shutter_speed = stmt.get_opt_text(16);
  m.iso = get_opt_int32(stmt, 17);
  m.gps_latitude = stmt.get_opt_double(18);
  m.gps_longitude = stmt.get_opt_double(19);
  m.is_favorite = stmt.get_bool(20);
  m.edits_json = stmt.get_opt_text(21);
  return m;
}

int64_t update_media_file_stat(Connection& conn, const std::string& file_path, int64_t size,
                               const std::optional<std::string>& modified) {
  return conn
      .prepare(
          "UPDATE media SET file_size = ?1, date_modified = ?2 "
          "WHERE file_path = ?3 AND (file_size <> ?1 OR date_modified IS NOT ?2)")
      .bind_all(size, modified, file_path)
      .execute();
}

}  // namespace velvio::db
