// The statements of path reconciliation; see sync_reconcile.h.
#include "db/sync_reconcile.h"

namespace velvio::db {

std::vector<MediaPathRow> load_live_media_paths(Connection& conn) {
  Statement stmt = conn.prepare("SELECT id, file_path, file_name, file_size FROM media WHERE is_deleted = FALSE");
  std::vector<MediaPathRow> rows;
  for (;;) {
    try {
      if (!stmt.step()) break;
    } catch (const DbError&) {
      // The rows read so far are kept and returned, so the result may be a part of the library.
      break;
    }
    sqlite3_stmt* h = stmt.handle();
    // SQLite would convert a value of another type silently: a size stored as the text "12kb"
    // would read as 12. The stored types are therefore checked before the getters run.
    if (sqlite3_column_type(h, 0) != SQLITE_INTEGER || sqlite3_column_type(h, 1) != SQLITE_TEXT ||
        sqlite3_column_type(h, 2) != SQLITE_TEXT || sqlite3_column_type(h, 3) != SQLITE_INTEGER) {
      continue;
    }
    rows.push_back({stmt.get_int(0), stmt.get_text(1), stmt.get_text(2), stmt.get_int(3)});
  }
  return rows;
}

void update_media_path(Connection& conn, int64_t media_id, const std::string& path) {
  conn.prepare("UPDATE media SET file_path = ?1 WHERE id = ?2").bind_all(path, media_id).execute();
}

}  // namespace velvio::db
