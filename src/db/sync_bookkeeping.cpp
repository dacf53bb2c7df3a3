// The sync bookkeeping statements; see sync_bookkeeping.h.
#include "db/sync_bookkeeping.h"

#include <fmt/format.h>

#include <limits>

#include "core/log.h"
#include "core/log_targets.h"
#include "core/outbox_action.h"
#include "core/outbox_payload.h"
#include "db/column_readers.h"
#include "db/outbox.h"
#include "db/paired_flag.h"

namespace velvio::db {
namespace {

// Strict column readers beside column_readers.h's text and flag: an integer needs INTEGER, an
// optional field also takes NULL, an optional float takes INTEGER or REAL, a 32-bit field only an
// INTEGER that fits.
int64_t int_column(const Statement& stmt, int column) {
  // The type is checked before the read because SQLite converts silently: get_int alone would read
  // a NULL as 0 and a text as whatever number it starts with.
  expect_column_type(stmt, column, SQLITE_INTEGER);
  return stmt.get_int(column);
}

std::optional<std::string> opt_text_column(const Statement& stmt, int column) {
  if (stmt.is_null(column)) return std::nullopt;
  return strict_text(stmt, column);
}

std::optional<int32_t> opt_i32_column(const Statement& stmt, int column) {
  if (stmt.is_null(column)) return std::nullopt;
  int64_t value = int_column(stmt, column);
  // The range is checked on the 64-bit value, before the cast could change it: 2147483647 passes
  // and 2147483648 throws.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw DbError("Integer " + std::to_string(value) + " out of range at index " + std::to_string(column),
                  SQLITE_MISMATCH);
  }
  return static_cast<int32_t>(value);
}

std::optional<double> opt_float_column(const Statement& stmt, int column) {
  if (stmt.is_null(column)) return std::nullopt;
  // An INTEGER is let through and converted by get_double, so a stored 5 reads as 5.0; any other
  // type has to pass the check for FLOAT.
  if (sqlite3_column_type(stmt.handle(), column) != SQLITE_INTEGER) expect_column_type(stmt, column, SQLITE_FLOAT);
  return stmt.get_double(column);
}

// The readers are matched by position, so their order here must follow the fields of
// ColumnReaders.
constexpr ColumnReaders kStrictColumns{strict_text,     int_column,     strict_bool,
                                       opt_text_column, opt_i32_column, opt_float_column};

// The unsynced media rows: read from the paired flag's index where the catalogue has it, else by
// joining every item with the map (both answer the same rows).
constexpr const char* kUnpairedMediaFrom =
    "FROM media m\n"
    "         WHERE m.file_size > 0 AND m.is_deleted = FALSE AND m.sync_paired = FALSE";
// The entity type is tested in the ON clause, so media without a map row survive the join with a
// NULL remote_id, which the WHERE then picks out. Both fragments name the table m and end inside a
// WHERE, so that callers can append further AND conditions.
constexpr const char* kUnsyncedMediaFrom =
    "FROM media m\n"
    "         LEFT JOIN sync_id_map sim ON sim.entity_type = 'media' AND sim.local_id = m.id\n"
    "         WHERE sim.remote_id IS NULL AND m.file_size > 0 AND m.is_deleted = FALSE";

// The list and the count both take their FROM and WHERE here, which keeps them in agreement about
// what is unsynced.
const char* unsynced_media_from(Connection& conn) {
  return has_paired_flag(conn) ? kUnpairedMediaFrom : kUnsyncedMediaFrom;
}

}  // namespace

std::vector<UnsyncedTagRow> get_unsynced_tags(Connection& conn, int64_t outbox_max_attempts) {
  // A tag has to pass three tests: no map row with a server id, no row in sync_id_extra, and no
  // pending create in the outbox. The subqueries must not yield a NULL, since NOT IN over a list
  // holding one is never true and would hide every tag.
  Statement stmt = conn.prepare(
      "SELECT t.id, t.name, t.color\n"
      "         FROM tags t\n"
      "         LEFT JOIN sync_id_map sim ON sim.entity_type = 'tag' AND sim.local_id = t.id\n"
      "         WHERE sim.remote_id IS NULL\n"
      "           AND t.id NOT IN (SELECT local_id FROM sync_id_extra WHERE entity_type = 'tag')\n"
      "           AND t.id NOT IN (" + std::string(kPendingOutboxLocalIds) + ")\n"
      "         ORDER BY t.id ASC");
  // The SQL written out above has no parameters of its own, so these three values belong to the
  // kPendingOutboxLocalIds fragment and must stay in the order it expects.
  stmt.bind_all(outbox_max_attempts, outbox_action_text(OutboxAction::tag_create), payload_path(kPayloadOwnIds.local));
  std::vector<UnsyncedTagRow> rows;
  while (stmt.step()) {
    rows.push_back(UnsyncedTagRow{int_column(stmt, 0), strict_text(stmt, 1), opt_text_column(stmt, 2)});
  }
  return rows;
}

