// The statements on the sources table; see sources.h.
#include "db/sources.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/browsing_tables.h"
#include "db/queries.h"

namespace velvio::db {
namespace {

// read_source takes these columns by position, so the two must change together. The text refers to
// mc.item_count but does not define mc: one of the two joins below has to follow it. COALESCE
// settles NULLs: subfolders count as scanned, watching as off, and a source without a count as 0
// items.
constexpr const char* kSourceColumns =
    "SELECT s.id, s.path, s.source_type, s.display_name, s.is_active, s.last_scanned_at, s.created_at, "
    "COALESCE(s.scan_subfolders, TRUE), COALESCE(s.watch_enabled, FALSE), COALESCE(mc.item_count, 0) "
    "FROM sources s ";
// Each folder's live items: counted from the table, or read from the counts kept beside it.
constexpr const char* kCountedItems =
    "LEFT JOIN (SELECT source_id, COUNT(*) as item_count FROM media WHERE is_deleted = FALSE AND file_size > 0 "
    "GROUP BY source_id) mc "
    "ON s.id = mc.source_id ";
// Has the same alias and column as kCountedItems, which makes the two interchangeable. Both are
// LEFT JOINs, so a source with no matching count still appears in the result.
constexpr const char* kKeptCounts = "LEFT JOIN source_item_counts mc ON s.id = mc.source_id ";

// The choice is made anew on each call, so the kept counts are used as soon as their table is
// there. Each piece ends in a space, so a tail can begin directly with WHERE or ORDER BY; its
// columns should carry the s. prefix to stay unambiguous.
std::string source_select(Connection& conn, std::string_view tail) {
  return std::string(kSourceColumns) + (has_browsing_tables(conn) ? kKeptCounts : kCountedItems) + std::string(tail);
}

Source read_source(const Statement& stmt) {
  Source s;
  s.id = stmt.get_int(0);
  s.path = stmt.get_text(1);
  s.source_type = stmt.get_text(2);
  s.display_name = stmt.get_opt_text(3);
  s.is_active = stmt.get_bool(4);
  s.last_scanned_at = stmt.get_opt_text(5);
  s.created_at = stmt.get_text(6);
  s.scan_subfolders = stmt.get_bool(7);
  s.watch_enabled = stmt.get_bool(8);
  s.item_count = stmt.get_int(9);
  return s;
}

// The condition must hold one parameter, ?1. Value is a template parameter, so the same code
// serves a text path and an integer id. If several rows matched, just the first would be returned.
std::optional<Source> one_source(Connection& conn, const std::string& where, auto value) {
  Statement stmt = conn.prepare(source_select(conn, where));
  stmt.bind(1, value);
  if (!stmt.step()) return std::nullopt;
  return read_source(stmt);
}

std::vector<Source> all_sources(Connection& conn, const char* tail) {
  Statement stmt = conn.prepare(source_select(conn, tail));
  std::vector<Source> out;
  while (stmt.step()) out.push_back(read_source(stmt));
  return out;
}

}  // namespace

// The JSON library finds this overload through the namespace of Source, so it has to stay beside
// the type. The key names are what readers of the JSON depend on.
void to_json(Json& j, const Source& s) {
  j = Json::object();
  j["id"] = s.id;
  j["path"] = s.path;
  j["source_type"] = s.source_type;
  j["display_name"] = opt_json(s.display_name);
  j["is_active"] = s.is_active;
  j["last_scanned_at"] = opt_json(s.last_scanned_at);
  j["created_at"] = s.created_at;
  j["scan_subfolders"] = s.scan_subfolders;
  j["watch_enabled"] = s.watch_enabled;
  j["item_count"] = s.item_count;
}

int64_t insert_source(Connection& conn, const std::string& path, const std::optional<std::string>& display_name) {
  // The wrap adds which operation failed to the database's own error.
  try {
    conn.prepare("INSERT INTO sources (path, source_type, display_name) VALUES (?1, ?2, ?3)")
        .bind_all(path, "local", display_name)
        .execute();
  } catch (const DbError& e) {
    throw DbError::wrap("Failed to insert source", e);
  }
  return conn.last_insert_rowid();
}

std::vector<Source> load_sources(Connection& conn) { return all_sources(conn, "ORDER BY s.created_at DESC"); }

// Both flags must be set, so an inactive source is left out even with watching on. A NULL
// watch_enabled does not equal TRUE, which agrees with the COALESCE to FALSE in the column list.
std::vector<Source> load_watched_sources(Connection& conn) {
  return all_sources(conn, "WHERE s.watch_enabled = TRUE AND s.is_active = TRUE ORDER BY s.created_at DESC");
}

std::optional<Source> get_source_by_path(Connection& conn, const std::string& path) {
  return one_source(conn, "WHERE s.path = ?1", path);
}

std::optional<Source> get_source_by_id(Connection& conn, int64_t id) {
  return one_source(conn, "WHERE s.id = ?1", id);
}

void mark_source_scanned(Connection& conn, int64_t id) {
  conn.prepare("UPDATE sources SET last_scanned_at = CURRENT_TIMESTAMP WHERE id = ?1").bind(1, id).execute();
}

void update_source_fields(Connection& conn, int64_t source_id, const std::optional<std::string>& display_name,
                          std::optional<bool> scan_subfolders, std::optional<bool> watch_enabled) {
  std::vector<std::string> assignments;
  if (display_name) assignments.push_back("display_name = ?");
  if (scan_subfolders) assignments.push_back("scan_subfolders = ?");
  if (watch_enabled) assignments.push_back("watch_enabled = ?");
  // With nothing to set, the statement would read "SET WHERE", a syntax error, so the call ends
  // here without touching the row.
  if (assignments.empty()) return;
  Statement stmt = conn.prepare(fmt::format("UPDATE sources SET {} WHERE id = ?", fmt::join(assignments, ", ")));
  // Plain ? parameters are numbered from left to right, so the binds must follow the order of the
  // pushes above. With a display name and a watch flag but no subfolder flag, the text is
  // "display_name = ?, watch_enabled = ? WHERE id = ?" and the indexes are 1, 2 and 3.
  int index = 0;
  if (display_name) stmt.bind(++index, *display_name);
  if (scan_subfolders) stmt.bind(++index, *scan_subfolders);
  if (watch_enabled) stmt.bind(++index, *watch_enabled);
  stmt.bind(++index, source_id);
  stmt.execute();
}

// Counts every media row of the source, including deleted ones and those without bytes, so it can
// be higher than Source::item_count.
int64_t count_source_media(Connection& conn, int64_t source_id) {
  Statement stmt = conn.prepare("SELECT COUNT(*) FROM media WHERE source_id = ?1");
  stmt.bind(1, source_id);
  stmt.step();
  return stmt.get_int(0);
}

int64_t delete_source_with_media(Connection& conn, int64_t source_id) {
  // Taken before the deletes, as afterwards it would be 0; this is the number returned.
  int64_t count = count_source_media(conn, source_id);
  Transaction tx(conn);
  // The order matters: the first three statements find their rows through media, so once the media
  // rows were gone they would match nothing and leave links to missing items behind. The source
  // goes last, and commit is reached only after all of them have run.
  for (const char* sql : {
           "DELETE FROM media_tags WHERE media_id IN (SELECT id FROM media WHERE source_id = ?1)",
           "DELETE FROM album_media WHERE media_id IN (SELECT id FROM media WHERE source_id = ?1)",
           "DELETE FROM duplicate_members WHERE media_id IN (SELECT id FROM media WHERE source_id = ?1)",
           "DELETE FROM media WHERE source_id = ?1",
           "DELETE FROM sources WHERE id = ?1",
       }) {
    conn.prepare(sql).bind(1, source_id).execute();
  }
  tx.commit();
  return count;
}

// Returns sources whether active or not, in no set order, and skips the item counts that
// load_sources has to join in.
std::vector<std::pair<int64_t, std::string>> list_source_folders(Connection& conn) {
  std::vector<std::pair<int64_t, std::string>> sources;
  Statement stmt = conn.prepare("SELECT id, path FROM sources");
  while (stmt.step()) sources.emplace_back(stmt.get_int(0), stmt.get_text(1));
  return sources;
}

}  // namespace velvio::db
