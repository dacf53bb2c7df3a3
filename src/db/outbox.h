#pragma once
// The sync outbox table: changes waiting to be sent to the sync server, oldest first. Queued by
// commands and jobs on their own connections; read, deleted and marked by the sync task on its own.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace velvio::db {

// Adds one change on the caller's connection (inside the caller's transaction, if any).
void insert_outbox_change(Connection& conn, const std::string& action_type, const std::string& payload_json);

// One sync action for many media items: its type and its payload without the item's server id,
// as compact JSON text whose member names all sort before "remote_id".
struct MediaOutboxChange {
  std::string action_type;
  std::string payload_json;
  // A user's change of an item not uploaded yet is queued under its "local_id" and waits for the
  // upload (or the pairing with the record another PC uploaded); others are not queued for it.
  bool wait_for_upload = false;
};

// Queues the change for each of `media_ids` that has a server id (and, with `wait_for_upload`,
// each that has none but a catalogue row), in the order given (an id given twice is queued twice),
// in one statement on the caller's connection, so inside the caller's transaction. Each payload is
// the change's with "remote_id" (or "local_id") added as its last member: the text that queuing
// the item alone would write. Throws DbError.
void insert_media_outbox_changes(Connection& conn, const MediaOutboxChange& change, std::span<const int64_t> media_ids);
// Drops, on the caller's connection, what insert_media_outbox_changes queued of `change` under the
// local id of one of `media_ids`: the changes of those items still waiting for their upload. Throws
// DbError.
void delete_waiting_media_outbox_changes(Connection& conn, const MediaOutboxChange& change,
                                         std::span<const int64_t> media_ids);

struct OutboxRow {
  int64_t id = 0;
  std::string action_type;
  std::string payload_json;
  int32_t retry_count = 0;
};

// At most `limit` rows whose retry_count is below `max_attempts` and whose id is above `after_id`,
// in ascending id.
std::vector<OutboxRow> get_outbox_batch(Connection& conn, int64_t max_attempts, int64_t limit, int64_t after_id = 0);
void delete_outbox_row(Connection& conn, int64_t id);
// One more failed attempt, with its error text.
void record_outbox_failure(Connection& conn, int64_t id, const std::string& error);
// The row will not be sent again: its retry_count becomes `max_attempts`, with the error text.
void give_up_outbox_row(Connection& conn, int64_t id, int64_t max_attempts, const std::string& error);
// Rows that reached `max_attempts` and stay unsent.
int64_t count_given_up_outbox_rows(Connection& conn, int64_t max_attempts);
// The local id of the payload (at the path ?3, "$.local_id") of each row of action type ?2 that
// still waits to be sent (its retry_count below ?1), as a SELECT of one column.
inline constexpr const char* kPendingOutboxLocalIds =
    "SELECT local_id FROM (SELECT CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, ?3) "
    "END AS local_id FROM sync_outbox WHERE action_type = ?2 AND retry_count < ?1) WHERE local_id IS NOT NULL";
// Whether a row of `action_type` whose payload's `local_id` is `local_id` still waits to be sent
// (its retry_count below `max_attempts`).
bool has_pending_outbox_row(Connection& conn, const std::string& action_type, int64_t local_id, int64_t max_attempts);

// Whether the media row is still there and not purged, so a push may still upload it.
bool media_row_remains(Connection& conn, int64_t media_id);

}  // namespace velvio::db
