// Saved slideshows and the catalogue reads of a slideshow's files; see slideshows.h.
#include "db/slideshows.h"

#include <limits>

#include "db/media_queries.h"

namespace velvio::db {
namespace {

// map_slideshow_row reads these columns by position, so a column added or moved here must be
// changed there too. The text stops after the table name, and callers append their own WHERE.
constexpr const char* kProfileColumns =
    "SELECT id, name, source_path, interval_seconds, transition_type, shuffle, include_videos, video_mute, "
    "created_at, updated_at FROM slideshows";

// A flag column: an integer, any non-zero value true.
int32_t strict_int32(const Statement& stmt, int column) {
  // The type has to be checked before the value is read, because SQLite converts between types on
  // reading and would hide the mismatch.
  expect_column_type(stmt, column, SQLITE_INTEGER);
  const int64_t value = stmt.get_int(column);
  // SQLite integers have 64 bits, so the range is checked before narrowing: 3000000000 is above
  // 2147483647 and throws, where a bare cast would give -1294967296.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw DbError("Integral value out of range at index " + std::to_string(column) + ": " + std::to_string(value),
                  SQLITE_MISMATCH);
  }
  return static_cast<int32_t>(value);
}

// One row of kProfileColumns; throws DbError for a row that does not hold what a profile needs.
SlideshowProfile map_slideshow_row(const Statement& stmt) {
  SlideshowProfile p;
  expect_column_type(stmt, 0, SQLITE_INTEGER);
  p.id = stmt.get_int(0);
  p.name = strict_text(stmt, 1);
  std::optional<std::string> source_path;
  // The one column here that may be NULL. It then gives an empty folder list, as does text that is
  // not valid JSON, so a damaged list does not make the whole profile unreadable.
  if (!stmt.is_null(2)) source_path = strict_text(stmt, 2);
  p.folders = folders_from_json(source_path);
  p.interval_seconds = strict_int32(stmt, 3);
  p.transition_type = strict_text(stmt, 4);
  p.shuffle = strict_bool(stmt, 5);
  p.include_videos = strict_bool(stmt, 6);
  p.video_mute = strict_bool(stmt, 7);
  p.created_at = strict_text(stmt, 8);
  p.updated_at = strict_text(stmt, 9);
  return p;
}

// The statement must take the new value as ?1 and the row id as ?2. An absent value means "leave
// the column as it is", so this cannot be used to set a column to NULL.
template <typename T>
void set_column(Connection& conn, const char* sql, const std::optional<T>& value, int64_t id) {
  if (!value) return;
  conn.prepare(sql).bind_all(*value, id).execute();
}

}  // namespace

std::string folders_to_json(const std::vector<std::string>& folders) {
  try {
    // An empty list is stored as the text [] and not as NULL; folders_from_json reads both back as
    // empty.
    return Json(folders).dump();
  } catch (const Json::exception& e) {  // texts that are not UTF-8; the argument reader lets none through
    throw Error("Failed to serialize folders: " + std::string(e.what()));
  }
}

std::vector<std::string> folders_from_json(const std::optional<std::string>& text) {
  if (!text) return {};
  // With exceptions off, invalid JSON gives a discarded value, which is not an array, so the next
  // check covers broken text and wrong shapes alike.
  const Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const auto& entry : parsed) {
    // One entry of another type empties the whole list: ["a", 5] gives no folders rather than just
    // "a".
    if (!entry.is_string()) return {};
    out.push_back(entry.get<std::string>());
  }
  return out;
}

int64_t insert_slideshow(Connection& conn, const NewSlideshowProfile& profile) {
  // Done before the INSERT, so a list that cannot be serialized throws with nothing written.
  const std::string folders = folders_to_json(profile.folders);
  // The source type is a literal, so ?2 is already the folder list; get_slideshows filters on that
  // same 'folder'. The defaults replace absent values only: an interval given as 0 is stored as 0,
  // not as 5.
  conn.prepare(
          "INSERT INTO slideshows (name, source_type, source_path, interval_seconds, transition_type, shuffle, "
          "include_videos, video_mute, created_at, updated_at) "
          "VALUES (?1, 'folder', ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'), datetime('now'))")
      .bind_all(profile.name, folders, profile.interval_seconds.value_or(5),
                profile.transition_type.value_or("fade"), profile.shuffle.value_or(true),
                profile.include_videos.value_or(true), profile.video_mute.value_or(false))
      .execute();
  // SQLite keeps this id per connection, so it must be read before any other insert on the same
  // one.
  return conn.last_insert_rowid();
}

