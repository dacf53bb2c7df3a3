// The statements of albums and their members; see albums.h.
#include "db/albums.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "db/browsing_tables.h"
#include "db/settings.h"

namespace velvio::db {
namespace {


Album read_album(const Statement& stmt) {
  return {.id = stmt.get_int(0),
          .name = stmt.get_text(1),
          .description = stmt.get_opt_text(2),
          .cover_media_id = stmt.get_opt_int(3),
          .is_smart = stmt.get_bool(4),
          .item_count = stmt.get_int(7),
          .created_at = stmt.get_text(5),
          .updated_at = stmt.get_text(6)};
}

// The links of the album that the SQL expression `album` names, with their items; the condition
// that the item is live (not in the trash, not empty); the album's page order.
std::string album_links(std::string_view album) {
  return fmt::format("FROM album_media am INNER JOIN media m ON m.id = am.media_id WHERE am.album_id = {}", album);
}
constexpr const char* kLiveItem = "m.is_deleted = FALSE AND m.file_size > 0";
constexpr const char* kPageOrder = "ORDER BY am.sort_order, m.date_taken DESC, m.id DESC";

// The number of live items of that album, as its page lists them: read from the links' page keys
// where the catalogue has them.
std::string count_album_media_sql(Connection& conn, std::string_view album) {
  return has_browsing_tables(conn) ? fmt::format("SELECT COUNT(*) FROM album_page_keys WHERE album_id = {}", album)
                                   : fmt::format("SELECT COUNT(*) {} AND {}", album_links(album), kLiveItem);
}

// The columns of an Album, from albums a, each album with the number of live items its page shows.
std::string album_columns(Connection& conn) {
  return fmt::format(
      "SELECT a.id, a.name, a.description, a.cover_media_id, a.is_smart, a.created_at, a.updated_at, ({}) AS "
      "item_count FROM albums a",
      count_album_media_sql(conn, "a.id"));
}

}  // namespace

int64_t insert_album(Connection& conn, const std::string& name, const std::optional<std::string>& description) {
  conn.prepare_cached("INSERT INTO albums (name, description, is_smart) VALUES (?1, ?2, FALSE)")
      .bind_all(name, description)
      .execute();
  return conn.last_insert_rowid();
}

void update_album(Connection& conn, int64_t album_id, const std::string& name,
                  const std::optional<std::string>& description) {
  conn.prepare_cached("UPDATE albums SET name = ?1, description = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?3")
      .bind_all(name, description, album_id)
      .execute();
}

void delete_album(Connection& conn, int64_t album_id) {
  conn.prepare_cached("DELETE FROM album_media WHERE album_id = ?1").bind(1, album_id).execute();
  conn.prepare_cached("DELETE FROM albums WHERE id = ?1").bind(1, album_id).execute();
}

void set_album_cover(Connection& conn, int64_t album_id, std::optional<int64_t> media_id) {
  conn.prepare_cached("UPDATE albums SET cover_media_id = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2")
      .bind_all(media_id, album_id)
      .execute();
}

void touch_album(Connection& conn, int64_t album_id) {
  conn.prepare_cached("UPDATE albums SET updated_at = CURRENT_TIMESTAMP WHERE id = ?1").bind(1, album_id).execute();
}

std::vector<Album> get_albums(Connection& conn) {
  Statement stmt = conn.prepare_cached(album_columns(conn) + " ORDER BY a.updated_at DESC");
  std::vector<Album> albums;
  while (stmt.step()) albums.push_back(read_album(stmt));
  return albums;
}

std::optional<Album> get_album(Connection& conn, int64_t album_id) {
  Statement stmt = conn.prepare_cached(album_columns(conn) + " WHERE a.id = ?1");
  stmt.bind(1, album_id);
  if (!stmt.step()) return std::nullopt;
  return read_album(stmt);
}

int64_t insert_album_media(Connection& conn, int64_t album_id, std::span<const int64_t> media_ids) {
  if (media_ids.empty()) return 0;
  // Both ids of every pair are integers formatted here; nothing the caller sent as text reaches the SQL.
  std::string sql = "INSERT OR IGNORE INTO album_media (album_id, media_id) VALUES ";
  for (size_t i = 0; i < media_ids.size(); ++i) {
    fmt::format_to(std::back_inserter(sql), "{}({},{})", i ? "," : "", album_id, media_ids[i]);
  }
  return conn.prepare(sql).execute();
}

int64_t delete_album_media(Connection& conn, int64_t album_id, std::span<const int64_t> media_ids) {
  if (media_ids.empty()) return 0;
  Statement stmt = conn.prepare("DELETE FROM album_media WHERE album_id = ? AND media_id IN (" +
                                placeholders(media_ids.size()) + ")");
  stmt.bind(1, album_id);
  for (size_t i = 0; i < media_ids.size(); ++i) stmt.bind(static_cast<int>(i + 2), media_ids[i]);
  return stmt.execute();
}

std::vector<MediaItem> get_album_media(Connection& conn, int64_t album_id, int64_t offset, int64_t limit) {
  auto root = read_shared_root(conn);
  // The page's links are chosen first, from the links' page keys (or the links and a narrow index of
  // live items), so the walk to the offset carries only the keys; then only the page's rows are read
  // from the table. CROSS JOIN keeps the page as the outer loop: SQLite would otherwise walk all the
  // album's links again.
  const std::string page =
      has_browsing_tables(conn)
          ? std::string("SELECT k.sort_order, k.media_id AS id FROM album_page_keys k WHERE k.album_id = ?1 "
                        "ORDER BY k.sort_order, k.date_taken DESC, k.media_id DESC")
          : fmt::format("SELECT am.sort_order, m.id {} AND {}\n{}", album_links("?1"), kLiveItem, kPageOrder);
  Statement stmt = conn.prepare_cached(fmt::format(
      "{}\nFROM ({} LIMIT ?2 OFFSET ?3) AS page\n"
      "CROSS JOIN media m ON m.id = page.id\nORDER BY page.sort_order, m.date_taken DESC, m.id DESC",
      kMediaItemColumns, page));
  stmt.bind_all(album_id, limit, offset);
  return read_media_items(stmt, root);
}

int64_t count_album_media(Connection& conn, int64_t album_id) {
  Statement stmt = conn.prepare_cached(count_album_media_sql(conn, "?1"));
  stmt.bind(1, album_id);
  stmt.step();
  return stmt.get_int(0);
}

}  // namespace velvio::db
