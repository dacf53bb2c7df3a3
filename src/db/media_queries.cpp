// The statements behind the library grid; see media_queries.h.
#include "db/media_queries.h"

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "db/browsing_counts.h"
#include "db/browsing_tables.h"
#include "db/name_search.h"
#include "db/settings.h"
#include "utils/shared_root.h"

namespace velvio::db {
namespace {

const char* sort_expression(SortField sort) {
  switch (sort) {
    case SortField::DateTaken: return "COALESCE(m.date_taken, m.date_modified)";
    case SortField::FileName: return "m.file_name";
    case SortField::FileSize: return "COALESCE(m.file_size, 0)";  // the size of every listed item
    case SortField::DateImported: break;
  }
  return "m.date_imported";
}

// The conditions and join shared by the filtered page and its count.
struct FilterClause {
  std::string join;
  Conditions conditions;
};

FilterClause filter_clause(const MediaFilter& filter) {
  FilterClause c;
  c.conditions.add("m.is_deleted = FALSE");
  c.conditions.add("m.file_size > 0");
  if (filter.media_type) c.conditions.add("m.media_type = ?", *filter.media_type);
  if (filter.favorites_only) c.conditions.add("m.is_favorite = TRUE");
  if (filter.missing_thumbnail) c.conditions.add("m.thumbnail_generated = FALSE");
  if (filter.source_id) c.conditions.add("m.source_id = ?", *filter.source_id);
  if (filter.tag_id) {
    c.conditions.add("mt.tag_id = ?", *filter.tag_id);
    c.join = "INNER JOIN media_tags mt ON m.id = mt.media_id";
  }
  return c;
}

}  // namespace

void to_json(Json& j, const MediaItem& m) {
  j = Json::object();
  j["id"] = m.id;
  j["file_name"] = m.file_name;
  j["media_type"] = m.media_type;
  j["date_taken"] = opt_json(m.date_taken);
  j["date_modified"] = opt_json(m.date_modified);
  j["date_imported"] = m.date_imported;
  j["is_favorite"] = m.is_favorite;
  j["relative_path"] = opt_json(m.relative_path);
  j["sync_status"] = opt_json(m.sync_status);
  if (m.edits_json) j["edits_json"] = *m.edits_json;
}

std::vector<MediaItem> read_media_items(Statement& stmt, const std::optional<std::string>& shared_root) {
  std::vector<MediaItem> items;
  while (stmt.step()) {
    MediaItem m;
    expect_column_type(stmt, 0, SQLITE_INTEGER);
    m.id = stmt.get_int(0);
    m.file_name = strict_text(stmt, 1);
    m.media_type = strict_text(stmt, 2);
    m.date_taken = stmt.get_opt_text(3);
    m.date_modified = stmt.get_opt_text(4);
    m.date_imported = strict_text(stmt, 5);
    m.is_favorite = strict_bool(stmt, 6);
    std::string path = strict_text(stmt, 7);
    m.relative_path = relative_path_under_root(path, shared_root);
    m.sync_status = sync_status_for_path(path, shared_root);
    m.edits_json = stmt.get_opt_text(8);
    items.push_back(std::move(m));
  }
  return items;
}

SortField sort_field_from_text(std::string_view text) {
  if (text == "date_taken") return SortField::DateTaken;
  if (text == "file_name") return SortField::FileName;
  if (text == "file_size") return SortField::FileSize;
  return SortField::DateImported;
}

bool is_descending_text(std::string_view text) { return text != "asc"; }

std::vector<MediaItem> read_media_page(Connection& conn, const std::string& select_ids, const std::string& order,
                                       const Binder& bind, int64_t offset, int64_t limit) {
  auto root = read_shared_root(conn);
  Statement stmt = conn.prepare(std::string(kMediaItemColumns) + "\nFROM media m\nWHERE m.id IN (\n" + select_ids +
                                "\nLIMIT ? OFFSET ?)\n" + order);
  int next = bind(stmt);
  stmt.bind(next, limit).bind(next + 1, offset);
  return read_media_items(stmt, root);
}

namespace {

// Below this offset a page is read walking from the list's start whatever the list's length.
constexpr int64_t kFarOffset = 1'000;

// The number of items of the whole library's list or of one folder's, read from the counts kept
// beside the table (browsing_tables.h) at no walk of the list; none for other lists.
std::optional<int64_t> kept_count(Connection& conn, const MediaFilter& filter) {
  if (filter.tag_id || filter.media_type || filter.favorites_only || filter.missing_thumbnail ||
      !has_browsing_tables(conn)) {
    return std::nullopt;
  }
  if (filter.source_id) {
    Statement stmt =
        conn.prepare_cached("SELECT COALESCE((SELECT item_count FROM source_item_counts WHERE source_id = ?1), 0)");
    stmt.bind(1, *filter.source_id);
    return stmt.step_int().value_or(0);
  }
  // The folders' counts hold every live item with a folder; those without one are counted.
  return conn.query_int(
      "SELECT (SELECT COALESCE(SUM(item_count), 0) FROM source_item_counts) + (SELECT COUNT(*) FROM media "
      "WHERE source_id IS NULL AND is_deleted = FALSE AND file_size > 0)");
}

}  // namespace

int64_t count_filtered_media(Connection& conn, const MediaFilter& filter) {
  if (auto count = kept_count(conn, filter)) return *count;
  FilterClause clause = filter_clause(filter);
  Statement stmt = conn.prepare("SELECT COUNT(*) FROM media m " + clause.join + " WHERE " + clause.conditions.joined());
  clause.conditions.bind(stmt, 1);
  stmt.step();
  return stmt.get_int(0);
}

std::vector<MediaItem> query_media_page(Connection& conn, int64_t offset, int64_t limit, SortField sort,
                                        bool descending, const MediaFilter& filter) {
  FilterClause clause = filter_clause(filter);
  const std::string key = sort_expression(sort);
  const std::string from_where = "FROM media m " + clause.join + "\nWHERE " + clause.conditions.joined();
  // The list's order, or (backwards) that order reversed: the key and the id order the rows totally.
  auto read = [&](bool backwards, int64_t at, int64_t rows) {
    const bool desc = descending != backwards;
    const std::string order =
        "ORDER BY " + key + (desc ? " DESC" : " ASC") + (backwards ? ", m.id ASC" : ", m.id DESC");
    return read_media_page(
        conn, "SELECT m.id " + from_where + "\n" + order, order,
        [&](Statement& stmt) { return clause.conditions.bind(stmt, 1); }, at, rows);
  };
  // A page in the second half of a list whose length is kept is read walking back from the list's
  // end, which passes fewer entries than walking there from its start.
  if (offset < kFarOffset || limit < 0) return read(false, offset, limit);
  std::optional<Transaction> snapshot;  // the count and the page read the same state
  if (!conn.in_transaction()) snapshot.emplace(conn);
  const std::optional<int64_t> kept = kept_count(conn, filter);
  if (!kept || offset <= *kept / 2) return read(false, offset, limit);
  const int64_t count = *kept;
  if (offset >= count) return {};
  const int64_t rows = std::min(limit, count - offset);
  std::vector<MediaItem> page = read(true, count - offset - rows, rows);
  std::reverse(page.begin(), page.end());
  return page;
}

void add_list_conditions(Conditions& conditions, const char* prefix, const std::optional<std::string>& media_type,
                         bool favorites_only) {
  conditions.add(fmt::format("{}is_deleted = FALSE", prefix));
  conditions.add(fmt::format("{}file_size > 0", prefix));
  if (media_type) conditions.add(fmt::format("{}media_type = ?", prefix), *media_type);
  if (favorites_only) conditions.add(fmt::format("{}is_favorite = TRUE", prefix));
}

namespace {

// The conditions of a name search on the given column prefix ("m." or ""); ?1 is its LIKE pattern.
// Where the trigram index lists the few rows the text may match, only those are read and tested.
Conditions search_conditions(Connection& conn, std::string_view query, const char* prefix,
                             const std::optional<std::string>& media_type, bool favorites_only) {
  Conditions conditions;
  conditions.add(fmt::format("({0}file_name LIKE ?1 ESCAPE '\\' OR {0}file_path LIKE ?1 ESCAPE '\\')", prefix));
  if (auto candidates = name_search_candidates(conn, query, std::string(prefix) + "id")) {
    conditions.add(std::move(candidates->condition), std::move(candidates->ids));
  }
  add_list_conditions(conditions, prefix, media_type, favorites_only);
  return conditions;
}

}  // namespace

std::vector<MediaItem> search_media(Database& db, std::string_view query, int64_t offset, int64_t limit,
                                    const std::optional<std::string>& media_type, bool favorites_only) {
  auto conn = db.lock_read();
  std::optional<Transaction> snapshot;  // the candidates and the rows are read from the same state
  if (!conn->in_transaction()) snapshot.emplace(*conn);
  Conditions conditions = search_conditions(*conn, query, "m.", media_type, favorites_only);
  std::string pattern = search_pattern(query);
  std::string select_ids = "SELECT m.id FROM media m\nWHERE " + conditions.joined() + "\nORDER BY m.file_name ASC";
  return read_media_page(
      *conn, select_ids, "ORDER BY m.file_name ASC",
      [&](Statement& stmt) {
        stmt.bind(1, pattern);
        return conditions.bind(stmt, 2);
      },
      offset, limit);
}

int64_t count_search_matches(Connection& conn, std::string_view query, const std::optional<std::string>& media_type,
                             bool favorites_only) {
  // Each way of counting reads twice (the folders' separator check and sum, or the candidates and the
  // count): both reads see one state.
  std::optional<Transaction> snapshot;
  if (!conn.in_transaction()) snapshot.emplace(conn);
  if (auto in_folders = count_folder_matches(conn, query, media_type, favorites_only)) return *in_folders;
  Conditions conditions = search_conditions(conn, query, "", media_type, favorites_only);
  Statement stmt = conn.prepare("SELECT COUNT(*) FROM media WHERE " + conditions.joined());
  stmt.bind(1, search_pattern(query));
  conditions.bind(stmt, 2);
  stmt.step();
  return stmt.get_int(0);
}

int64_t get_filtered_media_count(Database& db, const MediaFilter& filter) {
  return count_filtered_media(*db.lock_read(), filter);
}

std::vector<MediaItem> get_media_page_filtered(Database& db, int64_t offset, int64_t limit, std::string_view sort_field,
                                               std::string_view sort_direction, const MediaFilter& filter) {
  SortField sort = sort_field_from_text(sort_field);
  bool descending = is_descending_text(sort_direction);
  auto conn = db.lock_read();
  return query_media_page(*conn, offset, limit, sort, descending, filter);
}

}  // namespace velvio::db
