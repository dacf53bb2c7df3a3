/*
 * Checks the catalogue's page, count and search queries against rows whose right answers are known
 * beforehand. QueryLibrary stores a few rows and keeps them in memory, where expected() filters
 * and sorts them without SQL for comparison with the database's lists; other lists are worked out
 * by hand. Each test that uses it builds its own, so an update in one cannot reach another. A
 * generated catalogue of 12,500 rows covers pages far down the list by cutting them out of one
 * unlimited read. The last test reads connection settings.
 */
#include <gtest/gtest.h>

// g++ 12 wrongly reports optional<string> members of designated-initializer tables as maybe unset.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "db/database.h"
#include "db/media_queries.h"
#include "db/queries.h"
#include "db/sources.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "support/media_rows.h"
#include "support/temp_dir.h"

using namespace velvio;
using namespace velvio::db;
using velvio::test::add_media_row;
using velvio::test::MediaRow;
using velvio::test::TempDir;

namespace {

// A small library: two sources, two tags, photos and videos, favourites, made and missing
// thumbnails, equal sort values, names with LIKE's special characters, and rows that no list shows.
struct QueryLibrary {
  // Declared before the database because members are destroyed in reverse order: the database goes
  // first, while its folder still exists.
  TempDir dir;
  std::unique_ptr<Database> db = init_database_at(dir / "velvio.db");
  int64_t s1 = 0, s2 = 0, t1 = 0, t2 = 0;
  std::vector<MediaRow> rows;  // live and hidden rows, in id order (id = index + 1)

  QueryLibrary() {
    auto conn = db->lock_write();
    s1 = insert_source(*conn, "/lib/a", std::nullopt);
    s2 = insert_source(*conn, "/lib/b", std::nullopt);
    t1 = test::add_tag(*conn, "red");
    t2 = test::add_tag(*conn, "blue");
    // Rows 1 and 2 share an import time, as do 5 and 6, and rows 4 and 5 share a size, so the
    // tie-break decides their order. Inserting a row anywhere but at the end shifts the ids that
    // the hand-worked lists use.
    rows = {
        {.path = "/lib/a/IMG_001.jpg",
         .size = 300,
         .favorite = true,
         .thumbnail = true,
         .taken = "2023-05-01 10:00:00",
         .modified = "2023-05-02 00:00:00",
         .imported = "2024-01-01 10:00:00",
         .source = s1,
         .tags = {t1}},
        {.path = "/lib/a/IMG_002.jpg",
         .modified = "2022-01-01 00:00:00",
         .imported = "2024-01-01 10:00:00",
         .source = s1},
        {.path = "/lib/a/clip.mp4",
         .type = "video",
         .size = 5000,
         .favorite = true,
         .taken = "2021-07-04 12:00:00",
         .imported = "2024-02-01 09:00:00",
         .source = s1,
         .tags = {t1, t2}},
        {.path = "/lib/b/50%.jpg",
         .size = 200,
         .thumbnail = true,
         .taken = "2020-03-03 03:03:03",
         .imported = "2023-12-31 23:59:59",
         .source = s2},
        {.path = "/lib/b/500.jpg",
         .size = 200,
         .modified = "2019-01-01 00:00:00",
         .imported = "2024-03-01 00:00:00",
         .source = s2,
         .tags = {t2}},
        {.path = "/lib/b/a_b.jpg",
         .size = 150,
         .favorite = true,
         .thumbnail = true,
         .imported = "2024-03-01 00:00:00",
         .source = s2,
         .tags = {t2}},
        {.path = "/lib/b/axb.mov",
         .type = "video",
         .size = 900,
         .taken = "2022-08-08 08:00:00",
         .imported = "2022-09-01 00:00:00",
         .source = s2},
        {.path = "/lib/b/xaby.jpg", .size = 120, .imported = "2024-04-01 00:00:00", .source = s2},
        {.path = "/lib/b/a\\b.jpg", .size = 130, .imported = "2024-04-02 00:00:00", .source = s2},
        {.path = "/lib/b/IMG%", .size = 110, .imported = "2024-04-03 00:00:00", .source = s2},
        {.path = "/lib/Holiday/beach.JPG", .size = 400, .imported = "2024-05-01 00:00:00"},
        // Never listed: in the trash, empty, negative size.
        {.path = "/lib/a/trashed.jpg", .favorite = true, .deleted = true, .source = s1, .tags = {t1}},
        {.path = "/lib/a/empty.jpg", .size = 0, .favorite = true, .source = s1, .tags = {t1}},
        {.path = "/lib/b/negative.jpg", .size = -5, .source = s2},
    };
    // Insertion order sets the ids: expected() looks up id 4 as rows[3], so the rows must go into
    // the empty table in vector order.
    for (const auto& row : rows) add_media_row(*conn, row);
  }

