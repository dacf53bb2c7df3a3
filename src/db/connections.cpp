// Opening a catalogue connection; see connections.h.
#include "db/connections.h"

namespace velvio::db {

std::unique_ptr<Connection> open_connection(const std::filesystem::path& path) {
  std::unique_ptr<Connection> conn;
  try {
    std::string text = path.string();
    if (text.find('\0') != std::string::npos) throw DbError("path contains a NUL character", SQLITE_MISUSE);
    conn = Connection::open_raw(text);
    int rc = sqlite3_busy_timeout(conn->handle(), kBusyTimeoutMs);
    if (rc != SQLITE_OK) conn->throw_error(rc);
  } catch (const DbError& e) {
    throw Error::wrap("Failed to open database connection", e);
  }
  // A failure here closes the connection (unique_ptr) and surfaces the database error itself.
  // The write-ahead log grows to the size of the largest transaction and stays so on disk unless a
  // limit is set: each time it starts over from its beginning it is cut back to this size.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
                             "PRAGMA cache_size = -64000", "PRAGMA mmap_size = 268435456",
                             "PRAGMA journal_size_limit = 67108864"}) {
    conn->prepare(pragma).execute();
  }
  return conn;
}

bool empty_write_ahead_log(Connection& conn, bool wait_for_readers) {
  if (!wait_for_readers) sqlite3_busy_timeout(conn.handle(), 0);
  const int rc = sqlite3_wal_checkpoint_v2(conn.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (!wait_for_readers) sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMs);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return false;
  if (rc != SQLITE_OK) conn.throw_error(rc);
  return true;
}

}  // namespace velvio::db
