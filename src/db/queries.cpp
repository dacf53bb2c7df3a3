// The statements on single media rows; see queries.h.
#include "db/queries.h"

#include "db/media_queries.h"

namespace velvio::db {

namespace {

// The detail reads a column as SQLite converts it; only NULL in a required text and a 32-bit value
// out of range fail.
constexpr ColumnReaders kDetailColumns{
    [](const Statement& stmt, int column) { return stmt.get_text(column); },
    [](const Statement& stmt, int column) { return stmt.get_int(column); },
    [](const Statement& stmt, int column) { return stmt.get_bool(column); },
    [](const Statement& stmt, int column) { return stmt.get_opt_text(column); },
    get_opt_int32,
    [](const Statement& stmt, int column) { return stmt.get_opt_double(column); },
};

}  // namespace

// The keys are the column names that for_each_media_column hands over, in the order it visits
// them; resetting j first drops whatever it held.
void to_json(Json& j, const MediaDetail& m) {
  j = Json::object();
  for_each_media_column(m, [&](const char* name, const auto& value) { j[name] = column_json(value); });
}

int64_t insert_media(Connection& conn, const NewMedia& media) {
  try {
    // The eighth value is derived: without a file_hash the row stores NULL for it and FALSE in
    // hash_computed, with one it stores TRUE.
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
  // SQLite keeps this id per connection, so it must be read before another insert runs on conn.
  return conn.last_insert_rowid();
}

bool media_exists(Connection& conn, const std::string& path) {
  // There is no condition on is_deleted or is_purged, so the path of a trashed or purged row still
  // counts as existing. COUNT yields one row even without a match.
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
  // Built once, on the first call; its column order must match the order in which
  // read_media_columns reads.
  static const std::string sql = "SELECT " + media_column_list<MediaDetail>() + " FROM media WHERE id = ?1";
  Statement stmt = conn.prepare(sql);
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  MediaDetail m;
  read_media_columns(stmt, m, kDetailColumns);
  return m;
}

int64_t update_media_file_stat(Connection& conn, const std::string& file_path, int64_t size,
                               const std::optional<std::string>& modified) {
  // IS NOT treats NULL as a value: a stored NULL date differs from a new date, where <> would
  // yield NULL and leave the row stale. A row holding size 100 and no date, given 100 and no date,
  // returns 0.
  return conn
      .prepare(
          "UPDATE media SET file_size = ?1, date_modified = ?2 "
          "WHERE file_path = ?3 AND (file_size <> ?1 OR date_modified IS NOT ?2)")
      .bind_all(size, modified, file_path)
      .execute();
}

}  // namespace velvio::db
