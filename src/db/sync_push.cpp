// The statements of the first full push; see sync_push.h.
#include "db/sync_push.h"

#include <string>

#include <fmt/format.h>

#include "core/outbox_action.h"
#include "core/outbox_payload.h"
#include "db/outbox.h"

namespace velvio::db {

namespace {

std::vector<MediaMatchRow> read_match_rows(Connection& conn, const char* condition) {
  // `condition` is pasted into the SQL as it stands, so it must be a fixed text such as the two
  // callers pass, never a value from data. A NULL `file_size` fails the size test as well, so
  // `file_size` is a number above 0 in what is read.
  Statement stmt = conn.prepare(fmt::format(
      "SELECT id, file_path, file_name, file_size, file_hash FROM media\n"
      "         WHERE {} AND file_size > 0\n"
      "         ORDER BY id ASC",
      condition));
  std::vector<MediaMatchRow> rows;
  while (stmt.step()) {
    // Column numbers follow the SELECT list and the order of the fields in `MediaMatchRow`; change
    // all three together.
    rows.push_back(MediaMatchRow{stmt.get_int(0), stmt.get_text(1), stmt.get_text(2), stmt.get_int(3),
                                 stmt.get_opt_text(4)});
  }
  return rows;
}

}  // namespace

std::vector<MediaMatchRow> get_media_match_rows(Connection& conn) { return read_match_rows(conn, "is_deleted = FALSE"); }

std::vector<MediaMatchRow> get_trashed_media_match_rows(Connection& conn) {
  return read_match_rows(conn, "is_deleted = TRUE AND is_purged = FALSE");
}

std::vector<UnsyncedAlbumRow> get_unsynced_albums(Connection& conn, int64_t outbox_max_attempts) {
  // The LEFT JOIN with the NULL test keeps albums without an own pair. The NOT IN subqueries must
  // not yield NULL: a single one would make the test unknown for the unlisted albums and drop them
  // all.
  Statement stmt = conn.prepare(
      "SELECT a.id, a.name, a.description\n"
      "         FROM albums a\n"
      "         LEFT JOIN sync_id_map sim ON sim.entity_type = 'album' AND sim.local_id = a.id\n"
      "         WHERE sim.remote_id IS NULL\n"
      "           AND a.id NOT IN (SELECT local_id FROM sync_id_extra WHERE entity_type = 'album')\n"
      "           AND a.id NOT IN (" + std::string(kPendingOutboxLocalIds) + ")\n"
      "         ORDER BY a.id ASC");
  // The outer query has no parameters, so these three belong to `kPendingOutboxLocalIds` and must
  // keep its order.
  stmt.bind_all(outbox_max_attempts, outbox_action_text(OutboxAction::album_create), payload_path(kPayloadOwnIds.local));
  std::vector<UnsyncedAlbumRow> rows;
  while (stmt.step()) rows.push_back(UnsyncedAlbumRow{stmt.get_int(0), stmt.get_text(1), stmt.get_opt_text(2)});
  return rows;
}

std::vector<std::pair<int64_t, int64_t>> get_synced_album_media_pairs(Connection& conn) {
  // Uses own pairs only: an album with own id 31 and further id 40 gives its items under 31 alone.
  Statement stmt = conn.prepare(
      "SELECT sa.remote_id, sm.remote_id\n"
      "         FROM album_media am\n"
      "         INNER JOIN sync_id_map sa ON sa.entity_type = 'album' AND sa.local_id = am.album_id\n"
      "         INNER JOIN sync_id_map sm ON sm.entity_type = 'media' AND sm.local_id = am.media_id");
  std::vector<std::pair<int64_t, int64_t>> pairs;
  while (stmt.step()) pairs.emplace_back(stmt.get_int(0), stmt.get_int(1));
  return pairs;
}

}  // namespace velvio::db
