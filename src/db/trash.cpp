// The statements of the trash; see trash.h.
#include "db/trash.h"

#include <string>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/column_readers.h"

namespace velvio::db {

int64_t soft_delete_media(Connection& conn, const std::vector<int64_t>& ids) {
  if (ids.empty()) return 0;
  // The text holds one placeholder per id, so it varies with the list's length and is not cached,
  // and SQLite's parameter limit bounds the list. The item's state is not tested: one already in
  // the trash gets a new deleted_at and is counted again.
  Statement stmt = conn.prepare("UPDATE media SET is_deleted = TRUE, deleted_at = CURRENT_TIMESTAMP WHERE id IN (" +
                                placeholders(ids.size()) + ")");
  bind_ids(stmt, ids);
  return stmt.execute();
}

void to_json(Json& j, const TrashedMedia& m) {
  j = Json::object();
  j["id"] = m.id;
  j["file_name"] = m.file_name;
  j["file_path"] = m.file_path;
  j["media_type"] = m.media_type;
  j["date_taken"] = opt_json(m.date_taken);
  j["deleted_at"] = opt_json(m.deleted_at);
  j["thumbnail_generated"] = m.thumbnail_generated;
}

int64_t count_trashed_media(Connection& conn) {
  return conn.query_int("SELECT COUNT(*) FROM media WHERE is_deleted = TRUE AND is_purged = FALSE").value_or(0);
}

std::vector<TrashedMedia> get_trashed_media(Connection& conn, int64_t offset, int64_t limit) {
  // All items moved by one soft_delete_media statement share the same deleted_at, so the id is
  // needed as a tie-breaker; without it, pages could repeat or miss items.
  Statement stmt = conn.prepare_cached(
      "SELECT id, file_name, file_path, media_type, date_taken, deleted_at, thumbnail_generated FROM media "
      "WHERE is_deleted = TRUE AND is_purged = FALSE ORDER BY deleted_at DESC, id DESC LIMIT ?1 OFFSET ?2");
  // The limit is bound first, the reverse of the function's parameter order.
  stmt.bind_all(limit, offset);
  std::vector<TrashedMedia> page;
  while (stmt.step()) {
    // Filled by position, so the select list must keep the order of TrashedMedia's fields.
    page.push_back({stmt.get_int(0), stmt.get_text(1), stmt.get_text(2), stmt.get_text(3), stmt.get_opt_text(4),
                    stmt.get_opt_text(5), stmt.get_bool(6)});
  }
  return page;
}

std::vector<int64_t> restore_trashed_media(Connection& conn, std::span<const int64_t> ids) {
  std::vector<int64_t> restored;
  if (ids.empty()) return restored;
  // The ids travel as one JSON array in a single parameter, so the text is the same for any list
  // length and can be cached. With ids 5, 5 and 8, where 8 is live, only 5 comes back, once.
  Statement stmt = conn.prepare_cached(
      "UPDATE media SET is_deleted = FALSE, deleted_at = NULL WHERE id IN (SELECT value FROM json_each(?1)) "
      "AND is_deleted = TRUE AND is_purged = FALSE RETURNING id");
  stmt.bind(1, json_id_list(ids));
  while (stmt.step()) restored.push_back(stmt.get_int(0));
  return restored;
}

void restore_synced_media(Connection& conn, int64_t id) {
  // Matches on the id alone, so unlike restore_trashed_media it also clears is_purged.
  conn.prepare_cached("UPDATE media SET is_deleted = FALSE, is_purged = FALSE, deleted_at = NULL WHERE id = ?1")
      .bind(1, id)
      .execute();
}

std::optional<bool> media_is_deleted(Connection& conn, int64_t media_id) {
  Statement stmt = conn.prepare_cached("SELECT is_deleted FROM media WHERE id = ?1");
  stmt.bind_all(media_id);
  // A missing row has to stay distinct from a live item, which gives false.
  if (!stmt.step()) return std::nullopt;
  return stmt.get_int(0) != 0;
}

void fold_in_old_trash_log(Connection& conn) {
  try {
    // Catalogues without the table leave here, before a write transaction is opened.
    if (conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'media_trash_log'")
            .value_or(0) == 0) {
      return;
    }
    // The triggers belong to the media table, so dropping the log alone would leave them behind,
    // and later writes to is_deleted would fail on the missing table. Logged items that no longer
    // have a media row match nothing in the UPDATE and vanish with the log.
    Transaction tx(conn);
    // The triggers go first: they would drop the table's rows while its moves are written.
    conn.execute_batch(
        "DROP TRIGGER IF EXISTS media_trash_log_on_media_write;"
        "DROP TRIGGER IF EXISTS media_trash_log_on_media_delete;"
        "UPDATE media SET is_deleted = l.is_deleted, deleted_at = l.deleted_at FROM media_trash_log l "
        "WHERE l.media_id = media.id;"
        "DROP TABLE media_trash_log;");
    tx.commit();
  } catch (const DbError& e) {
    // The error ends here so that start-up can go on without the change.
    log::warn(log::target::kDb, "Could not write the moves to the trash an earlier build left pending: {}", e.what());
  }
}

}  // namespace velvio::db