  // The expected page by the documented rules, worked out without SQL.
  std::vector<int64_t> expected(const MediaFilter& f, SortField sort, bool descending) const {
    std::vector<int64_t> ids;
    for (size_t i = 0; i < rows.size(); ++i) {
      const MediaRow& r = rows[i];
      bool tagged = f.tag_id && std::find(r.tags.begin(), r.tags.end(), *f.tag_id) != r.tags.end();
      // One filter that disagrees is enough to drop a row. Trash and sizes of zero or less are
      // dropped whatever the filter, so rows 12, 13 and 14 never pass and 11 remain. Row 11 has no
      // source, so either source filter leaves it out.
      if (r.deleted || r.size <= 0 || (f.media_type && r.type != *f.media_type) || (f.favorites_only && !r.favorite) ||
          (f.missing_thumbnail && r.thumbnail) || (f.source_id && r.source != f.source_id) || (f.tag_id && !tagged)) {
        continue;
      }
      ids.push_back(static_cast<int64_t>(i + 1));
    }
    // SQLite orders NULL below every value (as an empty optional is); the tie-break is always the
    // higher id first.
    using Key = std::optional<std::variant<int64_t, std::string>>;
    // One sort yields keys of one type, number or text, so the variant never orders a number
    // against a text.
    auto key = [&](int64_t id) -> Key {
      const MediaRow& r = rows[id - 1];
      switch (sort) {
        case SortField::FileSize: return r.size;
        case SortField::FileName: return r.path.substr(r.path.rfind('/') + 1);
        case SortField::DateTaken: {
          // Row 2 has no taken date and sorts by its modified date, 2022-01-01; row 11 has neither
          // and gets the empty key.
          auto d = r.taken ? r.taken : r.modified;
          return d ? Key(*d) : Key();
        }
        case SortField::DateImported: break;
      }
      return r.imported;
    };
    // Descending swaps only the key comparison, so rows 1 and 2, imported at the same time, come
    // out as 2, 1 in both directions. A descending list is therefore not the ascending one
    // reversed.
    std::stable_sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) {
      auto ka = key(a), kb = key(b);
      if (ka != kb) return descending ? kb < ka : ka < kb;
      return a > b;
    });
    return ids;
  }
};

std::vector<int64_t> item_ids(const std::vector<MediaItem>& items) {
  std::vector<int64_t> ids;
  for (const auto& m : items) ids.push_back(m.id);
  return ids;
}

std::vector<std::string> names_of(const std::vector<MediaItem>& items) {
  std::vector<std::string> names;
  for (const auto& m : items) names.push_back(m.file_name);
  return names;
}

}  // namespace

