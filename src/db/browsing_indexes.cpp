// The browsing indexes and the planner statistics that make SQLite choose them; see browsing_indexes.h.
#include "db/browsing_indexes.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/beside_schema.h"
#include "platform/system.h"

namespace velvio::db {

// Each index holds the live items (not in the trash; most also not empty), or those in the trash, in
// the order of one sort key of a list, and carries the columns the lists filter on that an item keeps
// (its type and folder), so a page, a count or a month list reads the index alone. Every index that
// holds a column is rewritten when the column changes, so flags that change by the thousand stay out
// of the page indexes: the favourites have an index of their own, and the thumbnail flag is read from
// the table. The WHERE clauses and expressions are those of the statements, word for word: SQLite
// only uses a partial or expression index whose terms it finds in the statement. SQLite 3.40 reads a
// column from the table when the statement names it, even where an index holds a term or expression
// built from it, so the indexes also carry `is_deleted` and the columns of their expressions. The last
// ones index the links of albums (album_media) and of tags (media_tags) instead. A catalogue keeps an
// index of the same name as it is: a changed definition needs a new name.
const std::vector<BrowsingIndex>& browsing_indexes() {
  static const std::vector<BrowsingIndex> indexes = {
      // Pages by import date (the default list). The import date only grows, so the index is kept
      // ascending: new entries go at its end and its pages stay full (SQLite walks it backwards for
      // the newest first).
      {"idx_media_browse_imported_asc",
       "CREATE INDEX IF NOT EXISTS idx_media_browse_imported_asc ON media(date_imported, id, is_deleted, "
       "file_size, media_type, source_id) WHERE is_deleted = FALSE AND file_size > 0"},
      // The date at a scroll position in that order, which counts empty files too.
      {"idx_media_position_imported_asc",
       "CREATE INDEX IF NOT EXISTS idx_media_position_imported_asc ON media(date_imported, is_deleted) "
       "WHERE is_deleted = FALSE"},
      // Pages by the date taken (or modified): the live items only, so a page walks no entry it skips.
      {"idx_media_browse_taken_live",
       "CREATE INDEX IF NOT EXISTS idx_media_browse_taken_live ON media(COALESCE(date_taken, date_modified) DESC, "
       "id DESC, is_deleted, file_size, media_type, source_id, date_taken, date_modified) "
       "WHERE is_deleted = FALSE AND file_size > 0"},
      // The date at a scroll position in that order, which counts empty files too.
      {"idx_media_position_taken",
       "CREATE INDEX IF NOT EXISTS idx_media_position_taken ON media(COALESCE(date_taken, date_modified) DESC, "
       "is_deleted, date_taken, date_modified) WHERE is_deleted = FALSE"},
      // One folder's pages by import date and its count, and the counts of all folders.
      {"idx_media_browse_source",
       "CREATE INDEX IF NOT EXISTS idx_media_browse_source ON media(source_id, date_imported, id, is_deleted, "
       "file_size, media_type) WHERE is_deleted = FALSE AND file_size > 0"},
      // Pages by name, and the name search, which matches the name and the path.
      {"idx_media_browse_name",
       "CREATE INDEX IF NOT EXISTS idx_media_browse_name ON media(file_name, id DESC, file_path, is_deleted, "
       "file_size, media_type, source_id) WHERE is_deleted = FALSE AND file_size > 0"},
      // Pages by file size. A listed item's size is never NULL, so the pages sort on COALESCE(file_size, 0),
      // the size itself; an index led by the bare column would invite every statement that tests
      // `file_size > 0` to read it as a range of sizes, which SQLite takes for a quarter of the table.
      {"idx_media_browse_size",
       "CREATE INDEX IF NOT EXISTS idx_media_browse_size ON media(COALESCE(file_size, 0), id, is_deleted, file_size, "
       "media_type, source_id) WHERE is_deleted = FALSE AND file_size > 0"},
      // The counts by media type, the month groups and the items of one month (of either type, SQLite
      // steps over the few types).
      {"idx_media_browse_month",
       "CREATE INDEX IF NOT EXISTS idx_media_browse_month ON media(media_type, "
       "CAST(strftime('%Y', COALESCE(date_taken, date_imported)) AS INTEGER), "
       "CAST(strftime('%m', COALESCE(date_taken, date_imported)) AS INTEGER), "
       "date_taken, date_imported, is_deleted, file_size) WHERE is_deleted = FALSE AND file_size > 0"},
      // The favourites: their pages by import date, their count and their month groups. The flag is in
      // no other index, so marking many items touches this one alone.
      {"idx_media_browse_favorites_asc",
       "CREATE INDEX IF NOT EXISTS idx_media_browse_favorites_asc ON media(date_imported, id, is_deleted, "
       "file_size, is_favorite, media_type, date_taken) WHERE is_favorite = TRUE AND is_deleted = FALSE AND "
       "file_size > 0"},
      // The trash view's pages and count.
      {"idx_media_trash",
       "CREATE INDEX IF NOT EXISTS idx_media_trash ON media(is_deleted, is_purged, deleted_at) "
       "WHERE is_deleted = TRUE AND is_purged = FALSE"},
      // The library's lists of one tag, and an album's or a tag's page and count in a catalogue
      // without the page keys of links: each link is looked up by the item's id in this narrow index
      // of live items, not in the table's wide rows, and the page is sorted on its date taken.
      {"idx_media_album_page",
       "CREATE INDEX IF NOT EXISTS idx_media_album_page ON media(id, date_taken, is_deleted, file_size) "
       "WHERE is_deleted = FALSE AND file_size > 0"},
      // An item's links. Deleting a media row (a purge, a removed source) looks for its links through
      // the foreign key; without this index SQLite reads every link of every album for each row.
      {"idx_album_media_media", "CREATE INDEX IF NOT EXISTS idx_album_media_media ON album_media(media_id)"},
      // An item's places in duplicate groups, for the same reason.
      {"idx_duplicate_members_media",
       "CREATE INDEX IF NOT EXISTS idx_duplicate_members_media ON duplicate_members(media_id)"},
      // A tag's links in item order, so the tag's page and count read no link from the table.
      {"idx_media_tags_tag_media", "CREATE INDEX IF NOT EXISTS idx_media_tags_tag_media ON media_tags(tag_id, media_id)"},
  };
  return indexes;
}

namespace {

// The planner's statistics for the media table (the rows ANALYZE would write): the number of rows,
// then for each leading run of an index's columns the rows that share one value of it. They describe
// the shape of a large library, not this catalogue's counts, so every catalogue gets the same plans,
// the ones that matter at a million items; a small library is quick with any plan. Without them
// SQLite takes an equality on `is_deleted` for a rare value and walks the whole table through
// idx_media_is_deleted. Indexes not listed keep SQLite's default estimates.
constexpr const char* kMediaStatistics[][2] = {
    {nullptr, "1000000"},
    {"idx_media_is_deleted", "1000000 500000"},  // live or in the trash
    {"idx_media_type", "1000000 500000"},        // photos and videos
    {"idx_media_source", "1000000 100000"},      // a few folders
    // A sort key and the id pick one item.
    {"idx_media_browse_imported_asc", "1000000 2 1 1 1 1 1"},
    {"idx_media_position_imported_asc", "1000000 2 2"},
    {"idx_media_browse_taken_live", "1000000 2 1 1 1 1 1 1 1"},
    {"idx_media_position_taken", "1000000 2 2 2 2"},
    {"idx_media_browse_source", "1000000 50000 2 1 1 1 1"},  // a few folders
    {"idx_media_browse_name", "1000000 2 1 1 1 1 1 1"},
    {"idx_media_browse_size", "1000000 4 1 1 1 1 1"},
    {"idx_media_browse_month", "1000000 500000 25000 2000 2 1 1 1"},  // two types, twenty years
    {"idx_media_browse_favorites_asc", "50000 2 1 1 1 1 1 1"},           // one item in twenty
    {"idx_media_trash", "10000 10000 10000 1"},                        // a trash of some thousands
    // One entry per id; without it SQLite reads the table's row by its id instead.
    {"idx_media_album_page", "1000000 1 1 1 1"},
    // The items without a server id (paired_flag.h): a few new ones, one per id.
    {"idx_media_unpaired", "1000 1000 1 1 1"},
};

// Indexes of earlier builds that one above or the page keys of links (browsing_tables.h) replace;
// dropped at start, so writes no longer keep them.
constexpr const char* kRetiredIndexes[] = {"idx_media_browse_imported", "idx_media_position_imported",
                                           "idx_media_browse_taken", "idx_media_browse_favorites",
                                           "idx_album_media_order"};

bool index_exists(Connection& conn, std::string_view name) {
  Statement stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
  stmt.bind(1, name);
  return stmt.step();
}

void write_media_statistics(Connection& conn) {
  conn.execute_batch("DELETE FROM sqlite_stat1 WHERE tbl = 'media'");
  Statement insert = conn.prepare("INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES ('media', ?1, ?2)");
  for (const auto& [index, stat] : kMediaStatistics) {
    insert.reset();
    insert.bind(1, index ? std::optional<std::string_view>(index) : std::nullopt).bind(2, stat).execute();
  }
}

// True when the catalogue has every browsing index, none of the retired ones, and the statistics
// above: the start then has nothing to write (a write would start the log over and sync it).
bool browsing_indexes_in_place(Connection& conn) {
  for (const char* name : kRetiredIndexes) {
    if (index_exists(conn, name)) return false;
  }
  for (const auto& index : browsing_indexes()) {
    if (!index_exists(conn, index.name)) return false;
  }
  if (!conn.query_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'")) return false;
  std::vector<std::pair<std::string, std::string>> kept, wanted;
  Statement rows = conn.prepare("SELECT COALESCE(idx, ''), COALESCE(stat, '') FROM sqlite_stat1 WHERE tbl = 'media'");
  while (rows.step()) kept.emplace_back(rows.get_text(0), rows.get_text(1));
  for (const auto& [index, stat] : kMediaStatistics) wanted.emplace_back(index ? index : "", stat);
  std::sort(kept.begin(), kept.end());
  std::sort(wanted.begin(), wanted.end());
  return kept == wanted;
}

}  // namespace

void ensure_browsing_indexes(Connection& conn, const std::function<void()>& between) {
  try {
    if (browsing_indexes_in_place(conn)) return;
    // Creates sqlite_stat1 when the catalogue has none yet.
    conn.execute_batch("ANALYZE sqlite_schema");
    auto start = platform::os().steady_now();
    bool built = false;
    // Dropping an index drops its statistics, and another connection reads them again whenever the
    // schema changes: each change is committed with the whole set.
    in_transaction_while_busy(conn, [&] {
      for (const char* name : kRetiredIndexes) {
        if (index_exists(conn, name)) conn.execute_batch(std::string("DROP INDEX ") + name);
      }
      write_media_statistics(conn);
    });
    for (const auto& index : browsing_indexes()) {
      if (index_exists(conn, index.name)) continue;
      in_transaction_while_busy(conn, [&] {
        conn.execute_batch(std::string(index.create_sql));
        write_media_statistics(conn);
      });
      built = true;
      if (between) between();
    }
    // Statistics written by hand are read when a connection loads the schema; this one loaded it before.
    conn.execute_batch("ANALYZE sqlite_schema");
    if (built) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::os().steady_now() - start);
      log::info(log::target::kDb, "Built browsing indexes in {} ms", ms.count());
    }
  } catch (const DbError& e) {
    log::warn(log::target::kDb, "Could not build the browsing indexes, browsing stays slow: {}", e.what());
  }
}

}  // namespace velvio::db
