// The statements of tags and their links; see tags.h.
#include "db/tags.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include <iterator>

#include "db/browsing_tables.h"

namespace velvio::db {
namespace {

// The live items (not in the trash, not empty) of the tag that the SQL expression `tag` names, as
// the tag's page lists them.
std::string tag_media_from(std::string_view tag) {
  // The text starts at FROM so that each caller puts its own select list before it. `tag` is
  // pasted in as SQL, so it must be a column or a placeholder, never a value: "t.id" ties the
  // query to an outer row, "?" leaves an id to bind.
  return fmt::format(
      "FROM media m INNER JOIN media_tags mt ON m.id = mt.media_id "
      "WHERE mt.tag_id = {} AND m.is_deleted = FALSE AND m.file_size > 0",
      tag);
}

// The number of those items: read from the links' page keys where the catalogue has them.
std::string count_tag_media_sql(Connection& conn, std::string_view tag) {
  // Both forms name `tag` exactly once, so a caller that passes "?" binds one value whichever form
  // is chosen.
  return has_browsing_tables(conn) ? fmt::format("SELECT COUNT(*) FROM tag_page_keys WHERE tag_id = {}", tag)
                                   : fmt::format("SELECT COUNT(*) {}", tag_media_from(tag));
}

// The five columns of a Tag, from tags t, each tag with the number of live items its page shows.
std::string tag_columns(Connection& conn) {
  // The count is a scalar subquery, not a join, so a tag without live items still gives a row,
  // with 0. Its WHERE stays inside the parentheses, which lets callers append their own WHERE or
  // ORDER BY to the returned text.
  return fmt::format("SELECT t.id, t.name, t.color, t.created_at, ({}) as item_count FROM tags t",
                     count_tag_media_sql(conn, "t.id"));
}

// Reads by position, so every statement passed here must select id, name, color, created_at and
// item_count in that order.
std::vector<Tag> read_tags(Statement& stmt) {
  std::vector<Tag> tags;
  while (stmt.step()) {
    // Designated initializers have to follow the order of Tag's fields, which is why column 4 is
    // read before column 3.
    tags.push_back({.id = stmt.get_int(0),
                    .name = stmt.get_text(1),
                    .color = stmt.get_opt_text(2),
                    .item_count = stmt.get_int(4),
                    .created_at = stmt.get_text(3)});
  }
  return tags;
}

}  // namespace

int64_t insert_tag(Connection& conn, const std::string& name, const std::optional<std::string>& color) {
  conn.prepare_cached("INSERT INTO tags (name, color) VALUES (?1, ?2)").bind_all(name, color).execute();
  // The connection remembers only its latest insert, so the id is read before anything else can
  // insert on it.
  return conn.last_insert_rowid();
}

void rename_tag(Connection& conn, int64_t tag_id, const std::string& name) {
  // A tag may be renamed to its own name in another letter case, since the unique check compares
  // it with other rows only. An unknown id changes nothing and is not reported.
  conn.prepare_cached("UPDATE tags SET name = ?1 WHERE id = ?2").bind_all(name, tag_id).execute();
}

void recolor_tag(Connection& conn, int64_t tag_id, const std::optional<std::string>& color) {
  conn.prepare_cached("UPDATE tags SET color = ?1 WHERE id = ?2").bind_all(color, tag_id).execute();
}

void delete_tag(Connection& conn, int64_t tag_id) {
  // The links go first so that at no point does a link name a tag that is gone.
  conn.prepare_cached("DELETE FROM media_tags WHERE tag_id = ?1").bind_all(tag_id).execute();
  conn.prepare_cached("DELETE FROM tags WHERE id = ?1").bind_all(tag_id).execute();
}

std::vector<Tag> get_tags(Connection& conn) {
  Statement stmt = conn.prepare_cached(tag_columns(conn) + " ORDER BY t.name");
  return read_tags(stmt);
}

std::optional<Tag> get_tag(Connection& conn, int64_t tag_id) {
  Statement stmt = conn.prepare_cached(tag_columns(conn) + " WHERE t.id = ?1");
  stmt.bind_all(tag_id);
  std::vector<Tag> tags = read_tags(stmt);
  // The id picks at most one row, so an empty list can only mean that there is no such tag.
  if (tags.empty()) return std::nullopt;
  return tags.front();
}

std::vector<Tag> search_tags(Connection& conn, std::string_view query, int64_t limit) {
  // The C++ literal '\\' reaches SQLite as a single backslash, the character that makes a
  // following "%" or "_" in the pattern literal.
  Statement stmt =
      conn.prepare_cached(tag_columns(conn) + " WHERE t.name LIKE ?1 ESCAPE '\\' ORDER BY t.name LIMIT ?2");
  stmt.bind_all(search_pattern(query), limit);
  return read_tags(stmt);
}

int64_t add_media_tag(Connection& conn, int64_t media_id, int64_t tag_id) {
  // OR IGNORE passes over a pair that is already linked, giving 0 instead of an error; it does not
  // cover foreign keys, so a missing item or tag still throws.
  return conn.prepare_cached("INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?1, ?2)")
      .bind_all(media_id, tag_id)
      .execute();
}

int64_t remove_media_tag(Connection& conn, int64_t media_id, int64_t tag_id) {
  return conn.prepare_cached("DELETE FROM media_tags WHERE media_id = ?1 AND tag_id = ?2")
      .bind_all(media_id, tag_id)
      .execute();
}

int64_t add_media_tags(Connection& conn, std::span<const int64_t> media_ids, std::span<const int64_t> tag_ids) {
  // Without a pair the statement would end after VALUES, which is a syntax error.
  if (media_ids.empty() || tag_ids.empty()) return 0;
  // The ids are integers written by the program, never text from the request.
  std::string sql = "INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES ";
  // Sixteen characters per pair is only an estimate that saves reallocations; longer ids still fit
  // because the string grows.
  sql.reserve(sql.size() + media_ids.size() * tag_ids.size() * 16);
  const char* separator = "";
  for (int64_t media_id : media_ids) {
    for (int64_t tag_id : tag_ids) {
      // Items 4 and 9 with tags 1 and 2 give (4,1),(4,2),(9,1),(9,2): the separator is empty for
      // the first pair and a comma from then on.
      fmt::format_to(std::back_inserter(sql), "{}({},{})", separator, media_id, tag_id);
      separator = ",";
    }
  }
  // Prepared outside the statement cache, since the text changes with each set of ids.
  return conn.prepare(sql).execute();
}

std::vector<Tag> get_media_tags(Connection& conn, int64_t media_id) {
  // The constant 0 fills the fifth column that read_tags expects and spares a count for each tag.
  Statement stmt = conn.prepare_cached(
      "SELECT t.id, t.name, t.color, t.created_at, 0 as item_count FROM tags t "
      "INNER JOIN media_tags mt ON t.id = mt.tag_id WHERE mt.media_id = ?1 ORDER BY t.name");
  stmt.bind_all(media_id);
  return read_tags(stmt);
}

std::vector<MediaItem> get_tag_media(Connection& conn, int64_t tag_id, int64_t offset, int64_t limit) {
  constexpr const char* order = "ORDER BY m.date_taken DESC, m.id DESC";
  // Both forms must give the same ids in the same order; only the names differ, media_id in the
  // key table being m.id in the other.
  const std::string select_ids =
      has_browsing_tables(conn) ? std::string("SELECT media_id FROM tag_page_keys WHERE tag_id = ? "
                                        "ORDER BY date_taken DESC, media_id DESC")
                          : fmt::format("SELECT m.id {}\n{}", tag_media_from("?"), order);
  return read_media_page(
      conn, select_ids, order,
      [tag_id](Statement& stmt) {
        // The tag id is the only placeholder in either form, so it takes index 1 and the next free
        // index, 2, is returned.
        stmt.bind(1, tag_id);
        return 2;
      },
      offset, limit);
}

int64_t count_tag_media(Connection& conn, int64_t tag_id) {
  Statement stmt = conn.prepare_cached(count_tag_media_sql(conn, "?"));
  stmt.bind_all(tag_id);
  // COUNT(*) yields one row even for an unknown tag, so the result of step needs no check and such
  // a tag counts 0.
  stmt.step();
  return stmt.get_int(0);
}

}  // namespace velvio::db
