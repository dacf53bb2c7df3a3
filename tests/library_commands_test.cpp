/*
 * Calls the library's commands by name with JSON arguments and checks the JSON or the exact error
 * text that comes back. Rows mostly go straight into the database through the write connection,
 * and the commands then have to count, page, search, group by month and locate dates over them
 * consistently. Two tests take their expected answers from plain SQL statements run on the same
 * rows. The last one also reads the stored date and the sync queue after each kind of edit.
 * Connections are held for a single statement or an inner block, so they are given back before the
 * next command runs.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "commands/registry.h"
#include "db/database.h"
#include "db/media_queries.h"
#include "db/queries.h"
#include "db/sources.h"
#include "db/settings.h"
#include "support/app_fixture.h"
#include "support/media_rows.h"

using namespace velvio;
using velvio::test::add_media_row;
using velvio::test::ids;
using velvio::test::MediaRow;

namespace {

// Every command registered, as the front end reaches them, on a fresh catalogue.
struct LibraryApp : test::AppFixture {
  // The write connection is a temporary of this one expression and is released when the row is in.
  // Code that already holds the write connection calls add_media_row on it directly instead.
  int64_t add(const MediaRow& row) { return add_media_row(*state.db->lock_write(), row); }
};

}  // namespace

TEST(LibraryCommands, GreetingAndArgumentErrors) {
  LibraryApp lib;
  // The name holds braces and quotes and must come back unchanged, so it may only be inserted as
  // text and never be used as a format string.
  EXPECT_EQ(lib.ok("greet", {{"name", "{} \"Ann\""}}), "Hello, {} \"Ann\"! Welcome to Velvio.");
  // The texts are compared whole. A key that is absent and a key of the wrong type give different
  // messages, and a null counts as a wrong type where a boolean is required. Command names are
  // case-sensitive, as the last case shows.
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"get_media_page", Json::object(),
       "invalid args `offset` for command `get_media_page`: command get_media_page missing required key offset"},
      {"get_media_page",
       {{"offset", 0}, {"limit", 1.5}},
       "invalid args `limit` for command `get_media_page`: invalid type: floating point `1.5`, expected i64"},
      // The first failing argument, in the declared order, hides the later ones.
      {"get_media_page_filtered",
       {{"offset", 0}, {"limit", "x"}},
       "invalid args `limit` for command `get_media_page_filtered`: invalid type: string \"x\", expected i64"},
      {"get_filtered_media_count",
       {{"favoritesOnly", nullptr}},
       "invalid args `favoritesOnly` for command `get_filtered_media_count`: invalid type: null, expected a boolean"},
      {"get_media_for_month",
       {{"year", 10000000000}, {"month", 1}, {"favoritesOnly", false}},
       "invalid args `year` for command `get_media_for_month`: invalid value: integer `10000000000`, expected i32"},
      {"set_date_taken",
       {{"mediaId", 1}},
       "invalid args `dateTaken` for command `set_date_taken`: command set_date_taken missing required key dateTaken"},
      {"get_date_at_offset",
       {{"offset", 0}, {"sortField", "date_taken"}},
       "invalid args `sortDirection` for command `get_date_at_offset`: command get_date_at_offset missing required "
       "key sortDirection"},
      {"Get_media_page", {{"offset", 0}, {"limit", 1}}, "Command Get_media_page not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.error(c.command, c.args), c.error);
}

TEST(LibraryCommands, CountsAndPages) {
  LibraryApp lib;
  // An empty catalogue answers with an empty array and a zero, not with null or an error.
  EXPECT_EQ(lib.ok("get_media_page", {{"offset", 0}, {"limit", 50}}), Json::array());
  EXPECT_EQ(lib.ok("get_media_count", Json::object()), 0);

  int64_t source = db::insert_source(*lib.state.db->lock_write(), "/lib", std::nullopt);
  int64_t tag = test::add_tag(*lib.state.db->lock_write(), "red");
  // The import dates fall from a to b to c, so newest import first reads a, b, c in the lists
  // below. Only a is a favourite, has a thumbnail and carries the tag, which lets each filter pick
  // out a different set.
  int64_t a = lib.add({.path = "/lib/a.jpg",
                       .favorite = true,
                       .thumbnail = true,
                       .imported = "2024-01-03 00:00:00",
                       .source = source,
                       .tags = {tag}});
  int64_t b = lib.add({.path = "/lib/b.mp4", .type = "video", .imported = "2024-01-02 00:00:00", .source = source});
  // The only row outside the source, and the largest, so that sorting by size gives another order
  // than sorting by import date.
  int64_t c = lib.add({.path = "/other/c.jpg", .size = 5000, .imported = "2024-01-01 00:00:00"});
  lib.add({.path = "/lib/trashed.jpg", .deleted = true, .source = source});
  lib.add({.path = "/lib/empty.jpg", .size = 0, .source = source});

  // With a source, every row of it counts, trashed and empty ones too; without, only live items.
  EXPECT_EQ(lib.ok("get_media_count", {{"sourceId", source}}), 4);
  // A null sourceId acts like a missing one: a, b and c count, the trashed and the empty row do
  // not.
  EXPECT_EQ(lib.ok("get_media_count", {{"sourceId", nullptr}}), 3);
  EXPECT_EQ(ids(lib.ok("get_media_page", {{"offset", 0}, {"limit", 50}})), (std::vector<int64_t>{a, b, c}));
  EXPECT_EQ(ids(lib.ok("get_media_page", {{"offset", 1}, {"limit", 1}})), (std::vector<int64_t>{b}));

  // Each filter goes to both the page and the count command, and the two must agree. The sourceId
  // case gives two items where get_media_count gave 4 for the same source: here the trashed and
  // the empty row stay out even with a source.
  struct Case {
    Json filter;
    std::vector<int64_t> ids;
  } cases[] = {
      {{{"favoritesOnly", false}, {"missingThumbnail", false}}, {a, b, c}},
      {{{"mediaType", "video"}, {"favoritesOnly", false}, {"missingThumbnail", false}}, {b}},
      {{{"favoritesOnly", true}, {"missingThumbnail", false}}, {a}},
      {{{"tagId", tag}, {"favoritesOnly", false}, {"missingThumbnail", false}}, {a}},
      {{{"favoritesOnly", false}, {"missingThumbnail", true}}, {b, c}},
      {{{"sourceId", source}, {"favoritesOnly", false}, {"missingThumbnail", false}, {"mediaType", nullptr}}, {a, b}},
  };
  for (const auto& c : cases) {
    // The paging and sorting keys are added to a copy, because the count command below takes the
    // filter alone. Inside this loop c is the case and hides the item id c.
    Json args = c.filter;
    args.update({{"offset", 0}, {"limit", 10}, {"sortField", "date_imported"}, {"sortDirection", "desc"}});
    EXPECT_EQ(ids(lib.ok("get_media_page_filtered", args)), c.ids) << c.filter.dump();
    EXPECT_EQ(lib.ok("get_filtered_media_count", c.filter), c.ids.size()) << c.filter.dump();
  }
  Json page = lib.ok("get_media_page_filtered", {{"offset", 0},
                                                 {"limit", 10},
                                                 {"sortField", "file_size"},
                                                 {"sortDirection", "asc"},
                                                 {"favoritesOnly", false},
                                                 {"missingThumbnail", false}});
  EXPECT_EQ(ids(page), (std::vector<int64_t>{b, a, c}));  // equal sizes: higher id first
  // Compared as text, so the order of the keys and the fields that are null are fixed along with
  // the values. The id is 2 because b was the second row added to a new catalogue.
  EXPECT_EQ(page[0].dump(),
            R"({"id":2,"file_name":"b.mp4","media_type":"video","date_taken":null,"date_modified":null,)"
            R"("date_imported":"2024-01-02 00:00:00","is_favorite":false,"relative_path":null,"sync_status":null})");
}

// Takes the count for each query, then walks the search pages to their end and adds up their
// sizes. A rule changed in only one of the two commands shows up as a difference between them.
TEST(LibraryCommands, SearchCountAgreesWithTheSearchPages) {
  LibraryApp lib;
  // The names come in pairs that tell literal characters from LIKE wildcards. As a wildcard, "50%"
  // would also find 500.jpg and "a_b" would also find axb.jpg, giving 2 instead of 1. "img" finds
  // 3 because case is ignored.
  const char* names[] = {"IMG_1.jpg", "IMG_2.jpg", "img_3.mp4", "50%.jpg", "500.jpg", "a_b.jpg", "axb.jpg", "x.mov"};
  for (size_t i = 0; i < std::size(names); ++i) {
    std::string name = names[i];
    // Even positions are favourites, so "img" among favourites finds IMG_1.jpg (0) and img_3.mp4
    // (2) but not IMG_2.jpg (1).
    lib.add({.path = "/pics/" + name, .type = name.ends_with(".jpg") ? "photo" : "video", .favorite = i % 2 == 0});
  }
  // Matches "img" by name, yet must be in neither the count nor the pages: "img" stays at 3 and
  // the empty query at 8.
  lib.add({.path = "/pics/IMG_gone.jpg", .deleted = true});
  struct Case {
    // "pics" is in none of the file names, only in the folder, so that case shows that the search
    // covers the path too. With the video filter it finds img_3.mp4 and x.mov.
    const char* query;
    Json media_type;
    bool favorites;
    int64_t count;
  } cases[] = {{"", nullptr, false, 8},     {"img", nullptr, false, 3},    {"img", "photo", false, 2},
               {"img", nullptr, true, 2},   {"50%", nullptr, false, 1},    {"a_b", nullptr, false, 1},
               {"pics", "video", false, 2}, {"nothing", nullptr, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json filter = {{"query", c.query}, {"mediaType", c.media_type}, {"favoritesOnly", c.favorites}};
    EXPECT_EQ(lib.ok("search_media_count", filter), c.count);
    int64_t listed = 0;
    // Ends on the first page with fewer than two items. A count of 3 takes pages of 2 and 1; a
    // count of 8 takes four full pages and an empty one. The loop relies on the command honouring
    // the offset, since full pages without end would never stop it.
    for (int64_t offset = 0;; offset += 2) {
      Json args = filter;
      args.update({{"offset", offset}, {"limit", 2}});
      Json page = lib.ok("search_media", args);
      listed += static_cast<int64_t>(page.size());
      if (page.size() < 2) break;
    }
    EXPECT_EQ(listed, c.count);
  }
}

TEST(LibraryCommands, DateGroupsMonthsAndOffsets) {
  LibraryApp lib;
  int64_t a = lib.add({.path = "/p/a.jpg", .taken = "2024-02-10 10:00:00", .imported = "2024-03-01 00:00:00"});
  int64_t b =
      lib.add({.path = "/p/b.mp4", .type = "video", .taken = "2024-02-28 23:00:00", .imported = "2024-03-01 00:00:01"});
  // Undated: its month is that of its import date, though its modification date is much older.
  int64_t c = lib.add({.path = "/p/c.jpg", .modified = "2020-01-01 00:00:00", .imported = "2023-11-05 12:00:00"});
  int64_t d = lib.add(
      {.path = "/p/d.jpg", .favorite = true, .taken = "2022-12-31 23:59:59", .imported = "2024-03-01 00:00:02"});
  // A date without a time still belongs to its month, and sorts after the other two of February
  // when the newest come first.
  int64_t e = lib.add({.path = "/p/e.jpg", .taken = "2024-02-01", .imported = "2024-03-01 00:00:03"});
  // This row and the empty file below are the only ones taken in 2021, so a 2021 heading would
  // appear if either were counted.
  lib.add(
      {.path = "/p/trashed.jpg", .deleted = true, .taken = "2021-01-01 00:00:00", .imported = "2024-03-02 00:00:00"});
  lib.add({.path = "/p/empty.jpg", .size = 0, .taken = "2021-01-01 00:00:00", .imported = "2024-03-02 00:00:00"});
  int64_t h = lib.add({.path = "/p/h.jpg", .taken = "2010-07-07 00:00:00", .imported = "2024-03-01 00:00:04"});

  Json all = {{"favoritesOnly", false}};
  // February 2024 holds a, b and e; the other headings hold c, d and h, one each. Months without
  // items get no heading.
  EXPECT_EQ(lib.ok("get_date_groups", all), Json::parse(R"([{"year":2024,"month":2,"count":3,"label":"February 2024"},)"
                                                        R"({"year":2023,"month":11,"count":1,"label":"November 2023"},)"
                                                        R"({"year":2022,"month":12,"count":1,"label":"December 2022"},)"
                                                        R"({"year":2010,"month":7,"count":1,"label":"July 2010"}])"));
  EXPECT_EQ(lib.ok("get_date_groups", {{"mediaType", "video"}, {"favoritesOnly", false}}),
            Json::parse(R"([{"year":2024,"month":2,"count":1,"label":"February 2024"}])"));
  EXPECT_EQ(lib.ok("get_date_groups", {{"favoritesOnly", true}}),
            Json::parse(R"([{"year":2022,"month":12,"count":1,"label":"December 2022"}])"));
  // Sorted by import date, the headings are the import months.
  EXPECT_EQ(lib.ok("get_date_groups", {{"favoritesOnly", false}, {"sortField", "date_imported"}}),
            Json::parse(R"([{"year":2024,"month":3,"count":5,"label":"March 2024"},)"
                        R"({"year":2023,"month":11,"count":1,"label":"November 2023"}])"));
  // The video was taken in February but imported in March, so the sort field decides which heading
  // it falls under.
  EXPECT_EQ(lib.ok("get_date_groups", {{"mediaType", "video"}, {"favoritesOnly", false}, {"sortField", "date_imported"}}),
            Json::parse(R"([{"year":2024,"month":3,"count":1,"label":"March 2024"}])"));

  // A null type asks for photos and videos alike. The ids are compared in the order returned,
  // which is newest first within the month.
  auto month = [&](int year, int m, Json type = nullptr) {
    return ids(
        lib.ok("get_media_for_month", {{"year", year}, {"month", m}, {"mediaType", type}, {"favoritesOnly", false}}));
  };
  EXPECT_EQ(month(2024, 2), (std::vector<int64_t>{b, a, e}));
  EXPECT_EQ(month(2024, 2, "video"), (std::vector<int64_t>{b}));
  EXPECT_EQ(month(2023, 11), (std::vector<int64_t>{c}));
  EXPECT_EQ(month(2020, 1), (std::vector<int64_t>{}));  // the modification date plays no part
  // A month that does not exist gives an empty list, not an error.
  EXPECT_EQ(month(2024, 13), (std::vector<int64_t>{}));
  EXPECT_EQ(month(2022, 12), (std::vector<int64_t>{d}));
  EXPECT_EQ(month(2010, 7), (std::vector<int64_t>{h}));

  // Positions among all rows not in the trash, empty files included, by taken-or-modified date.
  struct Case {
    // Newest first, the seven positions are b, a, e, d, the empty file, c and h, numbered 0 to 6.
    // The undated c stands here by its modification date of 2020, while the month headings put it
    // under its import date of 2023. Only a lower-case "asc" turns the order round: "ASC" gives
    // the newest date, like "desc".
    int64_t offset;
    const char* field;
    const char* direction;
    Json date;
  } cases[] = {
      {0, "date_taken", "desc", "2024-02-28 23:00:00"},
      {0, "file_name", "desc", "2024-02-28 23:00:00"},   // any other field sorts by the taken-or-modified date
      {4, "date_taken", "desc", "2021-01-01 00:00:00"},  // the empty file holds a position
      {5, "date_taken", "desc", "2020-01-01 00:00:00"},  // the undated item by its modification date
      {0, "date_taken", "asc", "2010-07-07 00:00:00"},
      {0, "date_taken", "ASC", "2024-02-28 23:00:00"},
      {0, "date_imported", "desc", "2024-03-02 00:00:00"},
      {0, "date_imported", "asc", "2023-11-05 12:00:00"},
      {7, "date_taken", "desc", nullptr},  // past the last row
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        lib.ok("get_date_at_offset", {{"offset", c.offset}, {"sortField", c.field}, {"sortDirection", c.direction}}),
        c.date)
        << c.offset << " " << c.field << " " << c.direction;
  }
  lib.add({.path = "/p/none.jpg", .imported = "2024-03-03 00:00:00"});  // neither taken nor modified
  // SQLite sorts NULL before every value, so the row without either date comes first in ascending
  // order. A null answer therefore means either a row without a date or an offset past the end.
  EXPECT_EQ(lib.ok("get_date_at_offset", {{"offset", 0}, {"sortField", "date_taken"}, {"sortDirection", "asc"}}),
            nullptr);

  // One date that SQLite cannot read leaves its group without a year and fails the whole list.
  for (const char* unreadable : {"unknown", "2024-00-15 10:00:00", "2024-01-01 23:60:00"}) {
    // The import date does not step in for these rows: it replaces only a taken date that is NULL,
    // not one that is present but unreadable.
    int64_t bad = lib.add({.path = std::string("/p/bad ") + unreadable, .taken = unreadable});
    EXPECT_EQ(lib.error("get_date_groups", all), "Database error: Invalid column type Null at index: 0, name: year")
        << unreadable;
    // Removed again so that the next text is the only unreadable one in the catalogue when its
    // turn comes.
    lib.state.db->lock_write()->prepare("DELETE FROM media WHERE id = ?1").bind(1, bad).execute();
  }
}

// Far into the library the date at an offset is read along an index; it must be the date that
// LIMIT 1 OFFSET picks from the table itself.
TEST(LibraryCommands, DateAtADeepOffsetMatchesLimitOffset) {
  constexpr int64_t kDeep = 10'000;
  LibraryApp lib;
  {
    auto conn = lib.state.db->lock_write();
    // One transaction for all the rows saves a commit for each of the ten thousand inserts.
    db::Transaction tx(*conn);
    for (int64_t i = 0; i < kDeep + 60; ++i) {
      // 1009 is prime and does not divide 7919, so r takes each value from 0 to 1008 once in every
      // 1009 rows, in scattered order. Dates thus repeat often and do not follow the row ids. For
      // i = 1, r is 856: not trashed, taken 2021-03-20, modified 2020-11-01, imported 2024-01-26.
      int64_t r = (i * 7919) % 1009;
      add_media_row(
          *conn, {.path = "/p/" + std::to_string(i),
                  .deleted = r % 50 == 0,
                  .taken = r % 7 ? std::optional<std::string>("2021-03-" + std::to_string(r % 18 + 10)) : std::nullopt,
                  .modified = "2020-" + std::to_string(r % 3 + 10) + "-01",
                  .imported = "2024-01-" + std::to_string(r % 20 + 10)});
    }
    tx.commit();
  }
  for (const char* field : {"date_taken", "date_imported"}) {
    for (const char* direction : {"asc", "desc"}) {
      // The same rule as in the command: the taken date falls back to the modification date, the
      // import date stands alone.
      std::string column =
          std::string(field) == "date_imported" ? "date_imported" : "COALESCE(date_taken, date_modified)";
      std::string dir = std::string(direction) == "asc" ? "ASC" : "DESC";
      for (int64_t offset : {kDeep - 1, kDeep, kDeep + 7, kDeep + 60}) {
        // Stays null when the statement below yields no row.
        Json expected = nullptr;
        {
          auto conn = lib.state.db->lock_read();
          // NOT INDEXED keeps SQLite from using the table's indexes, so the reference does not
          // depend on the access path it is compared with. Only the date is compared, so the order
          // among rows with equal dates does not matter.
          auto stmt = conn->prepare("SELECT " + column + " FROM media NOT INDEXED WHERE is_deleted = FALSE ORDER BY " + column +
                                    " " + dir + " LIMIT 1 OFFSET ?1");
          stmt.bind(1, offset);
          if (stmt.step()) expected = stmt.get_text(0);
        }
        EXPECT_EQ(
            lib.ok("get_date_at_offset", {{"offset", offset}, {"sortField", field}, {"sortDirection", direction}}),
            expected)
            << field << " " << direction << " " << offset;
      }
    }
  }
}

// The groups are counted outside SQL; they must stay what the plain GROUP BY statement gives, for
// every date text SQLite can read, however odd.
TEST(LibraryCommands, DateGroupsMatchTheGroupByStatement) {
  LibraryApp lib;
  // Some of these land in an unexpected month. "2024-12-31 23:00:00-05:00" is 04:00 on 1 January
  // 2025 in UTC, and "2459000.5" is a Julian day number that falls in May 2020, the month in which
  // the undated row below was imported.
  const char* dates[] = {"2024-02-30 10:00:00", "2024-02-31 23:59:59",     "2024-12-31 23:00:00-05:00",
                         "2024-01-01 24:00:00", "2024-12-31 23:59:59.999", "0001-01-01 00:00:00",
                         "0000-01-01",          "9999-12-31 23:59:59",     "-0010-01-01",
                         "2459000.5",           "2024-01-01T10:00",        "2023-06-15",
                         "2023-06-15 08:00:00", "2023-06-15 08:00:01",     "1999-12-31 23:59:59"};
  int i = 0;
  for (const char* date : dates) {
    // Braced initialisers are evaluated left to right, so the path uses i before the increment and
    // the type and favourite use it after. The first row is /p/0 with i = 1, a photo and no
    // favourite; /p/2 is the first video.
    lib.add({.path = "/p/" + std::to_string(i++),
             .type = i % 3 ? "photo" : "video",
             .favorite = i % 2 == 0,
             .taken = date});
  }
  lib.add({.path = "/p/undated", .imported = "2020-05-05 05:05:05"});
  // SQLite reads a bare number as a Julian day, not as a year, so this row moves to a group far
  // before our era. It is set by SQL because the row helper takes the date as text.
  lib.state.db->lock_write()->execute_batch("UPDATE media SET date_taken = 2024 WHERE file_path = '/p/0'");

  for (const Json& filter : {Json{{"favoritesOnly", false}}, Json{{"favoritesOnly", true}},
                             Json{{"mediaType", "video"}, {"favoritesOnly", false}}}) {
    // These conditions repeat the command's own: live rows with content, narrowed by the type and
    // favourite filters. If the command's rule changes, this text must change with it.
    std::string where = "is_deleted = FALSE AND file_size > 0";
    if (filter.contains("mediaType")) where += " AND media_type = 'video'";
    if (filter["favoritesOnly"] == true) where += " AND is_favorite = TRUE";
    Json expected = Json::array();
    {
      auto conn = lib.state.db->lock_read();
      auto stmt = conn->prepare(
          "SELECT CAST(strftime('%Y', COALESCE(date_taken, date_imported)) AS INTEGER) as year, "
          "CAST(strftime('%m', COALESCE(date_taken, date_imported)) AS INTEGER) as month, COUNT(*) as count "
          "FROM media WHERE " +
          where + " GROUP BY year, month ORDER BY year DESC, month DESC");
      const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};
      while (stmt.step()) {
        // The month is used as an index, so it must be 1 to 12. That holds because SQLite can read
        // every date above; an unreadable one would give NULL. The year is a number here, so year
        // 1 is labelled without leading zeros.
        expected.push_back(
            {{"year", stmt.get_int(0)},
             {"month", stmt.get_int(1)},
             {"count", stmt.get_int(2)},
             {"label", std::string(months[stmt.get_int(1) - 1]) + " " + std::to_string(stmt.get_int(0))}});
      }
    }
    EXPECT_EQ(lib.ok("get_date_groups", filter), expected) << filter.dump();
    // Keeps the comparison from passing on two lists that are empty or have a single group.
    EXPECT_GE(expected.size(), 2u);
  }
}

// A row that cannot be read fails every list that reaches it, with the database's text behind the
// one prefix the front end shows for catalogue failures.
TEST(LibraryCommands, AnUnreadableRowFailsEveryListWithADatabaseError) {
  LibraryApp lib;
  lib.add({.path = "/p/a.jpg", .taken = "2024-02-10 10:00:00", .imported = "2024-03-01 00:00:00"});
  lib.state.db->lock_write()->execute_batch("UPDATE media SET date_imported = NULL");
  // The index is the column's place in the list row: id is 0, file_name 1, media_type 2,
  // date_taken 3, date_modified 4 and date_imported 5. Moving a column in that query changes this
  // text.
  const char* null_import = "Database error: Invalid column type Null at index: 5, name: date_imported";
  // The arguments are chosen so that each command reaches the one row: "a" matches its name, and
  // February 2024 is its month. A command that skipped the row would succeed and fail this test.
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"get_media_page", {{"offset", 0}, {"limit", 10}}},
      {"get_media_page_filtered",
       {{"offset", 0}, {"limit", 10}, {"sortField", "date_taken"}, {"sortDirection", "desc"}, {"favoritesOnly", false},
        {"missingThumbnail", false}}},
      {"search_media", {{"query", "a"}, {"offset", 0}, {"limit", 10}, {"favoritesOnly", false}}},
      {"get_media_for_month", {{"year", 2024}, {"month", 2}, {"favoritesOnly", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.error(c.command, c.args), null_import) << c.command;
}

TEST(LibraryCommands, MediaDetailChecksTheFile) {
  LibraryApp lib;
  std::string present = (lib.dir / "present.jpg").string();
  std::ofstream(present) << "x";
  // The check follows links: a link to a file that is there counts as existing, a link to nothing
  // does not, although the link itself is on disk.
  std::filesystem::create_symlink(present, lib.dir / "link.jpg");
  std::filesystem::create_symlink(lib.dir / "nowhere.jpg", lib.dir / "dangling.jpg");
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {{present, true},
               {(lib.dir / "link.jpg").string(), true},
               {(lib.dir / "dangling.jpg").string(), false},
               {(lib.dir / "deleted.jpg").string(), false}};
  for (const auto& c : cases) {
    int64_t id = lib.add({.path = c.path, .favorite = true, .taken = "2024-01-01 00:00:00"});
    Json detail = lib.ok("get_media_detail", {{"mediaId", id}});
    EXPECT_EQ(detail["file_exists"], c.exists) << c.path;
    EXPECT_EQ(detail["file_path"], c.path);
    EXPECT_EQ(detail["is_favorite"], true);
    // Fixes the shape of the answer: 23 keys, starting with id and ending with file_exists. A
    // field added to the detail has to be counted here.
    ASSERT_EQ(detail.size(), 23u);
    EXPECT_EQ(std::prev(detail.end()).key(), "file_exists");
    EXPECT_EQ(detail.begin().key(), "id");
  }
  EXPECT_EQ(lib.error("get_media_detail", {{"mediaId", 999}}), "Media item not found: 999");
}

TEST(LibraryCommands, SetDateTakenStoresOnlyReadableDatesAndQueuesTheChange) {
  LibraryApp lib;
  int64_t id = lib.add({.path = "/p/a.jpg", .taken = "2020-01-01 00:00:00"});
  // Both readers look at id 1, which is the row above only because it is the first in a new
  // catalogue.
  auto stored = [&] { return lib.state.db->lock_read()->query_text("SELECT date_taken FROM media WHERE id = 1"); };
  auto updated_at = [&] { return lib.state.db->lock_read()->query_text("SELECT updated_at FROM media WHERE id = 1"); };
  auto before = updated_at();

  // The last date accepted here is the one that must survive all the refusals below, and it also
  // gives the "January 1" heading further down. Adding a date at the end of this list changes
  // both.
  for (const char* date : {"2024-05-06 07:08:09", "2024-02-29 23:59:59", "2023-12-31", "0001-01-01 00:00:00"}) {
    EXPECT_EQ(lib.ok("set_date_taken", {{"mediaId", id}, {"dateTaken", date}}), nullptr);
    EXPECT_EQ(stored(), date);
  }
  EXPECT_EQ(updated_at(), before);  // only date_taken changes

  // The command is stricter than SQLite, which can read "2024", the form with a T and the hour 24.
  // Dates must also exist: 29 February is refused for 2023 and was accepted for 2024 above.
  for (const char* date :
       {"", "2024", "unknown", "2023-02-29 10:00:00", "2024-13-01 00:00:00", "2024-04-31", "2024-01-01 24:00:00",
        "2024-01-01T10:00:00", "2024-1-1 10:00:00", "2024-01-01 10:00", " 2024-01-01", "2024-01-01 10:00:00Z", "now"}) {
    EXPECT_EQ(lib.error("set_date_taken", {{"mediaId", id}, {"dateTaken", date}}),
              "Invalid date taken: expected YYYY-MM-DD HH:MM:SS or YYYY-MM-DD, got " + Json(date).dump());
    EXPECT_EQ(stored(), "0001-01-01 00:00:00");
  }
  EXPECT_EQ(lib.ok("set_date_taken", {{"mediaId", 999}, {"dateTaken", "2024-01-01"}}), nullptr);  // no such row
  EXPECT_EQ(lib.ok("get_date_groups", {{"favoritesOnly", false}})[0]["label"], "January 1");

  // The change is queued only while sync is enabled: with the item's server id, or with its own id
  // while it waits for its upload.
  auto outbox = [&] {
    // Returns the whole queue, oldest first, as action and payload. Nothing empties it during the
    // test, so each expected list includes the entries queued earlier.
    std::vector<std::string> rows;
    auto conn = lib.state.db->lock_read();
    auto stmt = conn->prepare("SELECT action_type, payload_json FROM sync_outbox ORDER BY id");
    while (stmt.step()) rows.push_back(stmt.get_text(0) + " " + stmt.get_text(1));
    return rows;
  };
  db::set_setting(*lib.state.db->lock_write(), "sync_enabled", "true");
  lib.ok("set_date_taken", {{"mediaId", id}, {"dateTaken", "2024-05-06 07:08:09"}});
  const std::string waiting =
      fmt::format(R"(media_update {{"fields":{{"date_taken":"2024-05-06 07:08:09"}},"local_id":{}}})", id);
  // A single entry also shows that the edits made before sync was enabled left nothing in the
  // queue.
  EXPECT_EQ(outbox(), std::vector<std::string>{waiting});  // no server id yet

  // From here on the entry names the server's id instead of the local one. The entry already
  // waiting keeps its local id. The date sent is the one already stored, and it is queued all the
  // same.
  db::set_remote_id(*lib.state.db->lock_write(), RecordKind::media, id, 42);
  lib.ok("set_date_taken", {{"mediaId", id}, {"dateTaken", "2024-05-06 07:08:09"}});
  EXPECT_EQ(outbox(), (std::vector<std::string>{
                          waiting, R"(media_update {"fields":{"date_taken":"2024-05-06 07:08:09"},"remote_id":42})"}));

  // Only the exact text "true" enables sync. With "True" the date is still stored, but the queue
  // stays at two entries.
  db::set_setting(*lib.state.db->lock_write(), "sync_enabled", "True");
  lib.ok("set_date_taken", {{"mediaId", id}, {"dateTaken", "2024-05-07 00:00:00"}});
  EXPECT_EQ(outbox().size(), 2u);
  EXPECT_EQ(stored(), "2024-05-07 00:00:00");
}
