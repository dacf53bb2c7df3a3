// Opening a catalogue connection; see connections.h.
#include "db/connections.h"

namespace velvio::db {

std::unique_ptr<Connection> open_connection(const std::filesystem::path& path) {
  std::unique_ptr<Connection> conn;
  try {
    std::string text = path.string();
    if (text.find('\0') != std::string::npos) throw DbError("path contains a NUL character", SQLITE_MISUSE);
    conn = Connection::open_raw(text);
    int rc = sqlite3_busy_timeout(conn->handle(), 5000);
    if (rc != SQLITE_OK) conn->throw_error(rc);
  } catch (const DbError& e) {
    throw Error::wrap("Failed to open database connection", e);
  }
  // A failure here closes the connection (unique_ptr) and surfaces the database error itself.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
                             "PRAGMA cache_size = -64000", "PRAGMA mmap_size = 268435456"}) {
    conn->prepare(pragma).execute();
  }
  return conn;
}

}  // namespace velvio::db
