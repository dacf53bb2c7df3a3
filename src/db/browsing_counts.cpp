// The item counts of months and folders kept beside the media table; see browsing_counts.h.
#include "db/browsing_counts.h"

#include <fmt/format.h>

#include "db/beside_schema.h"
#include "db/conditions.h"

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

// The statements that count a row in (`in`) or out of the month counts and of the folder counts,
// when it is live.
struct CountStatements {
  std::string month;
  std::string folder;
};

CountStatements counting(const char* row, bool in) {
  const std::string month = keyed(kMonth, row), favorite = keyed(kFavorite, row), folder = keyed(kFolder, row),
                    separator = keyed(kNameHasSeparator, row), live = keyed(kLive, row);
  if (in) {
    return {fmt::format("INSERT INTO media_month_counts (month, media_type, favorite, item_count) SELECT {0}, "
                        "{1}.media_type, {2}, 1 WHERE {3} ON CONFLICT (month, media_type, favorite) DO UPDATE SET "
                        "item_count = item_count + 1;\n",
                        month, row, favorite, live),
            fmt::format("INSERT INTO media_folder_counts (folder, name_has_separator, media_type, favorite, item_count) "
                        "SELECT {0}, {1}, {2}.media_type, {3}, 1 WHERE {4} ON CONFLICT (folder, name_has_separator, "
                        "media_type, favorite) DO UPDATE SET item_count = item_count + 1;\n",
                        folder, separator, row, favorite, live)};
  }
  return {fmt::format("UPDATE media_month_counts SET item_count = item_count - 1 WHERE month = {0} AND media_type = "
                      "{1}.media_type AND favorite = {2} AND {3};\n",
                      month, row, favorite, live),
          fmt::format("UPDATE media_folder_counts SET item_count = item_count - 1 WHERE folder = {0} AND "
                      "name_has_separator = {1} AND media_type = {2}.media_type AND favorite = {3} AND {4};\n",
                      folder, separator, row, favorite, live)};
}

// An update trigger that counts a row out and in again when one of the columns of its key or of the
// live condition changes; a date change rewrites no folder count, a move no month count.
std::string update_trigger(const char* name, std::initializer_list<const char*> key_columns, bool months) {
  std::string columns = "is_deleted, file_size, media_type, is_favorite";
  std::string changed = "OLD.is_deleted IS NOT NEW.is_deleted OR OLD.file_size IS NOT NEW.file_size OR "
                        "OLD.media_type IS NOT NEW.media_type OR OLD.is_favorite IS NOT NEW.is_favorite";
  for (const char* column : key_columns) {
    columns += fmt::format(", {}", column);
    changed += fmt::format(" OR OLD.{0} IS NOT NEW.{0}", column);
  }
  const CountStatements out = counting("OLD", false), in = counting("NEW", true);
  return fmt::format("CREATE TRIGGER {} AFTER UPDATE OF {} ON media WHEN {}\nBEGIN\n{}{}END;\n", name, columns,
                     changed, months ? out.month : out.folder, months ? in.month : in.folder);
}

// The tables have a row per key; a count that falls to zero keeps its row. The type column is TEXT
// as in the media table, so the type filter compares the same way.
std::string create_counts() {
  const CountStatements out = counting("OLD", false), in = counting("NEW", true);
  return fmt::format(R"SQL(
DROP TABLE IF EXISTS media_month_counts;
DROP TABLE IF EXISTS media_folder_counts;
DROP TRIGGER IF EXISTS browsing_counts_on_media_insert;
DROP TRIGGER IF EXISTS browsing_counts_on_media_delete;
DROP TRIGGER IF EXISTS month_counts_on_media_update;
DROP TRIGGER IF EXISTS folder_counts_on_media_update;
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
{in_month}{in_folder}END;
CREATE TRIGGER browsing_counts_on_media_delete AFTER DELETE ON media WHEN {old_live}
BEGIN
{out_month}{out_folder}END;
{month_update}{folder_update})SQL",
                     fmt::arg("fill_month", keyed(kMonth, "media")), fmt::arg("fill_favorite", keyed(kFavorite, "media")),
                     fmt::arg("fill_live", keyed(kLive, "media")), fmt::arg("fill_folder", keyed(kFolder, "media")),
                     fmt::arg("fill_separator", keyed(kNameHasSeparator, "media")),
                     fmt::arg("new_live", keyed(kLive, "NEW")), fmt::arg("old_live", keyed(kLive, "OLD")),
                     fmt::arg("in_month", in.month), fmt::arg("in_folder", in.folder),
                     fmt::arg("out_month", out.month), fmt::arg("out_folder", out.folder),
                     fmt::arg("month_update", update_trigger("month_counts_on_media_update",
                                                             {"date_taken", "date_imported"}, true)),
                     fmt::arg("folder_update", update_trigger("folder_counts_on_media_update",
                                                              {"file_path", "file_name"}, false)));
}

constexpr std::string_view kCountsParts[] = {
    "media_month_counts",
    "media_folder_counts",
    "browsing_counts_on_media_insert",
    "browsing_counts_on_media_delete",
    "month_counts_on_media_update",
    "folder_counts_on_media_update"};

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
  return schema_has_all(conn, kCountsParts);
}

void ensure_browsing_counts(Connection& conn) {
  ensure_beside_schema(conn,
                       {kCountsParts, "Built the month and folder counts",
                        "Could not build the month and folder counts, the month groups stay slow"},
                       [](Connection& c) { c.execute_batch(create_counts()); });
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