// Walks 108 filters (3 types, 2 favourite settings, 2 thumbnail settings, 3 sources, 3 tags), each
// with 5 sort names and 4 directions: 2,160 lists. The unlimited read, the count and the joined
// pages must all agree with expected().
TEST(MediaPage, EveryFilterAndSortCombinationAgreesWithTheRulesAndTheCount) {
  QueryLibrary lib;
  const std::optional<std::string> types[] = {std::nullopt, "photo", "video"};
  const std::optional<int64_t> sources[] = {std::nullopt, lib.s1, lib.s2};
  const std::optional<int64_t> tags[] = {std::nullopt, lib.t1, lib.t2};
  const std::pair<const char*, SortField> sorts[] = {{"date_imported", SortField::DateImported},
                                                     {"date_taken", SortField::DateTaken},
                                                     {"file_name", SortField::FileName},
                                                     {"file_size", SortField::FileSize},
                                                     {"no_such_field", SortField::DateImported}};
  // Of these texts only the exact lower-case asc sorts ascending; the empty one means descending
  // too.
  const std::pair<const char*, bool> directions[] = {{"asc", false}, {"desc", true}, {"ASC", true}, {"", true}};
  int non_empty = 0;
  for (const auto& type : types)
    for (bool favorites : {false, true})
      for (bool missing : {false, true})
        for (const auto& source : sources)
          for (const auto& tag : tags) {
            // The values go by position, so swapping the tag and source fields of MediaFilter
            // would still compile and mix up the ids.
            MediaFilter f{tag, source, type, favorites, missing};
            int64_t count = get_filtered_media_count(*lib.db, f);
            for (const auto& [field, sort] : sorts) {
              for (const auto& [direction, descending] : directions) {
                SCOPED_TRACE(testing::Message() << "type=" << type.value_or("-") << " fav=" << favorites
                                                << " missing=" << missing << " source=" << source.value_or(0)
                                                << " tag=" << tag.value_or(0) << " sort=" << field << " " << direction);
                auto want = lib.expected(f, sort, descending);
                auto all = get_media_page_filtered(*lib.db, 0, -1, field, direction, f);  // negative: no limit
                ASSERT_EQ(item_ids(all), want);
                ASSERT_EQ(count, static_cast<int64_t>(want.size()));
                // Pages of three put together give the same list.
                std::vector<int64_t> paged;
                // The offset may equal the count, so a count divisible by three also asks for a
                // page just past the end, which must be empty: 6 rows give offsets 0, 3 and 6.
                // With 11 rows the pages hold 3, 3, 3 and 2.
                for (int64_t offset = 0; offset <= count; offset += 3) {
                  auto page = item_ids(get_media_page_filtered(*lib.db, offset, 3, field, direction, f));
                  ASSERT_LE(page.size(), 3u);
                  paged.insert(paged.end(), page.begin(), page.end());
                }
                ASSERT_EQ(paged, want);
              }
            }
            if (count > 0) ++non_empty;
          }
  EXPECT_GT(non_empty, 40);  // the table exercises real selections, not just empty ones
}

// Lists written by hand catch a mistake that expected() and the SQL might share. Names compare
// byte by byte: % sorts before 0, so 50%.jpg (4) precedes 500.jpg (5), and upper case sorts before
// lower, so IMG% (10) precedes a\b.jpg (9).
TEST(MediaPage, HandWorkedOrdersAndSelections) {
  QueryLibrary lib;
  struct Case {
    const char* field;
    const char* direction;
    MediaFilter filter;
    std::vector<int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"date_imported", "desc", {}, {11, 10, 9, 8, 6, 5, 3, 2, 1, 4, 7}},
      {"bogus", "asc", {}, {7, 4, 2, 1, 3, 6, 5, 8, 9, 10, 11}},      // equal dates: higher id first, even ascending
      {"file_size", "ASC", {}, {3, 7, 11, 1, 5, 4, 6, 9, 8, 10, 2}},  // upper-case ASC is descending
      {"file_size", "asc", {}, {2, 10, 8, 9, 6, 5, 4, 1, 11, 7, 3}},
      {"date_taken", "asc", {}, {11, 10, 9, 8, 6, 5, 4, 3, 2, 7, 1}},  // taken, else modified; undated first
      {"file_name", "asc", {}, {4, 5, 10, 1, 2, 9, 6, 7, 11, 3, 8}},
      {"date_imported", "desc", {.tag_id = lib.t1}, {3, 1}},
      {"date_imported", "desc", {.tag_id = lib.t2, .source_id = lib.s2}, {6, 5}},
      {"date_imported", "desc", {.media_type = "video", .missing_thumbnail = true}, {3, 7}},
      {"date_imported", "desc", {.favorites_only = true}, {6, 3, 1}},
      {"date_imported", "desc", {.source_id = lib.s1, .media_type = "photo"}, {2, 1}},
      {"date_imported", "desc", {.media_type = "PHOTO"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.direction);
    EXPECT_EQ(item_ids(get_media_page_filtered(*lib.db, 0, 100, c.field, c.direction, c.filter)), c.ids);
  }
  EXPECT_TRUE(get_media_page_filtered(*lib.db, 500, 10, "date_imported", "desc", {}).empty());
  auto conn = lib.db->lock_read();
  // Skipping 11 and 10 in the first list above leaves 9, 8, 6 for a page of three.
  EXPECT_EQ(item_ids(query_media_page(*conn, 2, 3, SortField::DateImported, true, {})), (std::vector<int64_t>{9, 8, 6}));
}

