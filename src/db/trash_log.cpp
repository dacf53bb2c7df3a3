// The trash log and the view that reads through it; see trash_log.h.
#include "db/trash_log.h"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/database.h"

namespace velvio::db {
namespace {

// The log's columns carry the media table's declared types, so the two parts of a list read through
// the log (items_through_log) have the same column affinities and sort their values alike.
constexpr const char* kCreateLog = R"SQL(
CREATE TABLE IF NOT EXISTS media_trash_log (
    media_id INTEGER PRIMARY KEY,
    is_deleted BOOLEAN NOT NULL,
    deleted_at DATETIME
);
CREATE TRIGGER IF NOT EXISTS media_trash_log_on_media_write AFTER UPDATE OF is_deleted, deleted_at ON media
BEGIN
    DELETE FROM media_trash_log WHERE media_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS media_trash_log_on_media_delete AFTER DELETE ON media
BEGIN
    DELETE FROM media_trash_log WHERE media_id = OLD.id;
END;
)SQL";

constexpr std::string_view kLogParts[] = {"media_trash_log", "media_trash_log_on_media_write",
                                          "media_trash_log_on_media_delete"};

// Rows applied per write transaction by apply_whole_trash_log.
constexpr int64_t kApplyBatch = 500;

struct LoggedRow {
  int64_t media_id = 0;
  bool is_deleted = false;
  std::optional<std::string> deleted_at;
};

std::vector<LoggedRow> read_logged_rows(Statement& stmt) {
  std::vector<LoggedRow> rows;
  while (stmt.step()) rows.push_back({stmt.get_int(0), stmt.get_int(1) != 0, stmt.get_opt_text(2)});
  return rows;
}

// Writes the rows' values to their media rows; the write trigger drops each row from the log, and
// the rows of items that are gone are dropped here.
void apply_rows(Connection& conn, const std::vector<LoggedRow>& rows) {
  for (const LoggedRow& row : rows) {
    conn.prepare_cached("UPDATE media SET is_deleted = ?2, deleted_at = ?3 WHERE id = ?1")
        .bind_all(row.media_id, row.is_deleted, row.deleted_at)
        .execute();
    conn.prepare_cached("DELETE FROM media_trash_log WHERE media_id = ?1").bind(1, row.media_id).execute();
  }
}

// The view that stands for the media table while the log holds rows: every media row with its
// columns in the table's order, `is_deleted` and `deleted_at` of a logged item taken from the log.
// One table and no join or union, so SQLite folds it into each statement: lookups and joins by id
// stay lookups, at one more lookup in the log per row read.
std::string view_statement(Connection& conn) {
  constexpr const char* kLogged = "(SELECT l.{0} FROM main.media_trash_log l WHERE l.media_id = main.media.id)";
  std::string columns;
  Statement names = conn.prepare("SELECT name FROM pragma_table_info('media', 'main') ORDER BY cid");
  while (names.step()) {
    const std::string name = names.get_text(0);
    if (!columns.empty()) columns += ", ";
    if (name == "is_deleted") {
      columns += fmt::format("COALESCE({}, is_deleted) AS is_deleted", fmt::format(kLogged, name));
    } else if (name == "deleted_at") {
      columns += fmt::format("CASE WHEN {} IS NULL THEN deleted_at ELSE {} END AS deleted_at",
                             fmt::format(kLogged, "media_id"), fmt::format(kLogged, name));
    } else {
      columns += "\"" + name + "\"";
    }
  }
  return "CREATE TEMP VIEW media AS SELECT " + columns + " FROM main.media";
}

}  // namespace

void ensure_trash_log(Connection& conn) {
  try {
    if (schema_has_all(conn, kLogParts)) return;
    Transaction tx(conn);
    conn.execute_batch(kCreateLog);
    tx.commit();
  } catch (const DbError& e) {
    log::warn(log::target::kDb, "Could not make the trash log, large moves to the trash stay slow: {}", e.what());
  }
}

bool has_trash_log(Connection& conn) { return schema_has_all(conn, kLogParts); }

int64_t log_media_trash(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return 0;
  Statement stmt = conn.prepare_cached(
      "INSERT INTO media_trash_log (media_id, is_deleted, deleted_at) "
      "SELECT id, TRUE, CURRENT_TIMESTAMP FROM main.media WHERE id IN (SELECT value FROM json_each(?1)) "
      "ON CONFLICT (media_id) DO UPDATE SET is_deleted = excluded.is_deleted, deleted_at = excluded.deleted_at");
  stmt.bind(1, json_id_list(ids));
  return stmt.execute();
}