// Walks by id and not by offset. With unsynced ids 8, 11, 15 and 20, a limit of 2 and after_id 10
// give 11 and 15; passing 15 next gives 20.
std::vector<UnsyncedMediaRow> get_unsynced_media(Connection& conn, int64_t limit, int64_t after_id) {
  Statement stmt = conn.prepare("SELECT " + media_column_list<UnsyncedMediaRow>("m.") + "\n         " +
                                unsynced_media_from(conn) +
                                " AND m.id > ?3\n"
                                "         ORDER BY m.id ASC\n"
                                "         LIMIT ?1 OFFSET ?2");
  // The parameters are numbered, so the values go by ?1, ?2 and ?3 and not by their place in the
  // text, where ?3 comes first. The offset is fixed at 0.
  stmt.bind_all(limit, int64_t{0}, after_id);
  std::vector<UnsyncedMediaRow> rows;
  while (stmt.step()) {
    // The row is filled in place. If a column has the wrong type the exception discards the whole
    // vector, so no caller sees a half-read row.
    UnsyncedMediaRow& r = rows.emplace_back();
    read_media_columns(stmt, r, kStrictColumns);
  }
  return rows;
}

int64_t count_unsynced_media(Connection& conn) {
  Statement stmt = conn.prepare(std::string("SELECT COUNT(*) ") + unsynced_media_from(conn));
  // COUNT(*) without grouping yields exactly one row, even for an empty table, so the result of
  // step needs no test.
  stmt.step();
  return int_column(stmt, 0);
}

std::vector<std::pair<int64_t, int64_t>> get_synced_media_tag_pairs(Connection& conn) {
  // The map is joined twice, once for the media item and once for the tag. As both are inner
  // joins, an assignment with either side unpaired drops out.
  Statement stmt = conn.prepare(
      "SELECT sm.remote_id, st.remote_id\n"
      "         FROM media_tags mt\n"
      "         INNER JOIN sync_id_map sm ON sm.entity_type = 'media' AND sm.local_id = mt.media_id\n"
      "         INNER JOIN sync_id_map st ON st.entity_type = 'tag' AND st.local_id = mt.tag_id");
  std::vector<std::pair<int64_t, int64_t>> pairs;
  while (stmt.step()) pairs.emplace_back(int_column(stmt, 0), int_column(stmt, 1));
  return pairs;
}

void ensure_refused_media_table(Connection& conn) {
  try {
    // The primary key on remote_id is what lets remember_refused_media tell a new id from one
    // already noted.
    conn.execute_batch("CREATE TABLE IF NOT EXISTS sync_refused_media (remote_id INTEGER PRIMARY KEY)");
  } catch (const DbError& e) {
    log::warn(log::target::kDb, "Could not make the table of refused server media: {}", e.what());
  }
}

// The media table must exist already, because the trigger is created on it. The statements run in
// order and stop at the first failure, so a trigger that cannot be made also leaves
// sync_removed_media unmade.
void ensure_removed_files_table(Connection& conn) {
  try {
    // A file catalogued again at that path (a new file of that name) is no longer a removed one.
    conn.execute_batch(
        "CREATE TABLE IF NOT EXISTS sync_removed_files (file_path TEXT PRIMARY KEY);"
        "CREATE TRIGGER IF NOT EXISTS sync_removed_file_catalogued AFTER INSERT ON media BEGIN "
        "DELETE FROM sync_removed_files WHERE file_path = NEW.file_path; END;"
        "CREATE TABLE IF NOT EXISTS sync_removed_media (remote_id INTEGER PRIMARY KEY);");
  } catch (const DbError& e) {
    log::warn(log::target::kDb, "Could not make the table of removed files: {}", e.what());
  }
}

bool is_removed_file(Connection& conn, const std::string& file_path) {
  // The column has SQLite's default collation, so the path must match byte for byte: a difference
  // in letter case alone makes it another file.
  Statement stmt = conn.prepare_cached("SELECT 1 FROM sync_removed_files WHERE file_path = ?1");
  stmt.bind_all(file_path);
  return stmt.step();
}

