// The statements of the favourite flag; see favorites.h.
#include "db/favorites.h"

#include <string>

namespace velvio::db {

void set_media_favorite(Connection& conn, int64_t media_id, bool is_favorite) {
  conn.prepare_cached("UPDATE media SET is_favorite = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2")
      .bind_all(is_favorite, media_id)
      .execute();
}

int64_t set_favorites(Connection& conn, std::span<const int64_t> ids, bool is_favorite) {
  // The SQL text grows with the number of ids, so it is prepared afresh instead of through the
  // statement cache. The whole list must fit within SQLite's limit on bound parameters, one of
  // which the flag takes.
  Statement stmt = conn.prepare("UPDATE media SET is_favorite = ?, updated_at = CURRENT_TIMESTAMP WHERE id IN (" +
                                placeholders(ids.size()) + ")");
  stmt.bind(1, is_favorite);
  // Parameter 1 holds the flag, so ids[0] goes to parameter 2; three ids fill parameters 2 to 4.
  for (size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 2), ids[i]);
  return stmt.execute();
}

std::optional<bool> media_is_favorite(Connection& conn, int64_t media_id) {
  Statement stmt = conn.prepare_cached("SELECT is_favorite FROM media WHERE id = ?1");
  stmt.bind_all(media_id);
  if (!stmt.step()) return std::nullopt;
  return stmt.get_int(0) != 0;
}

}  // namespace velvio::db