std::vector<int64_t> log_media_restore(Connection& conn, std::span<const int64_t> ids) {
  std::vector<int64_t> restored;
  if (ids.empty()) return restored;
  const std::string list = json_id_list(ids);
  // An item whose move to the trash is logged but not applied is back as it is stored: its row goes.
  Statement back = conn.prepare_cached(
      "DELETE FROM media_trash_log WHERE media_id IN (SELECT value FROM json_each(?1)) AND is_deleted = TRUE AND "
      "EXISTS (SELECT 1 FROM main.media m WHERE m.id = media_trash_log.media_id AND m.is_deleted = FALSE AND "
      "m.deleted_at IS NULL) RETURNING media_id");
  back.bind(1, list);
  while (back.step()) restored.push_back(back.get_int(0));
  Statement logged = conn.prepare_cached(
      "INSERT INTO media_trash_log (media_id, is_deleted, deleted_at) "
      "SELECT m.id, FALSE, NULL FROM main.media m LEFT JOIN media_trash_log l ON l.media_id = m.id "
      "WHERE m.id IN (SELECT value FROM json_each(?1)) AND COALESCE(l.is_deleted, m.is_deleted) = TRUE "
      "AND m.is_purged = FALSE "
      "ON CONFLICT (media_id) DO UPDATE SET is_deleted = FALSE, deleted_at = NULL RETURNING media_id");
  logged.bind(1, list);
  while (logged.step()) restored.push_back(logged.get_int(0));
  return restored;
}

int64_t apply_trash_log(Connection& conn, int64_t limit) {
  Statement stmt =
      conn.prepare_cached("SELECT media_id, is_deleted, deleted_at FROM media_trash_log ORDER BY media_id LIMIT ?1");
  stmt.bind(1, limit);
  const std::vector<LoggedRow> rows = read_logged_rows(stmt);
  apply_rows(conn, rows);
  return static_cast<int64_t>(rows.size());
}

void apply_trash_log_of(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty() || !trash_log_pending(conn)) return;
  Statement stmt = conn.prepare_cached(
      "SELECT media_id, is_deleted, deleted_at FROM media_trash_log "
      "WHERE media_id IN (SELECT value FROM json_each(?1)) ORDER BY media_id");
  stmt.bind(1, json_id_list(ids));
  const std::vector<LoggedRow> rows = read_logged_rows(stmt);
  if (rows.empty()) return;
  std::optional<Transaction> tx;  // one commit for the rows, not one per statement
  if (!conn.in_transaction()) tx.emplace(conn);
  apply_rows(conn, rows);
  if (tx) tx->commit();
}

void apply_whole_trash_log(Database& db, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto conn = db.lock_write();
    if (!trash_log_pending(*conn)) return;
    Transaction tx(*conn);
    apply_trash_log(*conn, kApplyBatch);
    tx.commit();
  }
}

bool trash_log_pending(Connection& conn) {
  try {
    return conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM main.media_trash_log)").step_int().value_or(0) != 0;
  } catch (const DbError&) {
    return false;  // a catalogue without the log
  }
}

bool reads_through_trash_log(Connection& conn) {
  return conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM temp.sqlite_master WHERE type = 'view' AND name = 'media')")
             .step_int()
             .value_or(0) != 0;
}

void read_through_trash_log(Connection& conn) {
  if (conn.in_transaction()) return;
  const bool pending = trash_log_pending(conn);
  if (pending == reads_through_trash_log(conn)) return;
  conn.execute_batch(pending ? view_statement(conn) : std::string("DROP VIEW temp.media"));
}

std::string not_logged_into_trash(Connection& conn, std::string_view id_column) {
  if (!has_trash_log(conn)) return "";
  return fmt::format(" AND {} NOT IN (SELECT media_id FROM main.media_trash_log WHERE is_deleted = TRUE)", id_column);
}

std::string items_through_log(ItemState state, std::string_view columns, std::string_view joins,
                              std::string_view conditions) {
  const bool live = state == ItemState::Live;
  return fmt::format(
      "SELECT {0} FROM main.media m {2} WHERE m.is_deleted = {4} AND m.id NOT IN (SELECT media_id FROM "
      "main.media_trash_log) AND {3}\nUNION ALL SELECT {1} FROM main.media_trash_log tl INNER JOIN main.media m ON "
      "m.id = tl.media_id {2} WHERE tl.is_deleted = {4} AND {3}",
      fmt::format(fmt::runtime(columns), fmt::arg("deleted_at", "m.deleted_at")),
      fmt::format(fmt::runtime(columns), fmt::arg("deleted_at", "tl.deleted_at")), joins,
      live ? std::string(conditions) : "m.is_purged = FALSE AND " + std::string(conditions), live ? "FALSE" : "TRUE");
}

}  // namespace velvio::db