TEST(MediaSearch, PatternsFiltersAndPaging) {
  QueryLibrary lib;
  struct Case {
    const char* query;
    std::optional<std::string> type;
    bool favorites;
    std::vector<std::string> names;
  } cases[] = {
      {"50%", std::nullopt, false, {"50%.jpg"}},
      {"a_b", std::nullopt, false, {"a_b.jpg"}},
      {"a\\b", std::nullopt, false, {"xaby.jpg"}},    // the backslash escapes the b and matches nothing itself
      {"a\\\\b", std::nullopt, false, {"a\\b.jpg"}},  // two backslashes match one
      {"IMG\\", std::nullopt, false, {"IMG%"}},       // a trailing backslash turns the closing % literal
      {"img", std::nullopt, false, {"IMG%", "IMG_001.jpg", "IMG_002.jpg"}},
      {"img", "photo", true, {"IMG_001.jpg"}},
      {"", "video", false, {"axb.mov", "clip.mp4"}},
      {"holiday", std::nullopt, false, {"beach.JPG"}},  // a folder name finds the files under it
      {"/lib/a/", std::nullopt, true, {"IMG_001.jpg", "clip.mp4"}},
      {"trashed", std::nullopt, false, {}},
      {"empty", std::nullopt, false, {}},
      {"negative", std::nullopt, false, {}},
      {"",
       std::nullopt,
       false,
       {"50%.jpg", "500.jpg", "IMG%", "IMG_001.jpg", "IMG_002.jpg", "a\\b.jpg", "a_b.jpg", "axb.mov", "beach.JPG",
        "clip.mp4", "xaby.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names_of(search_media(*lib.db, c.query, 0, 100, c.type, c.favorites)), c.names);
  }
  EXPECT_EQ(names_of(search_media(*lib.db, "", 9, 5, std::nullopt, false)),
            (std::vector<std::string>{"clip.mp4", "xaby.jpg"}));
  // Outside the C++ literal the pattern reads %50\%%: the first and last signs are wildcards, and
  // the backslash makes the middle one literal.
  EXPECT_EQ(search_pattern("50%"), "%50\\%%");
  EXPECT_EQ(search_pattern(""), "%%");
}

TEST(MediaItems, JsonFormAndSharedRoot) {
  QueryLibrary lib;
  auto items = get_media_page_filtered(*lib.db, 0, 100, "file_name", "asc", {});
  for (const auto& m : items) {
    EXPECT_EQ(m.relative_path, std::nullopt);
    EXPECT_EQ(m.sync_status, std::nullopt);
  }
  // Row 4 comes first by name. The exact text fixes the order of the keys and shows an absent
  // value as null, not as a missing key.
  Json j = items.front();
  EXPECT_EQ(j.dump(), R"({"id":4,"file_name":"50%.jpg","media_type":"photo","date_taken":"2020-03-03 03:03:03",)"
                      R"("date_modified":null,"date_imported":"2023-12-31 23:59:59","is_favorite":false,)"
                      R"("relative_path":null,"sync_status":null})");

  set_setting(*lib.db->lock_write(), "sync_shared_root", "/lib/b");
  std::map<std::string, MediaItem> by_name;
  for (auto& m : search_media(*lib.db, "", 0, 100, std::nullopt, false)) by_name[m.file_name] = m;
  // The path /lib/b/a_b.jpg lies under the root and keeps what follows it; /lib/Holiday/beach.JPG
  // lies outside, so it is local and has no relative path.
  EXPECT_EQ(by_name["a_b.jpg"].sync_status, "shared");
  EXPECT_EQ(by_name["a_b.jpg"].relative_path, "a_b.jpg");
  EXPECT_EQ(by_name["beach.JPG"].sync_status, "local");
  EXPECT_EQ(by_name["beach.JPG"].relative_path, std::nullopt);
  EXPECT_TRUE(by_name["IMG_001.jpg"].is_favorite);
}

// One bad row makes the whole read fail instead of being skipped. The messages count columns from
// zero, so index 5 is the sixth column read.
TEST(MediaItems, AnUnreadableRowFailsTheWholeList) {
  struct Case {
    const char* update;
    // Null means that the update itself must throw, which leaves nothing to read.
    const char* error;
  } cases[] = {
      {"UPDATE media SET date_imported = NULL WHERE id = 3", "Invalid column type Null at index: 5, name: date_imported"},
      {"UPDATE media SET is_favorite = 'yes' WHERE id = 3", "Invalid column type Text at index: 6, name: is_favorite"},
      {"UPDATE media SET media_type = NULL WHERE id = 3", nullptr},  // refused by the schema itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    QueryLibrary lib;
    if (!c.error) {
      EXPECT_THROW(lib.db->lock_write()->execute_batch(c.update), DbError);
      continue;
    }
    lib.db->lock_write()->execute_batch(c.update);
    try {
      get_media_page_filtered(*lib.db, 0, 100, "date_imported", "desc", {});
      ADD_FAILURE() << "the page was read";
    } catch (const DbError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_THROW(search_media(*lib.db, "", 0, 100, std::nullopt, false), DbError);
    EXPECT_EQ(get_filtered_media_count(*lib.db, {}), 11);  // the count reads no row
  }
}

constexpr int64_t kDeepOffset = 10'000;

// Pages far into the list must give the rows of the whole list in the same order, for every sort,
// across equal keys, NULLs and the end of the list.
TEST(MediaPage, DeepPagesMatchTheSingleStatement) {
  TempDir dir;
  auto db = init_database_at(dir / "velvio.db");
  // That makes 12,500 rows. Of the 1,009 values r takes below, 960 give a row that is both listed
  // and tagged, so twelve full rounds alone hold 11,520 such rows, and the page of 1,100 at offset
  // 10,123 still fits.
  const int64_t rows = kDeepOffset + 2500;  // enough that a tag filter still reaches deep pages
  int64_t tag = 0;
  {
    auto conn = db->lock_write();
    Transaction tx(*conn);
    tag = test::add_tag(*conn, "t");
    for (int64_t i = 0; i < rows; ++i) {
      // The modulus 1009 is prime, so each run of 1,009 rows meets every r once, and rows i and i
      // + 1009 share it. For i = 1, r is 856: the name is f80_1, the size 9 and the import date
      // 2024-02-02. Multiples of 12 have neither date; other multiples of 6 lack only the taken
      // one.
      int64_t r = (i * 7919) % 1009;  // a fixed scramble: many equal keys, in no id order
      add_media_row(*conn,
                    {.path = "/p/f" + std::to_string(r % 97) + "_" + std::to_string(i),
                     .type = r % 5 ? "photo" : "video",
                     .size = r % 211 - 3,  // a few empty and negative sizes
                     .favorite = r % 3 == 0,
                     .thumbnail = r % 4 == 0,
                     .deleted = r % 101 == 0,
                     .taken = r % 6 ? std::optional<std::string>(fmt::format("2020-01-{:02} 00:00:00", r % 28 + 1))
                                    : std::nullopt,
                     .modified = r % 12 ? std::optional<std::string>("2019-05-05 00:00:00") : std::nullopt,
                     .imported = fmt::format("2024-02-{:02} 00:00:00", r % 9 + 1),
                     .tags = r % 50 ? std::vector<int64_t>{tag} : std::vector<int64_t>{}});
    }
    tx.commit();
  }
  // Cuts the expected page out of the full list: a page that crosses the end is short, and one
  // that starts at or past it is empty. A negative limit gives nothing here, unlike in the
  // queries, so pass only real limits.
  auto slice = [](const std::vector<int64_t>& all, int64_t offset, int64_t limit) {
    std::vector<int64_t> out;
    for (int64_t i = std::max<int64_t>(offset, 0); i < std::min<int64_t>(all.size(), offset + limit); ++i) {
      out.push_back(all[i]);
    }
    return out;
  };
  auto offsets = [](int64_t n) {
    return std::vector<std::pair<int64_t, int64_t>>{
        {kDeepOffset - 50, 100}, {kDeepOffset, 100},  {kDeepOffset + 123, 1100}, {n - 50, 100}, {n, 100},
        {n + 10, 100},           {kDeepOffset + 1, 0}};
  };
  {
    auto conn = db->lock_read();
    for (SortField sort : {SortField::DateImported, SortField::DateTaken, SortField::FileName, SortField::FileSize}) {
      for (bool descending : {false, true}) {
        for (const MediaFilter& filter : {MediaFilter{}, MediaFilter{.tag_id = tag}}) {
          auto all = item_ids(query_media_page(*conn, 0, -1, sort, descending, filter));
          const int64_t n = static_cast<int64_t>(all.size());
          // Without this the deep offsets could lie past the end, where an empty page would match
          // an empty slice and prove nothing.
          ASSERT_GT(n, kDeepOffset + 1000);
          for (auto [offset, limit] : offsets(n)) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(sort) << " " << descending << " " << offset);
            EXPECT_EQ(item_ids(query_media_page(*conn, offset, limit, sort, descending, filter)),
                      slice(all, offset, limit));
          }
        }
      }
    }
  }
  // The name search pages the same way (the names here are all different, so the order is total).
  for (const char* query : {"", "_1"}) {
    // The underscore is literal, so _1 finds the numbers that begin with 1, at most 3,611 of them.
    // For that query the offsets around 10,000 lie past the end and must give empty pages; only
    // the page starting 50 before its end returns rows.
    auto all = item_ids(search_media(*db, query, 0, -1, std::nullopt, false));
    for (auto [offset, limit] : offsets(static_cast<int64_t>(all.size()))) {
      SCOPED_TRACE(testing::Message() << "search " << query << " " << offset);
      EXPECT_EQ(item_ids(search_media(*db, query, offset, limit, std::nullopt, false)), slice(all, offset, limit));
    }
  }
}

// SQLite keeps these settings per connection, so the reading and the writing connection are asked
// separately.
TEST(MediaPage, TheReadConnectionIsTunedForWholeCatalogueScans) {
  TempDir dir;
  auto db = init_database_at(dir / "velvio.db");
  EXPECT_EQ(db->lock_read()->query_int("PRAGMA temp_store"), 2);  // memory
  // The figure is 256 MiB in bytes; value_or(0) turns a missing answer into a failure.
  EXPECT_GT(db->lock_read()->query_int("PRAGMA mmap_size").value_or(0), 268435456);
  EXPECT_EQ(db->lock_write()->query_int("PRAGMA mmap_size"), 268435456);  // every other connection as opened
  // Statements that fire triggers keep their statement journals in memory, not in temporary files.
  EXPECT_EQ(db->lock_write()->query_int("PRAGMA temp_store"), 2);
}
