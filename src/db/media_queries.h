#pragma once
// The statements behind the library grid: the name search and its count, the filtered page and its
// count, the conditions every list of live items shares, and MediaItem, the row in which every
// media list reaches the front end. Each statement is put together
// from fixed condition texts, one per filter that is set; every value is bound, never spliced in.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "db/column_readers.h"
#include "db/conditions.h"
#include "db/connections.h"
#include "db/sqlite.h"

namespace velvio::db {

struct MediaItem {
  int64_t id = 0;
  std::string file_name;
  std::string media_type;
  std::optional<std::string> date_taken;
  std::optional<std::string> date_modified;
  std::string date_imported;
  bool is_favorite = false;
  std::optional<std::string> relative_path;  // under the shared root; none without a root
  std::optional<std::string> sync_status;    // "shared" or "local"; none without a root
  std::optional<std::string> edits_json;     // the stored edit record, sent only when there is one
};
void to_json(Json& j, const MediaItem& m);

// The nine columns every media list selects; the eighth (the path) only fills relative_path and
// sync_status and is not sent; the ninth is the edit record, which the grid shows its tiles with.
inline constexpr const char* kMediaItemColumns =
    "SELECT m.id, m.file_name, m.media_type, m.date_taken, m.date_modified, m.date_imported, m.is_favorite, "
    "m.file_path, m.edits_json";

// Steps the statement to its end, one MediaItem per row. A row with a NULL or a value of the wrong
// kind in a required column fails the whole list (DbError).
std::vector<MediaItem> read_media_items(Statement& stmt, const std::optional<std::string>& shared_root);

// Binds the values of a selection's conditions; returns the next free parameter number.
using Binder = std::function<int(Statement&)>;

// The MediaItems at [offset, offset + limit) of the ids that `select_ids` lists in the order
// `order` gives rows of media m (the shared root read once). The page's ids are chosen first, so
// the sort (or the walk along an index) carries only the key and the id of each row, not the row's
// texts; then the page's rows are read in the same order. `select_ids` ends with its ORDER BY;
// `bind` binds its parameters and returns the next number, where the page's limit and offset go.
std::vector<MediaItem> read_media_page(Connection& conn, const std::string& select_ids, const std::string& order,
                                       const Binder& bind, int64_t offset, int64_t limit);

struct MediaFilter {
  std::optional<int64_t> tag_id;
  std::optional<int64_t> source_id;
  std::optional<std::string> media_type;
  bool favorites_only = false;
  bool missing_thumbnail = false;
};

enum class SortField { DateImported, DateTaken, FileName, FileSize };

// "date_taken", "file_name" and "file_size" select their field; every other text the import date.
SortField sort_field_from_text(std::string_view text);
// Only "asc", exactly, is ascending.
bool is_descending_text(std::string_view text);

// Nearly every row of a library is live, so the index on is_deleted only sends SQLite through a
// second lookup per row, and without table statistics SQLite takes it for selective and prefers it
// even to the tag and source indexes. The live-media statements therefore write the condition as
// "+m.is_deleted = FALSE": the same test (is_deleted holds integers) that no index can serve.

// The filtered, sorted page on a connection the caller holds; failures are the database's own.
std::vector<MediaItem> query_media_page(Connection& conn, int64_t offset, int64_t limit, SortField sort,
                                        bool descending, const MediaFilter& filter);

// The conditions every list of live items shares, on the given column prefix ("m." or ""): not in
// the trash (unindexed, see above), not empty, and the optional type and favourites filters.
void add_list_conditions(Conditions& conditions, const char* prefix, const std::optional<std::string>& media_type,
                         bool favorites_only);

// The number of items of the filtered list, on a connection the caller holds. The library's and one
// folder's are read from the counts kept beside the table (browsing_tables.h) when the catalogue has them.
int64_t count_filtered_media(Connection& conn, const MediaFilter& filter);

// These lock the read connection themselves; failures are the database's own (DbError).
std::vector<MediaItem> search_media(Database& db, std::string_view query, int64_t offset, int64_t limit,
                                    const std::optional<std::string>& media_type, bool favorites_only);
int64_t get_filtered_media_count(Database& db, const MediaFilter& filter);
std::vector<MediaItem> get_media_page_filtered(Database& db, int64_t offset, int64_t limit, std::string_view sort_field,
                                               std::string_view sort_direction, const MediaFilter& filter);

// The number of rows search_media lists, on a connection the caller holds.
int64_t count_search_matches(Connection& conn, std::string_view query, const std::optional<std::string>& media_type,
                             bool favorites_only);

}  // namespace velvio::db
