/*
 * Reads and writes the key-value settings and keeps the pairing of local rows with server ids,
 * with all state in the database behind the Connection passed in. A row's main pair sits in
 * sync_id_map and its further server ids in sync_id_extra; lookups by server id search both
 * tables, while get_remote_id sees the main pair alone. On a catalogue that lacks the side tables,
 * ensure_sync_id_extras has to run before the functions that use them, because SQLite cannot
 * prepare a statement on a missing table. The remaining side tables hold small sets of facts that
 * one sync step notes and a later one reads.
 */
#include "db/settings.h"

#include <fmt/format.h>

#include "utils/shared_root.h"

namespace velvio::db {

std::optional<std::string> get_setting(Connection& conn, const std::string& key) {
  Statement stmt = conn.prepare_cached("SELECT value FROM settings WHERE key = ?1");
  stmt.bind(1, key);
  if (!stmt.step()) return std::nullopt;
  return stmt.get_text(0);
}

// An upsert: ?2 serves both the insert and the update, so two bound values are enough. ON
// CONFLICT(key) needs a unique key column, and an existing row is updated in place, which leaves
// its other columns alone.
void set_setting(Connection& conn, const std::string& key, const std::string& value) {
  conn.prepare(
          "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP)\n"
          "         ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = CURRENT_TIMESTAMP")
      .bind_all(key, value)
      .execute();
}

void delete_setting(Connection& conn, const std::string& key) {
  conn.prepare_cached("DELETE FROM settings WHERE key = ?1").bind(1, key).execute();
}

// Looks in sync_id_map alone. For a row with main pair 40 and further id 55 it answers 40;
// get_remote_ids gives both.
std::optional<int64_t> get_remote_id(Connection& conn, RecordKind kind, int64_t local_id) {
  Statement stmt = conn.prepare_cached("SELECT remote_id FROM sync_id_map WHERE entity_type = ?1 AND local_id = ?2");
  stmt.bind_all(record_kind_text(kind), local_id);
  return stmt.step_int();
}

// Only a DbError becomes "no id", so a caller cannot tell a failed query from an unpaired item;
// other exceptions pass through.
std::optional<int64_t> get_media_remote_id(Connection& conn, int64_t media_id) {
  try {
    return get_remote_id(conn, RecordKind::media, media_id);
  } catch (const DbError&) {
    return std::nullopt;
  }
}

std::optional<int64_t> get_local_id(Connection& conn, RecordKind kind, int64_t remote_id) {
  // LIMIT 1 keeps the answer to one row even if both tables hold the server id.
  Statement stmt = conn.prepare_cached(
      "SELECT local_id FROM sync_id_map WHERE entity_type = ?1 AND remote_id = ?2\n"
      "         UNION ALL SELECT local_id FROM sync_id_extra WHERE entity_type = ?1 AND remote_id = ?2\n"
      "         LIMIT 1");
  stmt.bind_all(record_kind_text(kind), remote_id);
  return stmt.step_int();
}

void add_remote_id(Connection& conn, RecordKind kind, int64_t local_id, int64_t remote_id) {
  // Three cases. A row without a main pair gets this id as its main one; a row already paired with
  // the same id is left as it is; otherwise the id goes to the side table. With row 7 paired to
  // 40, adding 55 stores 55 -> 7 in sync_id_extra and get_remote_id still answers 40.
  const auto current = get_remote_id(conn, kind, local_id);
  if (!current) {
    set_remote_id(conn, kind, local_id, remote_id);
  } else if (*current != remote_id) {
    // The side table's key is kind and server id, so REPLACE takes the id from any other row that
    // had it there: a further id points to one local row at a time.
    conn.prepare("INSERT OR REPLACE INTO sync_id_extra (entity_type, remote_id, local_id) VALUES (?1, ?2, ?3)")
        .bind_all(record_kind_text(kind), remote_id, local_id)
        .execute();
  }
}

void move_remote_id(Connection& conn, RecordKind kind, int64_t remote_id, int64_t to_local_id) {
  // The id may be a main pair or a further one, so both tables are cleared. This has to come
  // before add_remote_id, or the new pairing would be deleted with the old. A table name cannot be
  // a bound parameter, hence the formatting from this fixed list.
  for (const char* table : {"sync_id_map", "sync_id_extra"}) {
    conn.prepare(fmt::format("DELETE FROM {} WHERE entity_type = ?1 AND remote_id = ?2", table))
        .bind_all(record_kind_text(kind), remote_id)
        .execute();
  }
  add_remote_id(conn, kind, to_local_id, remote_id);
}

std::vector<int64_t> get_remote_ids(Connection& conn, RecordKind kind, int64_t local_id) {
  std::vector<int64_t> out;
  // UNION, unlike UNION ALL, drops duplicates, so an id present in both tables is returned once.
  Statement stmt = conn.prepare_cached(
      "SELECT remote_id FROM sync_id_map WHERE entity_type = ?1 AND local_id = ?2\n"
      "         UNION SELECT remote_id FROM sync_id_extra WHERE entity_type = ?1 AND local_id = ?2\n"
      "         ORDER BY remote_id");
  stmt.bind_all(record_kind_text(kind), local_id);
  while (stmt.step()) out.push_back(stmt.get_int(0));
  return out;
}

// Can be run again at no cost, but IF NOT EXISTS also means that a column changed here does not
// reach a catalogue that already has the table. The primary keys carry rules used elsewhere: they
// make the INSERT OR IGNORE calls below harmless when repeated, and the three-part key of
// sync_twin_links lets one server id hold many items.
void ensure_sync_id_extras(Connection& conn) {
  conn.execute_batch(
      "CREATE TABLE IF NOT EXISTS sync_id_extra (\n"
      "    entity_type TEXT NOT NULL,\n"
      "    remote_id INTEGER NOT NULL,\n"
      "    local_id INTEGER NOT NULL,\n"
      "    PRIMARY KEY (entity_type, remote_id)\n"
      ");\n"
      "CREATE TABLE IF NOT EXISTS sync_twin_links (\n"
      "    entity_type TEXT NOT NULL,\n"
      "    remote_id INTEGER NOT NULL,\n"
      "    media_id INTEGER NOT NULL,\n"
      "    PRIMARY KEY (entity_type, remote_id, media_id)\n"
      ");\n"
      "CREATE TABLE IF NOT EXISTS sync_deleted_named (\n"
      "    entity_type TEXT NOT NULL,\n"
      "    remote_id INTEGER NOT NULL,\n"
      "    PRIMARY KEY (entity_type, remote_id)\n"
      ");\n"
      "CREATE TABLE IF NOT EXISTS sync_pulled_twins (\n"
      "    entity_type TEXT NOT NULL,\n"
      "    local_id INTEGER NOT NULL,\n"
      "    PRIMARY KEY (entity_type, local_id)\n"
      ")");
}

void remember_pulled_twins(Connection& conn, RecordKind kind, int64_t local_id) {
  conn.prepare_cached("INSERT OR IGNORE INTO sync_pulled_twins (entity_type, local_id) VALUES (?1, ?2)")
      .bind_all(record_kind_text(kind), local_id)
      .execute();
}

bool has_pulled_twins(Connection& conn) {
  Statement stmt = conn.prepare_cached("SELECT 1 FROM sync_pulled_twins LIMIT 1");
  return stmt.step();
}

std::vector<std::pair<RecordKind, int64_t>> take_pulled_twins(Connection& conn) {
  std::vector<std::pair<RecordKind, int64_t>> out;
  Statement stmt = conn.prepare_cached("SELECT entity_type, local_id FROM sync_pulled_twins ORDER BY entity_type, local_id");
  while (stmt.step()) {
    // A row with an unknown kind is skipped here but still goes with the DELETE below, so it does
    // not come back on the next call.
    if (const auto kind = parse_record_kind(stmt.get_text(0))) out.emplace_back(*kind, stmt.get_int(1));
  }
  // Runs after the whole list is read; if reading throws, the rows stay for another attempt.
  conn.execute_batch("DELETE FROM sync_pulled_twins");
  return out;
}

void remember_deleted_named(Connection& conn, RecordKind kind, int64_t remote_id) {
  conn.prepare_cached("INSERT OR IGNORE INTO sync_deleted_named (entity_type, remote_id) VALUES (?1, ?2)")
      .bind_all(record_kind_text(kind), remote_id)
      .execute();
}

bool is_deleted_named(Connection& conn, RecordKind kind, int64_t remote_id) {
  Statement stmt = conn.prepare_cached("SELECT 1 FROM sync_deleted_named WHERE entity_type = ?1 AND remote_id = ?2");
  stmt.bind_all(record_kind_text(kind), remote_id);
  return stmt.step();
}

void remember_twin_link(Connection& conn, RecordKind kind, int64_t remote_id, int64_t media_id) {
  conn.prepare_cached("INSERT OR IGNORE INTO sync_twin_links (entity_type, remote_id, media_id) VALUES (?1, ?2, ?3)")
      .bind_all(record_kind_text(kind), remote_id, media_id)
      .execute();
}

void forget_twin_links(Connection& conn, RecordKind kind, int64_t media_id,
                       const std::vector<int64_t>& remote_ids) {
  // The key covers all three columns, so each pass removes at most one link. An empty list, or a
  // link that was never stored, changes nothing.
  for (int64_t remote_id : remote_ids) {
    conn.prepare_cached("DELETE FROM sync_twin_links WHERE entity_type = ?1 AND remote_id = ?2 AND media_id = ?3")
        .bind_all(record_kind_text(kind), remote_id, media_id)
        .execute();
  }
}

std::vector<int64_t> twin_links(Connection& conn, RecordKind kind, int64_t remote_id) {
  Statement stmt = conn.prepare_cached(
      "SELECT media_id FROM sync_twin_links WHERE entity_type = ?1 AND remote_id = ?2 ORDER BY media_id");
  stmt.bind_all(record_kind_text(kind), remote_id);
  std::vector<int64_t> out;
  while (stmt.step()) out.push_back(stmt.get_int(0));
  return out;
}

// Replacing relies on a uniqueness rule in sync_id_map, without which REPLACE would simply add a
// second row. The former server id is not moved to sync_id_extra; add_remote_id is the call that
// keeps it.
void set_remote_id(Connection& conn, RecordKind kind, int64_t local_id, int64_t remote_id) {
  conn.prepare_cached("INSERT OR REPLACE INTO sync_id_map (entity_type, local_id, remote_id) VALUES (?1, ?2, ?3)")
      .bind_all(record_kind_text(kind), local_id, remote_id)
      .execute();
}

// Counts the main pairs of media only, not those of other kinds or further ids. COUNT(*) yields a
// row even for an empty table, so the result of step needs no check.
int64_t count_sync_ids(Connection& conn) {
  Statement stmt = conn.prepare_cached("SELECT COUNT(*) FROM sync_id_map WHERE entity_type = ?1");
  stmt.bind(1, record_kind_text(RecordKind::media));
  stmt.step();
  return stmt.get_int(0);
}

bool has_synced(Connection& conn) {
  // The first condition asks that both keys exist, whatever their values. The parentheses around
  // the OR group matter, since AND binds tighter and a lone outbox row would otherwise be enough.
  // The CAST turns a position such as '128' into 128, while '0' or text that is not a number gives
  // 0 and does not count.
  Statement stmt = conn.prepare_cached(
      "SELECT (SELECT COUNT(*) FROM settings WHERE key IN (?1, ?2)) = 2"
      " AND (EXISTS (SELECT 1 FROM settings WHERE key = ?3 AND value = 'true')"
      " OR EXISTS (SELECT 1 FROM settings WHERE key = ?4 AND CAST(value AS INTEGER) != 0)"
      " OR EXISTS (SELECT 1 FROM settings WHERE key = ?5 AND value = 'true')"
      " OR EXISTS (SELECT 1 FROM sync_id_map) OR EXISTS (SELECT 1 FROM sync_outbox))");
  stmt.bind_all(setting::kSyncServerUrl, setting::kDeviceUuid, setting::kSyncInitialPushDone,
                setting::kSyncLastChangeId, setting::kSyncWasReset);
  return stmt.step() && stmt.get_int(0) != 0;
}

std::optional<std::string> read_shared_root(Connection& conn) {
  // normalize_shared_root runs inside the try as well, so an exception from it also ends as "no
  // shared root".
  try {
    auto value = get_setting(conn, setting::kSyncSharedRoot);
    if (!value) return std::nullopt;
    return normalize_shared_root(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velvio::db