void remember_removed_media(Connection& conn, int64_t remote_id) {
  // A record noted twice keeps its single row: the primary key conflict is ignored and raises no
  // error.
  conn.prepare_cached("INSERT OR IGNORE INTO sync_removed_media (remote_id) VALUES (?1)").bind(1, remote_id).execute();
}

bool is_removed_media(Connection& conn, int64_t remote_id) {
  Statement stmt = conn.prepare_cached("SELECT 1 FROM sync_removed_media WHERE remote_id = ?1");
  stmt.bind_all(remote_id);
  // Whether a row exists is the whole answer. The statement is reset as it goes out of scope, so
  // the cached query does not stay open on the connection.
  return stmt.step();
}

namespace {

// The table of each flag, the column it notes and the change that sends it.
struct ServerFlagTable {
  const char* table;
  const char* column;
  // While a change of this action still waits in the outbox, the flag is this PC's own, and
  // note_flags_from_server leaves the item out.
  OutboxAction sends;
};

// Table and column names cannot be bound as parameters, so callers format them into the SQL. They
// come only from the constants here.
ServerFlagTable server_flag_table(ServerFlag flag) {
  return flag == ServerFlag::trash ? ServerFlagTable{"sync_server_trash", "is_deleted", OutboxAction::media_delete}
                                   : ServerFlagTable{"sync_server_stars", "is_favorite", OutboxAction::media_favorite};
}

}  // namespace

void ensure_server_flag_tables(Connection& conn) {
  for (const ServerFlag flag : {ServerFlag::trash, ServerFlag::star}) {
    const ServerFlagTable t = server_flag_table(flag);
    // Each flag has its own try, so a failure with the trash table does not keep the star table
    // from being made.
    try {
      // UPDATE OF fires whenever the column is assigned, even with the value it had, so the WHEN
      // clause compares old and new: is_favorite going from 1 to 1 keeps the note, from 1 to 0
      // deletes it. IS NOT also compares correctly when one side is NULL.
      conn.execute_batch(fmt::format(
          "CREATE TABLE IF NOT EXISTS {0} (media_id INTEGER PRIMARY KEY);"
          "CREATE TRIGGER IF NOT EXISTS {0}_changed AFTER UPDATE OF {1} ON media "
          "WHEN OLD.{1} IS NOT NEW.{1} BEGIN DELETE FROM {0} WHERE media_id = NEW.id; END;",
          t.table, t.column));
    } catch (const DbError& e) {
      log::warn(log::target::kDb, "Could not make the table of what the server had ({}): {}", t.table, e.what());
    }
  }
}

// Must run while sync_id_map and sync_outbox still hold their rows: with the map emptied the join
// finds nothing, and the tables end up empty. It opens no transaction, so a caller that needs the
// deletes and inserts to succeed or fail together provides one.
void note_flags_from_server(Connection& conn) {
  for (const ServerFlag flag : {ServerFlag::trash, ServerFlag::star}) {
    const ServerFlagTable t = server_flag_table(flag);
    conn.execute_batch(fmt::format("DELETE FROM {}", t.table));
    // An item is noted if it is paired, has the flag set and has no queued change of that flag.
    // The outbox is matched by server id: a starred item with local id 5 and server id 90 is
    // skipped while a media_favorite row whose payload names 90 is queued.
    conn.prepare(fmt::format("INSERT OR IGNORE INTO {} (media_id) SELECT m.local_id FROM sync_id_map m "
                             "JOIN media ON media.id = m.local_id WHERE m.entity_type = 'media' AND media.{} = TRUE "
                             "AND NOT EXISTS (SELECT 1 FROM sync_outbox o WHERE o.action_type = ?1 "
                             "AND json_extract(o.payload_json, ?2) = m.remote_id)",
                             t.table, t.column))
        .bind_all(outbox_action_text(t.sends), payload_path(kPayloadOwnIds.remote))
        .execute();
  }
}

bool is_flag_from_server(Connection& conn, ServerFlag flag, int64_t media_id) {
  Statement stmt =
      conn.prepare_cached(fmt::format("SELECT 1 FROM {} WHERE media_id = ?1", server_flag_table(flag).table));
  stmt.bind_all(media_id);
  return stmt.step();
}

void ensure_sent_creates_table(Connection& conn) {
  try {
    conn.execute_batch(
        "CREATE TABLE IF NOT EXISTS sync_sent_creates (outbox_id INTEGER PRIMARY KEY, entity_type TEXT NOT NULL, "
        "local_id INTEGER NOT NULL, name TEXT NOT NULL)");
  } catch (const DbError& e) {
    log::warn(log::target::kDb, "Could not make the table of sent creates: {}", e.what());
  }
}

