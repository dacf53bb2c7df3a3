// The item counts of months and folders kept beside the media table; see browsing_counts.h.
#include "db/browsing_counts.h"

#include <fmt/format.h>

#include <chrono>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/media_queries.h"

namespace velvio::db {
namespace {

// The keys of a media row (`{0}` is NEW, OLD or the table), as the plain statements compute them: the
// month strftime gives the date the month groups read (empty where SQLite cannot read it), the folder
// (the path with its last part trimmed, up to and with the last "/"), whether the name holds a "/",
// and the favourite flag as the favourites filter reads it.
constexpr const char* kMonth = "IFNULL(strftime('%Y-%m', COALESCE({0}.date_taken, {0}.date_imported)), '')";
constexpr const char* kFolder = "rtrim({0}.file_path, replace({0}.file_path, '/', ''))";
constexpr const char* kNameHasSeparator = "instr({0}.file_name, '/') > 0";
constexpr const char* kFavorite = "IFNULL({0}.is_favorite = TRUE, FALSE)";
constexpr const char* kLive = "{0}.is_deleted = FALSE AND {0}.file_size > 0";

std::string keyed(const char* expression, const char* row) { return fmt::format(fmt::runtime(expression), row); }

// Counts the row in, when it is live.
std::string count_in(const char* row) {
  return fmt::format(
      "INSERT INTO media_month_counts (month, media_type, favorite, item_count) SELECT {0}, {5}.media_type, {1}, 1 "
      "WHERE {4} ON CONFLICT (month, media_type, favorite) DO UPDATE SET item_count = item_count + 1;\n"
      "INSERT INTO media_folder_counts (folder, name_has_separator, media_type, favorite, item_count) "
      "SELECT {2}, {3}, {5}.media_type, {1}, 1 WHERE {4} "
      "ON CONFLICT (folder, name_has_separator, media_type, favorite) DO UPDATE SET item_count = item_count + 1;\n",
      keyed(kMonth, row), keyed(kFavorite, row), keyed(kFolder, row), keyed(kNameHasSeparator, row),
      keyed(kLive, row), row);
}

// Counts the row out, when it was live.
std::string count_out(const char* row) {
  return fmt::format(
      "UPDATE media_month_counts SET item_count = item_count - 1 WHERE month = {0} AND media_type = {5}.media_type "
      "AND favorite = {1} AND {4};\n"
      "UPDATE media_folder_counts SET item_count = item_count - 1 WHERE folder = {2} AND name_has_separator = {3} "
      "AND media_type = {5}.media_type AND favorite = {1} AND {4};\n",
      keyed(kMonth, row), keyed(kFavorite, row), keyed(kFolder, row), keyed(kNameHasSeparator, row),
      keyed(kLive, row), row);
}

// The tables have a row per key; a count that falls to zero keeps its row. The type column is TEXT
// as in the media table, so the type filter compares the same way.
std::string create_counts() {
  constexpr const char* kColumns[] = {"is_deleted", "file_size",  "media_type", "is_favorite",
                                      "date_taken", "date_imported", "file_path", "file_name"};
  std::string columns, changed;
  for (const char* column : kColumns) {
    columns += fmt::format("{}{}", columns.empty() ? "" : ", ", column);
    changed += fmt::format("{0}OLD.{1} IS NOT NEW.{1}", changed.empty() ? "" : " OR ", column);
  }
  return fmt::format(R"SQL(
DROP TABLE IF EXISTS media_month_counts;
DROP TABLE IF EXISTS media_folder_counts;
DROP TRIGGER IF EXISTS browsing_counts_on_media_insert;
DROP TRIGGER IF EXISTS browsing_counts_on_media_update;
DROP TRIGGER IF EXISTS browsing_counts_on_media_delete;
CREATE TABLE media_month_counts (month TEXT NOT NULL, media_type TEXT NOT NULL, favorite INTEGER NOT NULL,
    item_count INTEGER NOT NULL, PRIMARY KEY (month, media_type, favorite)) WITHOUT ROWID;
CREATE TABLE media_folder_counts (folder TEXT NOT NULL, name_has_separator INTEGER NOT NULL,
    media_type TEXT NOT NULL, favorite INTEGER NOT NULL, item_count INTEGER NOT NULL,
    PRIMARY KEY (folder, name_has_separator, media_type, favorite)) WITHOUT ROWID;
INSERT INTO media_month_counts SELECT {fill_month}, media_type, {fill_favorite}, COUNT(*) FROM media
    WHERE {fill_live} GROUP BY 1, 2, 3;
INSERT INTO media_folder_counts SELECT {fill_folder}, {fill_separator}, media_type, {fill_favorite}, COUNT(*)
    FROM media WHERE {fill_live} GROUP BY 1, 2, 3, 4;
CREATE TRIGGER browsing_counts_on_media_insert AFTER INSERT ON media WHEN {new_live}
BEGIN
{count_new}END;
CREATE TRIGGER browsing_counts_on_media_update AFTER UPDATE OF {columns} ON media WHEN {changed}
BEGIN
{count_old}{count_new}END;
CREATE TRIGGER browsing_counts_on_media_delete AFTER DELETE ON media WHEN {old_live}
BEGIN
{count_old}END;
)SQL",
                     fmt::arg("fill_month", keyed(kMonth, "media")), fmt::arg("fill_favorite", keyed(kFavorite, "media")),
                     fmt::arg("fill_live", keyed(kLive, "media")), fmt::arg("fill_folder", keyed(kFolder, "media")),
                     fmt::arg("fill_separator", keyed(kNameHasSeparator, "media")),
                     fmt::arg("new_live", keyed(kLive, "NEW")), fmt::arg("old_live", keyed(kLive, "OLD")),
                     fmt::arg("count_new", count_in("NEW")), fmt::arg("count_old", count_out("OLD")),
                     fmt::arg("columns", columns), fmt::arg("changed", changed));
}

constexpr const char* kCountParts =
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('media_month_counts', 'media_folder_counts', "
    "'browsing_counts_on_media_insert', 'browsing_counts_on_media_update', 'browsing_counts_on_media_delete')";
constexpr int64_t kParts = 5;

// The filters of the lists on the count tables; the first condition skips the keys whose items are all gone.
Conditions count_conditions(const std::optional<std::string>& media_type, bool favorites_only) {
  Conditions conditions;
  conditions.add("item_count > 0");
  if (media_type) conditions.add("media_type = ?", *media_type);
  if (favorites_only) conditions.add("favorite = TRUE");
  return conditions;
}

}  // namespace

bool has_browsing_counts(Connection& conn) {
  Statement stmt = conn.prepare_cached(kCountParts);
  return stmt.step_int() == kParts;
}

void ensure_browsing_counts(Connection& conn) {
  try {
    if (has_browsing_counts(conn)) return;
    const auto start = std::chrono::steady_clock::now();
    Transaction tx(conn);
    conn.execute_batch(create_counts());
    tx.commit();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::info(log::target::kDb, "Built the month and folder counts in {} ms", ms.count());
  } catch (const DbError& e) {
    log::warn(log::target::kDb, "Could not build the month and folder counts, the month groups stay slow: {}",
              e.what());
  }
}

std::optional<std::vector<MonthCountText>> read_month_counts(Connection& conn,
                                                             const std::optional<std::string>& media_type,
                                                             bool favorites_only) {
  if (!has_browsing_counts(conn)) return std::nullopt;
  Conditions conditions = count_conditions(media_type, favorites_only);
  Statement stmt = conn.prepare_cached("SELECT month, SUM(item_count) FROM media_month_counts WHERE " +
                                       conditions.joined() + " GROUP BY month");
  conditions.bind(stmt, 1);
  std::vector<MonthCountText> out;
  while (stmt.step()) out.push_back({stmt.get_text(0), stmt.get_int(1)});
  return out;
}

std::optional<int64_t> count_folder_matches(Connection& conn, std::string_view query,
                                            const std::optional<std::string>& media_type, bool favorites_only) {
  if (!query.ends_with('/') || !has_browsing_counts(conn)) return std::nullopt;
  Conditions conditions = count_conditions(media_type, favorites_only);
  // A "/" in a name would let the name match too; no scan makes such a name, so these catalogues read
  // the table instead.
  Statement odd = conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM media_folder_counts WHERE name_has_separator "
                                      "AND " + conditions.joined() + ")");
  conditions.bind(odd, 1);
  if (odd.step_int().value_or(0) != 0) return std::nullopt;
  Statement stmt = conn.prepare_cached(
      "SELECT COALESCE(SUM(item_count), 0) FROM media_folder_counts WHERE folder LIKE ?1 ESCAPE '\\' AND " +
      conditions.joined());
  stmt.bind(1, search_pattern(query));
  conditions.bind(stmt, 2);
  return stmt.step_int().value_or(0);
}

}  // namespace velvio::db
