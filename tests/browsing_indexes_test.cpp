#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>

#include "db/albums.h"
#include "db/browsing_counts.h"
#include "db/browsing_indexes.h"
#include "db/database.h"
#include "db/browsing_tables.h"
#include "db/media_dates.h"
#include "db/media_queries.h"
#include "db/migrations.h"
#include "db/name_search.h"
#include "db/tags.h"
#include "db/trash.h"
#include "db/sources.h"
#include "platform/system.h"
#include "services/app_state.h"
#include "services/scanner.h"
#include "support/app_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/media_rows.h"
#include "support/statement_log.h"
#include "support/temp_dir.h"

using namespace velvio;
using namespace velvio::db;
using velvio::test::plan_of;
using velvio::test::StatementLog;
using velvio::test::TempDir;

namespace {

bool has_index(Connection& conn, std::string_view name) {
  Statement stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
  stmt.bind(1, name);
  return stmt.step();
}

}  // namespace

// A catalogue left by an earlier build (the fifteen migrations, items, no browsing indexes) gets the
// indexes at its next start; its version and rows stay, and the one-off build is logged once.
TEST(BrowsingIndexes, AnEarlierCatalogueGetsThemAtItsNextStart) {
  TempDir dir;
  {
    auto conn = open_connection(dir / "velvio.db");
    run_migrations(*conn);
    for (int i = 0; i < 30; ++i) {
      test::add_media_row(*conn, {.path = fmt::format("/p/{}.jpg", i), .favorite = i % 3 == 0});
    }
    for (const auto& index : browsing_indexes()) EXPECT_FALSE(has_index(*conn, index.name));
    // An index an earlier build kept, which a newer one replaces.
    conn->execute_batch("CREATE INDEX idx_media_browse_imported ON media(date_imported DESC, id DESC)");
    insert_album_media(*conn, insert_album(*conn, "a", std::nullopt), std::vector<int64_t>{2, 4, 6});
  }
  test::LogCapture log;
  {
    auto db = init_database_at(dir / "velvio.db");
    auto conn = db->lock_write();
    EXPECT_EQ(conn->query_int("PRAGMA user_version"), 15);
    for (const auto& index : browsing_indexes()) EXPECT_TRUE(has_index(*conn, index.name)) << index.name;
    EXPECT_FALSE(has_index(*conn, "idx_media_browse_imported"));
    EXPECT_TRUE(has_browsing_tables(*conn));
    EXPECT_TRUE(has_browsing_counts(*conn));
    EXPECT_EQ(count_album_media(*conn, 1), 3);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM media"), 30);
    EXPECT_EQ(conn->query_int("SELECT indexed_through FROM media_name_grams_mark"), 30) << "the name index is filled";
    EXPECT_EQ(get_filtered_media_count(*db, {.favorites_only = true}), 10);
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check"), "ok");
  }
  EXPECT_NE(log.text().find("Built browsing indexes in"), std::string::npos);
  std::string before = log.text();
  init_database_at(dir / "velvio.db");
  EXPECT_EQ(log.text().find("Built browsing indexes in", before.size()), std::string::npos) << "built only once";
}

