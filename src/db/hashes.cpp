// The perceptual-hash statements: see hashes.h.
#include "db/hashes.h"

#include "db/queries.h"

namespace velvio::db {

// Any stored text, the failure marker included, takes a photo out of this selection. A caller can
// therefore ask again for the next batch after storing results, but gets the same rows back if it
// stores nothing.
std::vector<MediaPath> select_unhashed_photos(Connection& conn, int64_t limit) {
  Statement stmt = conn.prepare(
      "SELECT id, file_path FROM media\n"
      "         WHERE perceptual_hash IS NULL AND thumbnail_generated = TRUE AND media_type = 'photo' AND "
      "is_deleted = FALSE\n"
      "         ORDER BY id\n"
      "         LIMIT ?1");
  stmt.bind(1, limit);
  return read_media_paths(stmt);
}

// Unlike select_unhashed_photos, this leaves out files of size 0, so the count can be lower than
// the number of photos that function would return.
int64_t count_unhashed_photos(Connection& conn) {
  return conn
      .query_int(
          "SELECT COUNT(*) FROM media WHERE perceptual_hash IS NULL AND thumbnail_generated = TRUE AND media_type = "
          "'photo' AND is_deleted = FALSE AND file_size > 0")
      .value_or(0);
}

void store_perceptual_hash(Connection& conn, int64_t media_id, const std::string& hash_text) {
  conn.prepare_cached("UPDATE media SET perceptual_hash = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2")
      .bind_all(hash_text, media_id)
      .execute();
}

// With three writes of which the second breaks a constraint, the first and third are committed and
// one refusal is returned. An id without a row updates nothing and is not reported as refused.
std::vector<RefusedWrite> store_perceptual_hashes(Connection& conn, const std::vector<HashWrite>& writes) {
  std::vector<RefusedWrite> refused;
  // Refusals gathered so far are dropped first, so that each write is listed exactly once, with
  // the reason that ended the batch.
  auto refuse_all = [&](const std::string& reason) {
    refused.clear();
    for (const HashWrite& w : writes) refused.push_back({w.media_id, reason});
    return refused;
  };
  try {
    Transaction transaction(conn);
    for (const HashWrite& w : writes) {
      try {
        store_perceptual_hash(conn, w.media_id, w.hash_text);
      } catch (const DbError& e) {
        // SQLite can end the transaction itself on a serious error. Going on would run the
        // remaining updates outside it, each committing alone, while the earlier ones are already
        // undone.
        if (!conn.in_transaction()) return refuse_all(e.what());  // the catalogue rolled everything back
        refused.push_back({w.media_id, e.what()});
      }
    }
    transaction.commit();
  } catch (const DbError& e) {
    // Reached when the transaction cannot be started or its commit fails; in both cases no row of
    // the batch counts as stored.
    return refuse_all(e.what());
  }
  return refused;
}

// Columns are read by position, so the SELECT list and the indexes below must change together.
std::vector<HashedPhoto> load_hashed_photos(Connection& conn) {
  Statement stmt = conn.prepare(
      "SELECT id, perceptual_hash, file_size, width, height, date_taken FROM media\n"
      "         WHERE perceptual_hash IS NOT NULL AND perceptual_hash != 'FAILED' AND is_deleted = FALSE\n"
      "         ORDER BY id");
  std::vector<HashedPhoto> items;
  while (stmt.step()) {
    HashedPhoto item;
    item.id = stmt.get_int(0);
    item.hash = stmt.get_text(1);
    item.file_size = stmt.get_int(2);
    item.width = get_opt_int32(stmt, 3);
    item.height = get_opt_int32(stmt, 4);
    item.date_taken = stmt.get_opt_text(5);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace velvio::db