std::optional<SlideshowProfile> get_slideshow(Connection& conn, int64_t id) {
  auto stmt = conn.prepare(std::string(kProfileColumns) + " WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return map_slideshow_row(stmt);
}

std::vector<SlideshowProfile> get_slideshows(Connection& conn) {
  auto stmt = conn.prepare(std::string(kProfileColumns) + " WHERE source_type = 'folder' ORDER BY name");
  std::vector<SlideshowProfile> out;
  // Two levels of catch: the inner one drops a single row and goes on, so with the second of three
  // rows unreadable the first and third are returned. The outer one handles a failing step, after
  // which there is no next row to go to. The prepare stands outside both, so its error reaches the
  // caller.
  try {
    while (stmt.step()) {
      try {
        out.push_back(map_slideshow_row(stmt));
      } catch (const DbError&) {
        let_go("an unreadable slideshow row is left out");
      }
    }
  } catch (const DbError&) {
    let_go("a failure while stepping ends the slideshow list here");
  }
  return out;
}

void update_slideshow(Connection& conn, int64_t id, const UpdateSlideshowProfile& updates) {
  set_column(conn, "UPDATE slideshows SET name = ?1 WHERE id = ?2", updates.name, id);
  // Folders need turning into JSON text before they can be bound. A present but empty list is a
  // real change and stores [], unlike an absent one.
  if (updates.folders) {
    set_column(conn, "UPDATE slideshows SET source_path = ?1 WHERE id = ?2",
               std::optional<std::string>(folders_to_json(*updates.folders)), id);
  }
  set_column(conn, "UPDATE slideshows SET interval_seconds = ?1 WHERE id = ?2", updates.interval_seconds, id);
  set_column(conn, "UPDATE slideshows SET transition_type = ?1 WHERE id = ?2", updates.transition_type, id);
  set_column(conn, "UPDATE slideshows SET shuffle = ?1 WHERE id = ?2", updates.shuffle, id);
  set_column(conn, "UPDATE slideshows SET include_videos = ?1 WHERE id = ?2", updates.include_videos, id);
  set_column(conn, "UPDATE slideshows SET video_mute = ?1 WHERE id = ?2", updates.video_mute, id);
  // Runs even when no setting was present, so an empty update still moves the time of change.
  conn.prepare("UPDATE slideshows SET updated_at = datetime('now') WHERE id = ?1").bind(1, id).execute();
}

void delete_slideshow(Connection& conn, int64_t id) {
  conn.prepare("DELETE FROM slideshows WHERE id = ?1").bind(1, id).execute();
}

std::unordered_set<std::string> trashed_file_paths(Connection& conn) {
  auto stmt = conn.prepare("SELECT file_path FROM media WHERE is_deleted = TRUE AND is_purged = FALSE");
  std::unordered_set<std::string> out;
  try {
    while (stmt.step()) {
      // A path that is NULL or not text is skipped instead of being converted by SQLite.
      if (sqlite3_column_type(stmt.handle(), 0) == SQLITE_TEXT) out.insert(stmt.get_text(0));
    }
  } catch (const DbError&) {
    let_go("the trashed paths read so far still filter");
  }
  return out;
}

std::vector<SlideshowFile> get_album_slideshow_media(Connection& conn, int64_t album_id, bool include_videos) {
  // The size test also drops rows whose size is NULL, since a comparison with NULL is not true.
  // Items with equal sort_order come newest date_taken first, those without a date after the dated
  // ones, and the id settles what is left, so the order is the same on each run.
  auto stmt = conn.prepare(
      std::string("SELECT m.file_path, m.file_name, m.media_type, m.file_size, m.date_modified FROM media m "
                  "INNER JOIN album_media am ON m.id = am.media_id "
                  "WHERE am.album_id = ?1 AND m.is_deleted = FALSE AND m.file_size > 0") +
      (include_videos ? "" : " AND m.media_type = 'photo'") + " ORDER BY am.sort_order, m.date_taken DESC, m.id DESC");
  stmt.bind(1, album_id);
  std::vector<SlideshowFile> out;
  while (stmt.step()) {
    SlideshowFile f;
    f.path = strict_text(stmt, 0);
    f.file_name = strict_text(stmt, 1);
    f.media_type = strict_text(stmt, 2);
    expect_column_type(stmt, 3, SQLITE_INTEGER);
    // The query lets only sizes above 0 through, so the cast to unsigned cannot turn a negative
    // number into a huge one.
    f.file_size = static_cast<uint64_t>(stmt.get_int(3));
    if (!stmt.is_null(4)) f.modified_at = strict_text(stmt, 4);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace velvio::db