// A start on a catalogue whose indexes and statistics are in place commits nothing: a commit at
// every start would start the write-ahead log over and sync it before the first page is served.
// Statistics that differ from the fixed ones, or are gone, and a missing index are written again.
TEST(BrowsingIndexes, AStartWritesThemOnlyWhenSomethingDiffers) {
  struct Case {
    const char* name;
    const char* change;
    bool written;
  };
  for (const Case& c : {Case{"all in place", "", false},
                        Case{"a statistic changed", "UPDATE sqlite_stat1 SET stat = '10 5' WHERE idx = 'idx_media_trash'", true},
                        Case{"a statistic added", "INSERT INTO sqlite_stat1 VALUES ('media', 'idx_media_is_deleted', '7 7')", true},
                        Case{"the statistics gone", "DELETE FROM sqlite_stat1 WHERE tbl = 'media'", true},
                        Case{"the statistics table gone", "DROP TABLE sqlite_stat1", true},
                        Case{"an index gone", "DROP INDEX idx_media_trash", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    init_database_at(dir / "velvio.db");
    auto observer = open_connection(dir / "velvio.db");
    observer->execute_batch(c.change);
    const auto version = observer->query_int("PRAGMA data_version");
    auto conn = open_connection(dir / "velvio.db");
    ensure_browsing_indexes(*conn);
    EXPECT_EQ(observer->query_int("PRAGMA data_version") != version, c.written);
    EXPECT_TRUE(has_index(*conn, "idx_media_trash"));
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'media'"), 16);
    EXPECT_EQ(conn->query_text("SELECT stat FROM sqlite_stat1 WHERE idx = 'idx_media_trash'"), "10000 10000 10000 1");
  }
}

// The lists of a large library read their rows along an index in the list's order; a lost index, a
// statement that no longer matches one, or statistics that steer the planner elsewhere all show up
// here as a scan of the table or a sort of the whole selection. The statistics are fixed, so a small
// catalogue gets the plans of a large one.
TEST(BrowsingIndexes, TheListsOfALargeLibraryReadAnIndexInOrder) {
  TempDir dir;
  auto db = init_database_at(dir / "velvio.db");
  {
    auto conn = db->lock_write();
    int64_t source = insert_source(*conn, "/p", std::nullopt);
    for (int i = 0; i < 50; ++i) {
      test::add_media_row(*conn, {.path = fmt::format("/p/{}.jpg", i), .favorite = i % 3 == 0, .source = source});
    }
    int64_t album = insert_album(*conn, "a", std::nullopt);
    std::vector<int64_t> members = {1, 5, 9, 20, 33};
    insert_album_media(*conn, album, members);
  }
  struct Case {
    const char* name;
    std::function<void(Database&)> run;
    const char* plan;  // the step that reads the media rows
  };
  auto on_read = [](auto call) { return [call](Database& d) { call(*d.lock_read()); }; };
  const std::vector<Case> cases = {
      {"default page",
       on_read([](Connection& c) { query_media_page(c, 500, 100, SortField::DateImported, true, {}); }),
       "SCAN m USING COVERING INDEX idx_media_browse_imported"},
      {"favourites page",
       [](Database& d) {
         get_media_page_filtered(d, 0, 100, "date_imported", "desc", {.favorites_only = true});
       },
       "SCAN m USING COVERING INDEX idx_media_browse_favorites"},
      {"videos by date taken",
       [](Database& d) {
         get_media_page_filtered(d, 0, 100, "date_taken", "desc", {.media_type = std::string("video")});
       },
       "SCAN m USING COVERING INDEX idx_media_browse_taken_live"},
      {"one folder",
       [](Database& d) { get_media_page_filtered(d, 0, 100, "date_imported", "asc", {.source_id = 1}); },
       "SEARCH m USING COVERING INDEX idx_media_browse_source (source_id=?)"},
      {"one folder's count", [](Database& d) { get_filtered_media_count(d, {.source_id = 1}); },
       "SEARCH source_item_counts USING INTEGER PRIMARY KEY (rowid=?)"},
      {"one folder's videos count",
       [](Database& d) { get_filtered_media_count(d, {.source_id = 1, .media_type = std::string("video")}); },
       "SEARCH m USING COVERING INDEX idx_media_browse_source (source_id=?)"},
      {"by size", [](Database& d) { get_media_page_filtered(d, 0, 100, "file_size", "desc", {}); },
       "SCAN m USING COVERING INDEX idx_media_browse_size"},
      {"videos by size",
       [](Database& d) { get_media_page_filtered(d, 0, 100, "file_size", "desc", {.media_type = std::string("video")}); },
       "SCAN m USING COVERING INDEX idx_media_browse_size"},
      {"the folders' counts", on_read([](Connection& c) { load_sources(c); }),
       "SEARCH mc USING INTEGER PRIMARY KEY (rowid=?)"},
      {"by name", [](Database& d) { get_media_page_filtered(d, 0, 100, "file_name", "asc", {}); },
       "SCAN m USING COVERING INDEX idx_media_browse_name"},
      // A text of fewer than three characters has no trigram: the names are read in order.
      {"name search", [](Database& d) { search_media(d, "IM", 0, 100, std::nullopt, false); },
       "SCAN m USING COVERING INDEX idx_media_browse_name"},
      // A longer one reads the rows the trigram index lists, and those after its mark, by id.
      {"name search by trigrams", [](Database& d) { search_media(d, "IMG", 0, 100, std::nullopt, false); },
       "SEARCH m USING INTEGER PRIMARY KEY (rowid=?)\nLIST SUBQUERY"},
      {"name search count",
       on_read([](Connection& c) { count_search_matches(c, "IMG", std::string("photo"), true); }),
       "SEARCH media USING INTEGER PRIMARY KEY (rowid=?)\nLIST SUBQUERY"},
      {"count", [](Database& d) { get_filtered_media_count(d, {}); }, "USING COVERING INDEX idx_media_"},
      {"favourites count", [](Database& d) { get_filtered_media_count(d, {.favorites_only = true}); },
       "USING COVERING INDEX idx_media_browse_favorites"},
      {"video count", [](Database& d) { get_filtered_media_count(d, {.media_type = std::string("video")}); },
       "USING COVERING INDEX idx_media_browse_"},
      {"date groups", on_read([](Connection& c) { count_media_by_month(c, std::nullopt, false); }),
       "SCAN media_month_counts"},
      {"date groups of favourite videos",
       on_read([](Connection& c) { count_media_by_month(c, std::string("video"), true); }),
       "SCAN media_month_counts"},
      {"folder search count", on_read([](Connection& c) { count_search_matches(c, "/p/", std::nullopt, false); }),
       "SCAN media_folder_counts"},
      {"folder search count of favourite videos",
       on_read([](Connection& c) { count_search_matches(c, "p/", std::string("video"), true); }),
       "SCAN media_folder_counts"},
      {"month", on_read([](Connection& c) { get_media_for_month(c, 2024, 1, std::nullopt, false); }),
       "SEARCH m USING INDEX idx_media_browse_month (ANY(media_type) AND <expr>=? AND <expr>=?)"},
      {"date at offset", on_read([](Connection& c) { date_at_offset(c, 10, "date_taken", "desc"); }),
       "SCAN media USING COVERING INDEX idx_media_position_taken"},
      {"date at offset by import", on_read([](Connection& c) { date_at_offset(c, 10, "date_imported", "asc"); }),
       "SCAN media USING COVERING INDEX idx_media_position_imported"},
      {"trash page", on_read([](Connection& c) { get_trashed_media(c, 500, 100); }),
       "SEARCH media USING INDEX idx_media_trash (is_deleted=? AND is_purged=?)"},
      {"trash count", on_read([](Connection& c) { count_trashed_media(c); }),
       "SEARCH media USING COVERING INDEX idx_media_trash (is_deleted=? AND is_purged=?)"},
      {"album page", on_read([](Connection& c) { get_album_media(c, 1, 500, 100); }),
       "SEARCH k USING COVERING INDEX idx_album_page_keys_order (album_id=?)"},
      {"album page rows", on_read([](Connection& c) { get_album_media(c, 1, 500, 100); }),
       "SCAN page\nSEARCH m USING INTEGER PRIMARY KEY (rowid=?)\n"},
      {"album count", on_read([](Connection& c) { count_album_media(c, 1); }),
       "SEARCH album_page_keys USING COVERING INDEX idx_album_page_keys_order (album_id=?)"},
      {"tag page", on_read([](Connection& c) { get_tag_media(c, 1, 500, 100); }),
       "SEARCH tag_page_keys USING COVERING INDEX idx_tag_page_keys_order (tag_id=?)"},
      {"tag count", on_read([](Connection& c) { count_tag_media(c, 1); }),
       "SEARCH tag_page_keys USING COVERING INDEX idx_tag_page_keys_order (tag_id=?)"},
      {"the albums' counts", on_read([](Connection& c) { get_albums(c); }),
       "SEARCH album_page_keys USING COVERING INDEX idx_album_page_keys_order (album_id=?)"},
      {"the tags' counts", on_read([](Connection& c) { get_tags(c); }),
       "SEARCH tag_page_keys USING COVERING INDEX idx_tag_page_keys_order (tag_id=?)"},
  };
  Connection& read = *db->lock_read();  // the connection outlives the lock; each case takes it again
  for (const auto& c : cases) {
    std::vector<std::string> statements;
    {
      StatementLog log(read);
      c.run(*db);
      statements = log.statements();
    }
    std::string plans;
    for (const auto& sql : statements) {
      if (sql.find("FROM media") != std::string::npos || sql.find("JOIN media") != std::string::npos ||
          sql.find("_page_keys") != std::string::npos || sql.find("source_item_counts") != std::string::npos) {
        plans += plan_of(*db->lock_read(), sql);
      }
    }
    EXPECT_NE(plans.find(c.plan), std::string::npos) << c.name << ":\n" << plans;
    EXPECT_EQ(plans.find("SCAN m\n"), std::string::npos) << c.name << ":\n" << plans;
    EXPECT_EQ(plans.find("SCAN media\n"), std::string::npos) << c.name << ":\n" << plans;
    EXPECT_EQ(plans.find("idx_media_is_deleted"), std::string::npos) << c.name << ":\n" << plans;
  }
}
// Deleting a media row (a purge, a removed source) makes SQLite find the row's album links and
// duplicate-group places for the foreign keys' cascade, once per row; without an index on the item,
// every link of every album (every member of every group) is read.
TEST(BrowsingIndexes, ADeletedItemsLinksAreFoundByIndex) {
  TempDir dir;
  auto db = init_database_at(dir / "velvio.db");
  for (auto [table, index] : {std::pair{"album_media", "idx_album_media_media"},
                              std::pair{"duplicate_members", "idx_duplicate_members_media"}}) {
    std::string plan = plan_of(*db->lock_write(), fmt::format("DELETE FROM {} WHERE media_id = 1", table));
    EXPECT_NE(plan.find(fmt::format("SEARCH {} USING COVERING INDEX {} (media_id=?)", table, index)),
              std::string::npos)
        << plan;
  }
}

namespace {

// A catalogue of random items with the values that make orders and filters go wrong: equal keys,
// NULLs, empty and negative sizes, dates in other forms SQLite still reads, items in the trash.
struct RandomLibrary {
  TempDir dir;
  std::unique_ptr<Database> db = init_database_at(dir / "velvio.db");
  std::mt19937 rng{20261216};
  int64_t tag = 0;

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  std::optional<std::string> random_date() {
    switch (pick(0, 6)) {
      case 0: return std::nullopt;
      case 1: return fmt::format("20{:02}-{:02}-{:02}", pick(18, 24), pick(1, 12), pick(1, 28));
      case 2: return fmt::format("20{:02}-{:02}-{:02}T10:00:00", pick(18, 24), pick(1, 12), pick(1, 28));
      case 3: return "2021-02-30 12:00:00";  // read by SQLite as a day in March
      default: return fmt::format("20{:02}-{:02}-{:02} {:02}:00:00", pick(18, 24), pick(1, 12), pick(1, 28), pick(0, 2));
    }
  }

  explicit RandomLibrary(int rows) {
    auto conn = db->lock_write();
    Transaction tx(*conn);
    int64_t sources[] = {insert_source(*conn, "/a", std::nullopt), insert_source(*conn, "/b", std::nullopt)};
    tag = test::add_tag(*conn, "t");
    Statement insert = conn->prepare(
        "INSERT INTO media (source_id, file_path, file_name, file_size, media_type, is_favorite, thumbnail_generated, "
        "is_deleted, date_taken, date_modified, date_imported) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    for (int i = 0; i < rows; ++i) {
      std::string name = fmt::format("{}{}.jpg", pick(0, 1) ? "IMG_" : "a_b%", pick(0, 60));  // names repeat
      int64_t size = pick(-1, 5) * 100;
      std::optional<bool> deleted = pick(0, 9) ? std::optional<bool>(pick(0, 5) == 0) : std::nullopt;
      insert.reset();
      insert
          .bind_all(pick(0, 3) ? std::optional<int64_t>(sources[pick(0, 1)]) : std::nullopt,
                    fmt::format("/{}/{}/{}", pick(0, 1) ? "a" : "b", i, name), name, size,
                    std::string(pick(0, 3) ? "photo" : "video"), pick(0, 2) == 0, pick(0, 1) == 1, deleted,
                    random_date(), random_date(), random_date().value_or("2024-01-01 00:00:00"))
          .execute();
      if (pick(0, 4) == 0) {
        conn->prepare("INSERT INTO media_tags (media_id, tag_id) VALUES (?1, ?2)")
            .bind_all(conn->last_insert_rowid(), tag)
            .execute();
      }
    }
    tx.commit();
  }
};

// The rows of a statement read past every index ("NOT INDEXED"), as text, one per row.
template <typename... Values>
std::vector<std::string> rows_of(Connection& conn, const std::string& sql, const Values&... values) {
  Statement stmt = conn.prepare(sql);
  stmt.bind_all(values...);
  std::vector<std::string> rows;
  while (stmt.step()) {
    std::string row;
    for (int i = 0; i < stmt.column_count(); ++i) row += (i ? "|" : "") + stmt.get_opt_text(i).value_or("NULL");
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> ids_of(const std::vector<MediaItem>& items) {
  std::vector<std::string> out;
  for (const auto& m : items) out.push_back(std::to_string(m.id));
  return out;
}

// The plain statements' sort keys, one per sort field of the library list.
constexpr const char* kSortKeys[] = {"m.date_imported", "COALESCE(m.date_taken, m.date_modified)", "m.file_name",
                                     "m.file_size"};
constexpr SortField kSorts[] = {SortField::DateImported, SortField::DateTaken, SortField::FileName,
                                SortField::FileSize};

// A page of the library list must hold the rows of the plain statement (`from`: its FROM and WHERE)
// sorted on the key of sort field `sort`, in the same order.
void expect_plain_page(Connection& conn, const std::string& from, int sort, bool descending, const MediaFilter& filter,
                       int64_t offset, int64_t limit) {
  SCOPED_TRACE(fmt::format("{} {} {} {} {}", kSortKeys[sort], descending, from, offset, limit));
  EXPECT_EQ(ids_of(query_media_page(conn, offset, limit, kSorts[sort], descending, filter)),
            rows_of(conn,
                    fmt::format("SELECT m.id {} ORDER BY {} {}, m.id DESC LIMIT ?1 OFFSET ?2", from, kSortKeys[sort],
                                descending ? "DESC" : "ASC"),
                    limit, offset));
}

// The name search's page and count must hold the rows of the plain statement on the table.
void expect_plain_search(Database& db, Connection& conn, std::string_view query,
                         const std::optional<std::string>& media_type, bool favorites) {
  SCOPED_TRACE(fmt::format("search '{}' {} {}", query, media_type.value_or("any"), favorites));
  auto names = [](const std::vector<MediaItem>& items) {
    std::vector<std::string> out;
    for (const auto& m : items) out.push_back(m.file_name);
    return out;
  };
  std::string where = std::string("WHERE (file_name LIKE ?1 ESCAPE '\\' OR file_path LIKE ?1 ESCAPE '\\') AND "
                                  "is_deleted = FALSE AND file_size > 0") +
                      (media_type ? " AND media_type = '" + *media_type + "'" : "") +
                      (favorites ? " AND is_favorite = TRUE" : "");
  std::string pattern = search_pattern(query);
  // Equal names have no order of their own: the names must agree page by page, the items overall.
  EXPECT_EQ(names(search_media(db, query, 40, 60, media_type, favorites)),
            rows_of(conn, "SELECT file_name FROM media NOT INDEXED " + where + " ORDER BY file_name LIMIT 60 OFFSET 40",
                    pattern));
  EXPECT_EQ(names(search_media(db, query, 0, 100, media_type, favorites)),
            rows_of(conn, "SELECT file_name FROM media NOT INDEXED " + where + " ORDER BY file_name LIMIT 100", pattern));
  auto all = ids_of(search_media(db, query, 0, -1, media_type, favorites));
  std::sort(all.begin(), all.end());
  auto expected = rows_of(conn, "SELECT CAST(id AS TEXT) FROM media NOT INDEXED " + where, pattern);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(count_search_matches(conn, query, media_type, favorites), static_cast<int64_t>(expected.size()));
}

// The month groups of the live items of a type (when given) and the favourites (when set) must be
// those of the plain statement.
void expect_plain_month_groups(Connection& conn, const std::optional<std::string>& type, bool favorites) {
  SCOPED_TRACE(fmt::format("month groups of {} {}", type.value_or("all"), favorites));
  std::vector<std::string> groups;
  for (const auto& g : count_media_by_month(conn, type, favorites)) {
    groups.push_back(fmt::format("{}|{}|{}", g.year, g.month, g.count));
  }
  EXPECT_EQ(groups, rows_of(conn,
                            "SELECT CAST(strftime('%Y', COALESCE(date_taken, date_imported)) AS INTEGER) as year, "
                            "CAST(strftime('%m', COALESCE(date_taken, date_imported)) AS INTEGER) as month, COUNT(*) "
                            "FROM media NOT INDEXED WHERE is_deleted = FALSE AND file_size > 0 AND (?1 IS NULL OR "
                            "media_type = ?1) AND (?2 = FALSE OR is_favorite = TRUE) GROUP BY year, month "
                            "ORDER BY year DESC, month DESC",
                            type, favorites));
}

// The count of a name search must be that of the plain statement, for a type and the favourites too.
void expect_plain_search_count(Connection& conn, std::string_view query) {
  for (bool favorites : {false, true}) {
    for (std::optional<std::string> type : {std::optional<std::string>(), std::optional<std::string>("video")}) {
      EXPECT_EQ(count_search_matches(conn, query, type, favorites),
                conn.prepare("SELECT COUNT(*) FROM media NOT INDEXED WHERE (file_name LIKE ?1 ESCAPE '\\' OR "
                             "file_path LIKE ?1 ESCAPE '\\') AND is_deleted = FALSE AND file_size > 0 AND "
                             "(?2 IS NULL OR media_type = ?2) AND (?3 = FALSE OR is_favorite = TRUE)")
                    .bind_all(search_pattern(query), type, favorites)
                    .step_int())
          << query << " " << type.value_or("all") << " " << favorites;
    }
  }
}

// Every list, count, month group, name search and scroll position of the library must be that of
// the plain statement reading the table itself.
void expect_every_list_plain(RandomLibrary& lib) {
  auto& conn = *lib.db->lock_read();  // the connection outlives the lock; the search takes it again
  std::vector<std::pair<MediaFilter, std::string>> filters = {
      {{}, ""},
      {{.favorites_only = true}, " AND m.is_favorite = TRUE"},
      {{.media_type = std::string("video")}, " AND m.media_type = 'video'"},
      {{.missing_thumbnail = true}, " AND m.thumbnail_generated = FALSE"},
      {{.source_id = 2}, " AND m.source_id = 2"},
      {{.tag_id = lib.tag}, " AND mt.tag_id = 1"},
  };
  for (int s = 0; s < std::ssize(kSortKeys); ++s) {
    for (bool descending : {true, false}) {
      for (const auto& [filter, condition] : filters) {
        std::string from = std::string("FROM media m NOT INDEXED ") +
                           (filter.tag_id ? "INNER JOIN media_tags mt ON m.id = mt.media_id " : "") +
                           "WHERE m.is_deleted = FALSE AND m.file_size > 0" + condition;
        int64_t count = conn.query_int("SELECT COUNT(*) " + from).value();
        EXPECT_EQ(get_filtered_media_count(*lib.db, filter), count) << condition;
        for (int64_t offset : {int64_t{0}, int64_t{lib.pick(1, 400)}, count - 7, count}) {
          int64_t limit = lib.pick(1, 150);
          expect_plain_page(conn, from, s, descending, filter, offset, limit);
        }
      }
    }
  }
  for (bool favorites : {false, true}) {
    for (std::optional<std::string> type : {std::optional<std::string>(), std::optional<std::string>("photo")}) {
      std::string where = std::string("WHERE is_deleted = FALSE AND file_size > 0") +
                          (type ? " AND media_type = 'photo'" : "") + (favorites ? " AND is_favorite = TRUE" : "");
      expect_plain_month_groups(conn, type, favorites);
      for (auto [year, month] : {std::pair{2021, 3}, std::pair{2024, 1}, std::pair{2019, 12}}) {
        EXPECT_EQ(ids_of(get_media_for_month(conn, year, month, type, favorites)),
                  rows_of(conn,
                          "SELECT id FROM media NOT INDEXED " + where +
                              " AND CAST(strftime('%Y', COALESCE(date_taken, date_imported)) AS INTEGER) = ?1 AND "
                              "CAST(strftime('%m', COALESCE(date_taken, date_imported)) AS INTEGER) = ?2 "
                              "ORDER BY COALESCE(date_taken, date_imported) DESC, id DESC",
                          year, month));
      }
    }
  }
  for (const char* query : {"IMG", "a_b%", "/b/1", ""}) expect_plain_search(*lib.db, conn, query, std::nullopt, false);
  for (const char* field : {"date_taken", "date_imported"}) {
    std::string column = std::string(field) == "date_imported" ? "date_imported" : "COALESCE(date_taken, date_modified)";
    for (int64_t offset : {0, 1, 700, 1400, 5000}) {
      auto expected = rows_of(
          conn, "SELECT " + column + " FROM media NOT INDEXED WHERE is_deleted = FALSE ORDER BY " + column +
                    " DESC LIMIT 1 OFFSET ?1",
          offset);
      EXPECT_EQ(date_at_offset(conn, offset, field, "desc").value_or("NULL"),
                expected.empty() ? "NULL" : expected.front())
          << field << " " << offset;
    }
  }
  for (const char* folder : {"/a/", "/b/1/"}) expect_plain_search_count(conn, folder);
}

}  // namespace

// The browsing statements read their rows along the indexes, and the month groups are counted by day
// outside SQL; every answer must equal that of the plain statement reading the table itself.
TEST(BrowsingIndexes, EveryListAgreesWithThePlainStatementOnTheTable) {
  RandomLibrary lib(1500);
  expect_every_list_plain(lib);
}

// A page near the end of a list that holds most of the library is read backwards from the list's end,
// after counting the list: the rows and their order must be those of the plain statement, at the
// last rows, across the end and past it, for every order and filter.
TEST(BrowsingIndexes, PagesNearTheEndOfALongListAgreeWithThePlainStatement) {
  RandomLibrary lib(1500);
  lib.db->lock_write()->execute_batch(
      "UPDATE media SET is_deleted = FALSE WHERE id % 11 != 0; "
      "UPDATE media SET file_size = 100 + id % 3 WHERE file_size <= 0 AND id % 13 != 0");
  auto& conn = *lib.db->lock_read();  // the connection outlives the lock
  std::vector<std::pair<MediaFilter, std::string>> filters = {
      {{}, ""},
      {{.media_type = std::string("photo")}, " AND m.media_type = 'photo'"},
      {{.source_id = 2}, " AND m.source_id = 2"},
  };
  bool read_backwards = false;
  for (int s = 0; s < std::ssize(kSortKeys); ++s) {
    for (bool descending : {true, false}) {
      for (const auto& [filter, condition] : filters) {
        std::string from = "FROM media m NOT INDEXED WHERE m.is_deleted = FALSE AND m.file_size > 0" + condition;
        int64_t count = conn.query_int("SELECT COUNT(*) " + from).value();
        for (int64_t offset : {count - 1, count - 7, count - 100, int64_t{1130}, count, count + 3}) {
          for (int64_t limit : {int64_t{1}, int64_t{7}, int64_t{100}, int64_t{250}, int64_t{-1}}) {
            StatementLog log(conn);
            expect_plain_page(conn, from, s, descending, filter, offset, limit);
            for (const auto& sql : log.statements()) read_backwards |= sql.find("m.id ASC") != std::string::npos;
          }
        }
      }
    }
  }
  EXPECT_TRUE(read_backwards) << "no page was read from the end of its list";
}

// An album's and a tag's pages and counts are read from the links' page keys, and the folders' counts
// from the counts kept beside the table; triggers keep both in step with every change of links and
// items. After each round of changes they must equal the plain statements on the links and the
// table, links with their own sort orders and items of every kind included.
TEST(BrowsingIndexes, AlbumTagAndFolderListsAgreeWithThePlainStatementsAfterEveryChange) {
  RandomLibrary lib(1500);
  auto& conn = *lib.db->lock_write();
  const int64_t album = insert_album(conn, "a", std::nullopt);
  insert_album_media(conn, insert_album(conn, "b", std::nullopt), std::vector<int64_t>{1, 2, 3});
  std::vector<int64_t> members;
  for (int64_t id = 1; id <= 1500; ++id) {
    if (lib.pick(0, 2) == 0) members.push_back(id);
  }
  insert_album_media(conn, album, members);
  conn.execute_batch("UPDATE album_media SET sort_order = abs(media_id * 7919) % 3 - 1 WHERE media_id % 4 = 0");

  auto ids = [](const std::vector<MediaItem>& items) {
    std::vector<std::string> out;
    for (const auto& m : items) out.push_back(std::to_string(m.id));
    return out;
  };
  const std::string album_links =
      "FROM album_media am NOT INDEXED INNER JOIN media m NOT INDEXED ON m.id = am.media_id WHERE am.album_id = 1 "
      "AND m.is_deleted = FALSE AND m.file_size > 0";
  const std::string tag_links =
      "FROM media_tags mt NOT INDEXED INNER JOIN media m NOT INDEXED ON m.id = mt.media_id WHERE mt.tag_id = 1 "
      "AND m.is_deleted = FALSE AND m.file_size > 0";
  auto compare = [&](const char* round) {
    SCOPED_TRACE(round);
    const int64_t albums = conn.query_int("SELECT COUNT(*) " + album_links).value();
    const int64_t tagged = conn.query_int("SELECT COUNT(*) " + tag_links).value();
    for (int64_t source : {1, 2, 3}) {
      EXPECT_EQ(get_filtered_media_count(*lib.db, {.source_id = source}),
                conn.query_int(fmt::format("SELECT COUNT(*) FROM media m NOT INDEXED WHERE m.source_id = {} AND "
                                           "m.is_deleted = FALSE AND m.file_size > 0",
                                           source)))
          << source;
    }
    EXPECT_EQ(get_filtered_media_count(*lib.db, {}),
              conn.query_int("SELECT COUNT(*) FROM media m NOT INDEXED WHERE m.is_deleted = FALSE AND m.file_size > 0"));
    EXPECT_EQ(count_album_media(conn, album), albums);
    EXPECT_EQ(count_tag_media(conn, lib.tag), tagged);
    EXPECT_EQ(get_album(conn, album)->item_count, albums);
    EXPECT_EQ(get_tag(conn, lib.tag)->item_count, tagged);
    expect_plain_month_groups(conn, std::nullopt, false);
    expect_plain_month_groups(conn, std::string("photo"), true);
    for (const char* folder : {"/b/", "1/", "/A/"}) expect_plain_search_count(conn, folder);
    std::vector<std::string> folders;
    for (const auto& source : load_sources(conn)) folders.push_back(fmt::format("{}|{}", source.id, source.item_count));
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, rows_of(conn, "SELECT s.id || '|' || (SELECT COUNT(*) FROM media m NOT INDEXED WHERE "
                                     "m.source_id = s.id AND m.is_deleted = FALSE AND m.file_size > 0) "
                                     "FROM sources s ORDER BY 1"));
    for (int64_t offset : {int64_t{0}, int64_t{lib.pick(1, 300)}, albums - 7, albums}) {
      for (int64_t limit : {int64_t{1}, int64_t{lib.pick(2, 150)}, int64_t{-1}}) {
        EXPECT_EQ(ids(get_album_media(conn, album, offset, limit)),
                  rows_of(conn,
                          "SELECT m.id " + album_links +
                              " ORDER BY am.sort_order, m.date_taken DESC, m.id DESC LIMIT ?1 OFFSET ?2",
                          limit, offset))
            << offset << " " << limit;
        EXPECT_EQ(ids(get_tag_media(conn, lib.tag, offset, limit)),
                  rows_of(conn,
                          "SELECT m.id " + tag_links + " ORDER BY m.date_taken DESC, m.id DESC LIMIT ?1 OFFSET ?2",
                          limit, offset))
            << offset << " " << limit;
      }
    }
  };
  compare("as filled");
  // Every change the program or a plain statement makes to links and items: the trash and back, a new
  // date taken, an emptied file, items and links removed, links added and reordered.
  for (const char* change : {
           "UPDATE media SET is_deleted = TRUE WHERE id % 7 = 0",
           "UPDATE media SET is_deleted = FALSE WHERE id % 14 = 0",
           "UPDATE media SET is_deleted = NULL WHERE id % 29 = 0",
           "UPDATE media SET date_taken = '2020-06-0' || (id % 9 + 1) WHERE id % 5 = 1",
           "UPDATE media SET date_taken = NULL WHERE id % 11 = 2",
           "UPDATE media SET file_size = 0 WHERE id % 13 = 3",
           "UPDATE media SET file_size = 700 WHERE id % 17 = 3",
           "DELETE FROM media WHERE id % 19 = 4",
           "DELETE FROM album_media WHERE media_id % 23 = 5",
           "DELETE FROM media_tags WHERE media_id % 23 = 6",
           "INSERT OR IGNORE INTO album_media (album_id, media_id) SELECT 1, id FROM media WHERE id % 31 = 7",
           "INSERT OR IGNORE INTO media_tags (media_id, tag_id) SELECT id, 1 FROM media WHERE id % 37 = 8",
           "UPDATE album_media SET sort_order = media_id % 5 WHERE media_id % 3 = 0",
           "UPDATE OR IGNORE media_tags SET media_id = media_id + 1 WHERE media_id % 41 = 9 AND media_id + 1 IN "
           "(SELECT id FROM media)",
           "UPDATE media SET source_id = 2 WHERE id % 43 = 10",
           "UPDATE media SET source_id = NULL WHERE id % 47 = 11",
           "INSERT INTO media (source_id, file_path, file_name, file_size, media_type, date_imported) "
           "SELECT 1, file_path || '.copy', file_name, file_size, media_type, date_imported FROM media WHERE id < 40",
           "DELETE FROM sources WHERE id = 1",
           "UPDATE media SET is_favorite = NOT is_favorite WHERE id % 53 = 12",
           "UPDATE media SET is_favorite = 2 WHERE id % 59 = 13",
           "UPDATE media SET media_type = 'video' WHERE id % 61 = 14",
           "UPDATE media SET date_imported = '2019-05-05 10:00:00' WHERE id % 67 = 15",
           "UPDATE media SET file_path = '/A/' || id || '1/' || file_name WHERE id % 71 = 16",
           "UPDATE media SET file_name = 'b/' || file_name WHERE id % 73 = 17",
       }) {
    conn.execute_batch(change);
    compare(change);
  }
}

// The name search reads only the rows the trigram index lists for its text, up to the index's mark,
// and the rows after the mark; each is tested with the plain statement's LIKE. Its pages and counts
// must equal the plain statement's for texts with and without trigrams, in other case, with '%', '_',
// quotes, a backslash or non-ASCII characters, before the index holds the rows, after it does, after
// renames, moves, the trash and removals of the rows it holds, and with new rows after its mark.
TEST(BrowsingIndexes, TheNameSearchAgreesWithThePlainStatementAfterEveryChange) {
  RandomLibrary lib(1500);
  auto& conn = *lib.db->lock_write();
  auto& read = *lib.db->lock_read();  // the connection outlives the lock; the search takes it again
  const std::string mark = "SELECT indexed_through FROM media_name_grams_mark";
  auto add_names = [&](int round) {
    Statement insert = conn.prepare(
        "INSERT INTO media (file_path, file_name, file_size, media_type, is_favorite) VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const char* name : {"Été à Ölberg.JPG", "ÉTÉ À ölberg.jpg", "Straße 日本語の写真.png", "say \"cheese\".jpg",
                             "back\\slash_1.jpg", "backslash_2.jpg", "100%_sure.MOV", "img_lower.jpg", "Ärger.jpg"}) {
      for (int copy = 0; copy < 3; ++copy) {
        insert.reset();
        insert
            .bind_all(fmt::format("/n{}/{}/{}", round, copy, name), std::string(name), int64_t{copy * 100},
                      std::string(copy == 1 ? "video" : "photo"), copy == 2)
            .execute();
      }
    }
  };
  add_names(0);
  const std::vector<std::string> queries = {
      "", "I", "IM", "É", "Ét", "IMG", "img", "iMg_1", "IMG_12.jpg", "/a/17/IMG_33.jpg", "a_b%", "_b%1", "%_s", "b%5",
      "/b/1", "été", "ÉTÉ", "ölb", "ÖLB", "Ärg", "ärg", "日本語", "本語の写", "\"cheese\"", "y \"ch", "back\\slash",
      "k\\s", "100%", "Renamed_", "/moved/a", "Reused", "/n1/", "no such name anywhere in the library at all"};
  auto compare = [&](const char* round) {
    SCOPED_TRACE(round);
    for (const auto& query : queries) {
      expect_plain_search(*lib.db, read, query, std::nullopt, false);
      expect_plain_search(*lib.db, read, query, std::string("photo"), true);
    }
  };
  compare("before the index holds the rows");
  catch_up_name_search_index(conn);
  EXPECT_EQ(conn.query_int(mark), conn.query_int("SELECT MAX(id) FROM media"));
  {
    StatementLog log(read);
    search_media(*lib.db, "IMG_1", 0, 100, std::nullopt, false);
    bool read_index = false;
    for (const auto& sql : log.statements()) read_index |= sql.find("media_name_grams MATCH") != std::string::npos;
    EXPECT_TRUE(read_index) << "the search did not read the trigram index";
  }
  compare("as indexed");
  for (const char* change : {
           "UPDATE media SET file_name = 'Renamed_' || id || '.png', file_path = '/c/' || id || '/Renamed_' || id || "
           "'.png' WHERE id % 7 = 0",
           "UPDATE media SET file_path = '/moved' || file_path WHERE id % 11 = 1",
           "UPDATE media SET file_name = upper(file_name) WHERE id % 17 = 5",
           "UPDATE media SET is_deleted = TRUE WHERE id % 5 = 2",
           "UPDATE media SET is_deleted = FALSE WHERE id % 10 = 2",
           "DELETE FROM media WHERE id % 13 = 3",
           // An id freed above is taken again by a row the index never saw.
           "INSERT INTO media (id, file_path, file_name, file_size, media_type) "
           "VALUES (3, '/z/Reused_Name.jpg', 'Reused_Name.jpg', 100, 'photo')",
       }) {
    conn.execute_batch(change);
    compare(change);
  }
  add_names(1);  // after the mark
  conn.execute_batch("UPDATE media SET file_name = 'Renamed_late.jpg' WHERE id = (SELECT MAX(id) FROM media)");
  EXPECT_LT(conn.query_int(mark), conn.query_int("SELECT MAX(id) FROM media"));
  compare("with rows after the mark");
  catch_up_name_search_index(conn);
  EXPECT_EQ(conn.query_int(mark), conn.query_int("SELECT MAX(id) FROM media"));
  compare("caught up");
}

// A text with many candidates is searched by reading the names in order: every matching row is
// listed and counted, with the candidates just below, at and above that limit, held by the index or
// after its mark.
TEST(BrowsingIndexes, ANameSearchWithManyCandidatesListsEveryMatch) {
  for (auto [indexed, after_mark] : {std::pair{5000, 0}, std::pair{5001, 0}, std::pair{5010, 0},
                                     std::pair{4990, 10}, std::pair{4990, 20}, std::pair{0, 5001}}) {
    SCOPED_TRACE(fmt::format("{} indexed, {} after the mark", indexed, after_mark));
    TempDir dir;
    auto db = init_database_at(dir / "velvio.db");
    auto conn = db->lock_write();
    auto add = [&](int from, int count) {
      Transaction tx(*conn);
      Statement insert = conn->prepare(
          "INSERT INTO media (file_path, file_name, file_size, media_type) VALUES (?1, ?2, 100, 'photo')");
      for (int i = from; i < from + count; ++i) {
        insert.reset();
        insert.bind_all(fmt::format("/p/{}/IMG_{}.jpg", i, i), fmt::format("IMG_{}.jpg", i)).execute();
      }
      tx.commit();
    };
    add(0, indexed);
    catch_up_name_search_index(*conn);
    add(indexed, after_mark);
    EXPECT_EQ(count_search_matches(*conn, "img_", std::nullopt, false), indexed + after_mark);
    EXPECT_EQ(std::ssize(search_media(*db, "img_", 0, -1, std::nullopt, false)), indexed + after_mark);
  }
}

// The count of a search for a text that ends with "/" is read from the folders' counts: it must be that
// of the plain statement for folders of either case, with "%", "_" or "\\" in their names, paths
// without a folder or ending with "/", and names that hold a "/" themselves.
TEST(BrowsingIndexes, AFolderSearchCountAgreesWithThePlainStatement) {
  TempDir dir;
  auto db = init_database_at(dir / "velvio.db");
  auto& conn = *db->lock_write();
  const char* paths[] = {"/Photos/2015/a.jpg", "/photos/2015/b.jpg", "/x/2015x/c.jpg",  "/x/20_5/d.jpg",
                         "/x/20%5/e.jpg",      "/x/a\\b/f.jpg",     "/y/sub/2015/g.jpg", "2015/h.jpg",
                         "i.jpg",              "/z/2015/",          "/\xc3\xbc/2015/j.jpg", "/\xc3\x9c/2015/k.jpg"};
  std::mt19937 rng(20261217);
  for (int i = 0; i < 400; ++i) {
    const char* path = paths[i % std::size(paths)];
    test::add_media_row(conn, {.path = fmt::format("{}{}", path, i < 12 ? "" : fmt::format(".{}", i)),
                               .type = rng() % 3 ? "photo" : "video",
                               .size = rng() % 5 ? 100 : 0,
                               .favorite = rng() % 2 == 0,
                               .deleted = rng() % 4 == 0});
  }
  const char* queries[] = {"/2015/", "2015/", "/photos/", "/PHOTOS/", "20_5/", "20%5/",   "/",
                           "x/2015/", "a\\b/", "\\/",  "/\xc3\xbc/", "/\xc3\x9c/", "2015", "/2015/a"};
  for (const char* query : queries) expect_plain_search_count(conn, query);
  conn.execute_batch("UPDATE media SET file_path = replace(file_path, '/x/', '/photos/') WHERE id % 3 = 0");
  for (const char* query : queries) expect_plain_search_count(conn, query);
  conn.execute_batch("UPDATE media SET file_name = '2015/' || file_name WHERE id % 12 = 9");
  for (const char* query : queries) expect_plain_search_count(conn, query);
}

namespace {

// A clock that moves on a second at each reading, so that the build after a scan pauses after each
// of its steps, and whose pauses run `in_pause` instead of sleeping.
class PausingClock : public platform::System {
 public:
  explicit PausingClock(std::function<void()> in_pause) : in_pause_(std::move(in_pause)), installed_(*this) {}
  std::chrono::steady_clock::time_point steady_now() override { return now_ += std::chrono::seconds(1); }
  using platform::System::sleep_for;
  void sleep_for(std::chrono::nanoseconds) override { in_pause_(); }

 private:
  std::function<void()> in_pause_;
  std::chrono::steady_clock::time_point now_{};
  platform::InstalledSystem installed_;
};

int64_t browsing_indexes_on_media(Connection& conn) {
  int64_t present = 0;
  for (const auto& index : browsing_indexes()) {
    present += conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1 AND tbl_name = 'media'")
                   .bind_all(index.name)
                   .step_int()
                   .value_or(0);
  }
  return present;
}

}  // namespace

// A scan that adds more files than the catalogue holds sets the upkeep of the browsing indexes and
// counts aside and builds them at its end, index by index. Between the steps it pauses without the
// write lock: a writer on another connection that does not wait at all stars an item at each pause.
// At the first pause (one index built, the rest and the counts missing, as during the inserts) and
// after the scan, every list and count is that of the plain statements. A scan stopped during its
// build leaves a catalogue that its next start completes.
TEST(BrowsingUpkeep, AFirstScanBuildsItAtItsEndBesideOtherWritersAndAStoppedOneIsCompletedAtTheNextStart) {
  TempDir photos;
  const std::string root = photos.path().string();
  const int files = static_cast<int>(services::kScanSetsBrowsingUpkeepAsideFrom) + 100;
  for (int i = 0; i < files; ++i) {
    test::write_file(photos / std::to_string(i % 4) / fmt::format("IMG_{:05}.jpg", i), 10 + i % 7);
  }
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped during the build" : "whole");
    RandomLibrary lib(1500);
    const int64_t on_media = browsing_indexes_on_media(*lib.db->lock_read());
    const int64_t source = insert_source(*lib.db->lock_write(), root, std::nullopt);
    auto other = lib.db->open_job_connection();
    sqlite3_busy_timeout(other->handle(), 0);
    std::vector<int64_t> indexes_at_pause;
    {
      PausingClock clock([&] {
        indexes_at_pause.push_back(browsing_indexes_on_media(*other));
        if (indexes_at_pause.size() == 1) {
          EXPECT_FALSE(has_browsing_tables(*other));
          EXPECT_FALSE(has_browsing_counts(*other));
          expect_every_list_plain(lib);
        }
        if (stopped) throw std::runtime_error("stopped");
        other->prepare("UPDATE media SET is_favorite = TRUE WHERE id = ?1")
            .bind_all(int64_t{1600} + std::ssize(indexes_at_pause))
            .execute();
      });
      AppState app;
      app.events = std::make_shared<test::RecordingEventSink>();
      auto conn = lib.db->open_job_connection();
      if (stopped) {
        EXPECT_THROW(services::scan_folder(*conn, source, root, true, app), std::runtime_error);
      } else {
        EXPECT_EQ(services::scan_folder(*conn, source, root, true, app).files_added, uint64_t(files));
      }
    }
    ASSERT_FALSE(indexes_at_pause.empty());
    EXPECT_EQ(indexes_at_pause.front(), 1);
    if (stopped) {
      EXPECT_EQ(browsing_indexes_on_media(*lib.db->lock_read()), 1);
      lib.db.reset();
      test::LogCapture log;
      lib.db = init_database_at(lib.dir / "velvio.db");
      EXPECT_NE(log.text().find("Built browsing indexes in"), std::string::npos);
      EXPECT_NE(log.text().find("Built the month and folder counts in"), std::string::npos);
    } else {
      EXPECT_EQ(indexes_at_pause.back(), on_media);
      EXPECT_EQ(std::ssize(indexes_at_pause), on_media + 1) << "a pause after each index and one before the counts";
    }
    auto conn = lib.db->lock_write();
    EXPECT_EQ(browsing_indexes_on_media(*conn), on_media);
    EXPECT_TRUE(has_browsing_tables(*conn));
    EXPECT_TRUE(has_browsing_counts(*conn));
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM media"), 1500 + files);
    EXPECT_EQ(conn->query_int("SELECT indexed_through FROM media_name_grams_mark"), 1500 + files);
    expect_every_list_plain(lib);
  }
}