void remember_sent_create(Connection& conn, int64_t outbox_id, RecordKind kind, int64_t local_id,
                          const std::string& name) {
  // There is one row per outbox row, so remembering the same create again replaces the earlier
  // entry. The name is stored as a copy, and take_sent_create matches against it even after the
  // local tag or album has been renamed.
  conn.prepare_cached("INSERT OR REPLACE INTO sync_sent_creates (outbox_id, entity_type, local_id, name) "
                      "VALUES (?1, ?2, ?3, ?4)")
      .bind_all(outbox_id, record_kind_text(kind), local_id, name)
      .execute();
}

bool is_sent_create(Connection& conn, int64_t outbox_id) {
  Statement stmt = conn.prepare_cached("SELECT 1 FROM sync_sent_creates WHERE outbox_id = ?1");
  stmt.bind_all(outbox_id);
  return stmt.step();
}

std::optional<SentCreateRow> take_sent_create(Connection& conn, RecordKind kind,
                                              const std::string& name) {
  // Finding and deleting happen in one statement, so a create is handed out only once. If outbox
  // rows 4 and 9 both sent a tag of the same name, the first call returns 4, the second 9 and the
  // third none.
  Statement stmt = conn.prepare_cached(
      "DELETE FROM sync_sent_creates WHERE outbox_id = (SELECT outbox_id FROM sync_sent_creates "
      "WHERE entity_type = ?1 AND name = ?2 ORDER BY outbox_id LIMIT 1) RETURNING outbox_id, local_id");
  stmt.bind_all(record_kind_text(kind), name);
  // The row is deleted by the first step (at most one matches); the statement is reset when it goes.
  if (!stmt.step()) return std::nullopt;
  // Both numbers are copied into the result before stmt is destroyed and its row is gone.
  return SentCreateRow{stmt.get_int(0), stmt.get_int(1)};
}

void forget_sent_create(Connection& conn, int64_t outbox_id) {
  conn.prepare_cached("DELETE FROM sync_sent_creates WHERE outbox_id = ?1").bind_all(outbox_id).execute();
}

void forget_sent_creates(Connection& conn) { conn.execute_batch("DELETE FROM sync_sent_creates"); }

std::optional<std::string> named_row_name(Connection& conn, RecordKind kind, int64_t local_id) {
  // Any kind other than tag is looked up in albums, so callers must pass only tag or album.
  Statement stmt = conn.prepare_cached(kind == RecordKind::tag ? "SELECT name FROM tags WHERE id = ?1"
                                                               : "SELECT name FROM albums WHERE id = ?1");
  stmt.bind_all(local_id);
  if (!stmt.step()) return std::nullopt;
  // The strict reader throws on a NULL name, so none can only mean that the row is gone.
  return stmt.get_text(0);
}

// A caller that must tell a missing row from an empty colour or description has to ask
// named_row_name as well, since both give none here.
std::optional<std::string> named_row_extra(Connection& conn, RecordKind kind, int64_t local_id) {
  Statement stmt = conn.prepare_cached(kind == RecordKind::tag ? "SELECT color FROM tags WHERE id = ?1"
                                                               : "SELECT description FROM albums WHERE id = ?1");
  stmt.bind_all(local_id);
  if (!stmt.step()) return std::nullopt;
  return stmt.get_opt_text(0);
}

bool remember_refused_media(Connection& conn, int64_t remote_id) {
  // True only when the id is new: for one already noted the insert is ignored, no row changes and
  // the count is 0.
  return conn.prepare_cached("INSERT OR IGNORE INTO sync_refused_media (remote_id) VALUES (?1)")
             .bind(1, remote_id)
             .execute() > 0;
}

int64_t count_known_remote_media(Connection& conn) {
  // A refused record that also has a pair is left out of the second count so that it is not
  // counted twice: 10 pairs and 3 refused ids, one of them paired, make 12.
  Statement stmt = conn.prepare_cached(
      "SELECT (SELECT COUNT(*) FROM sync_id_map WHERE entity_type = 'media')\n"
      "     + (SELECT COUNT(*) FROM sync_refused_media r WHERE NOT EXISTS\n"
      "          (SELECT 1 FROM sync_id_map m WHERE m.entity_type = 'media' AND m.remote_id = r.remote_id))");
  stmt.step();
  return int_column(stmt, 0);
}

}  // namespace velvio::db
