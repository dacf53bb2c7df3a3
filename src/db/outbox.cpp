/*
 * Keeps the queue of changes waiting to be sent to the server, in the table sync_outbox. Inserts
 * add rows whose payload names an item by server id or, until it has one, by local id. A sender
 * reads batches in id order, then deletes a row that went through or records its failure. The
 * retry count is the row's only state: below the caller's max_attempts it is pending, from there
 * on given up but still stored, so callers must pass the same limit throughout.
 */
#include "db/outbox.h"

#include "core/outbox_payload.h"

namespace velvio::db {

void insert_outbox_change(Connection& conn, const std::string& action_type, const std::string& payload_json) {
  conn.prepare_cached("INSERT INTO sync_outbox (action_type, payload_json) VALUES (?1, ?2)")
      .bind_all(action_type, payload_json)
      .execute();
}

namespace {

// json_set adds the server id (at ?4, "$.remote_id") after the members already there; the ids come
// through json_each, one bound text however many there are, which keeps their order and repeats.
constexpr const char* kInsertMediaChanges =
    "INSERT INTO sync_outbox (action_type, payload_json) "
    "SELECT ?1, json_set(?2, ?4, s.remote_id) ";

// The same, and an item without a server id (while its row remains) under its local id (at ?5).
constexpr const char* kInsertMediaChangesWaiting =
    "INSERT INTO sync_outbox (action_type, payload_json) "
    "SELECT ?1, CASE WHEN s.remote_id IS NOT NULL THEN json_set(?2, ?4, s.remote_id) "
    "ELSE json_set(?2, ?5, j.value) END "
    "FROM json_each(?3) AS j LEFT JOIN sync_id_map s ON s.entity_type = 'media' AND s.local_id = j.value "
    "WHERE s.remote_id IS NOT NULL OR EXISTS (SELECT 1 FROM media m WHERE m.id = j.value AND m.is_purged = FALSE) "
    "ORDER BY j.key";

}  // namespace

// Queues one row per listed id, in list order. With item 4 mapped to server id 70 and item 9
// unmapped, the list 4, 9 gives one row for 70, and with wait_for_upload a second one under local
// id 9.
void insert_media_outbox_changes(Connection& conn, const MediaOutboxChange& change, std::span<const int64_t> media_ids) {
  if (media_ids.empty()) return;
  const std::string list = json_id_list(media_ids);
  if (change.wait_for_upload) {
    conn.prepare_cached(kInsertMediaChangesWaiting)
        .bind_all(change.action_type, change.payload_json, list, payload_path(kPayloadOwnIds.remote),
                  payload_path(kPayloadOwnIds.local))
        .execute();
    return;
  }
  // The inner join silently leaves out items without a server id.
  conn.prepare_cached(std::string(kInsertMediaChanges) +
                      "FROM json_each(?3) AS j JOIN sync_id_map s ON s.entity_type = 'media' AND s.local_id = j.value "
                      "ORDER BY j.key")
      .bind_all(change.action_type, change.payload_json, list, payload_path(kPayloadOwnIds.remote))
      .execute();
}

// Matches on the whole payload text, so the change must carry the same action and payload as when
// it was queued. Rows stored under a server id stay; given-up ones under a local id go too.
void delete_waiting_media_outbox_changes(Connection& conn, const MediaOutboxChange& change,
                                         std::span<const int64_t> media_ids) {
  if (media_ids.empty()) return;
  // The same json_set as the insert's gives the very text it stored.
  conn.prepare_cached(
          "DELETE FROM sync_outbox WHERE action_type = ?1 "
          "AND payload_json IN (SELECT json_set(?2, ?4, j.value) FROM json_each(?3) AS j)")
      .bind_all(change.action_type, change.payload_json, json_id_list(media_ids), payload_path(kPayloadOwnIds.local))
      .execute();
}

// Passing the last id of one batch as after_id continues behind it, even when rows of that batch
// failed and are still pending.
std::vector<OutboxRow> get_outbox_batch(Connection& conn, int64_t max_attempts, int64_t limit, int64_t after_id) {
  Statement stmt = conn.prepare_cached(
      "SELECT id, action_type, payload_json, retry_count FROM sync_outbox WHERE retry_count < ?1 AND id > ?3 "
      "ORDER BY id ASC LIMIT ?2");
  // Values follow the parameter numbers, not their order in the text: limit is ?2, after_id ?3.
  stmt.bind_all(max_attempts, limit, after_id);
  std::vector<OutboxRow> rows;
  while (stmt.step()) {
    rows.push_back({stmt.get_int(0), stmt.get_text(1), stmt.get_text(2), static_cast<int32_t>(stmt.get_int(3))});
  }
  return rows;
}

void delete_outbox_row(Connection& conn, int64_t id) {
  conn.prepare_cached("DELETE FROM sync_outbox WHERE id = ?1").bind_all(id).execute();
}

// With a limit of 5, a row at 4 goes to 5 here and drops out of later batches.
void record_outbox_failure(Connection& conn, int64_t id, const std::string& error) {
  conn.prepare_cached("UPDATE sync_outbox SET retry_count = retry_count + 1, last_error = ?2 WHERE id = ?1")
      .bind_all(id, error)
      .execute();
}

// Jumps straight to the limit, for a failure that should not be retried.
void give_up_outbox_row(Connection& conn, int64_t id, int64_t max_attempts, const std::string& error) {
  conn.prepare_cached("UPDATE sync_outbox SET retry_count = ?2, last_error = ?3 WHERE id = ?1")
      .bind_all(id, max_attempts, error)
      .execute();
}

int64_t count_given_up_outbox_rows(Connection& conn, int64_t max_attempts) {
  Statement stmt = conn.prepare_cached("SELECT COUNT(*) FROM sync_outbox WHERE retry_count >= ?1");
  stmt.bind_all(max_attempts);
  // COUNT(*) yields a row even for an empty table, so the result needs no test.
  stmt.step();
  return stmt.get_int(0);
}

// Finds rows queued under the local id, not those under a server id. The CASE keeps json_extract
// away from malformed payloads, which would fail the whole query; they give NULL and match
// nothing.
bool has_pending_outbox_row(Connection& conn, const std::string& action_type, int64_t local_id, int64_t max_attempts) {
  Statement stmt = conn.prepare_cached(
      "SELECT 1 FROM sync_outbox WHERE action_type = ?1 AND retry_count < ?3 "
      "AND CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, ?4) END = ?2 LIMIT 1");
  stmt.bind_all(action_type, local_id, max_attempts, payload_path(kPayloadOwnIds.local));
  return stmt.step();
}

// A purged item counts as gone although its row is still in the table, the same test the waiting
// insert applies.
bool media_row_remains(Connection& conn, int64_t media_id) {
  Statement stmt = conn.prepare_cached("SELECT 1 FROM media WHERE id = ?1 AND is_purged = FALSE");
  stmt.bind_all(media_id);
  return stmt.step();
}

}  // namespace velvio::db
