// Dates that the sync server sends, in pulled media records and in media changes of the feed:
// a text the catalogue cannot read as a date is not stored, and every row gets an import date,
// so the grid, the search and the month groups keep working whatever the server holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "db/media_dates.h"
#include "db/media_queries.h"
#include "platform/system.h"
#include "support/media_rows.h"
#include "support/sync_fixture.h"
#include "sync/apply_changes.h"
#include "sync/pull.h"
#include "utils/time_text.h"

using namespace velvio;
using namespace velvio::sync;

namespace {

struct DateCase {
  const char* name;
  std::optional<std::string> taken, modified, imported;  // as the server holds them
  Json stored;  // date_taken, date_modified, date_imported; "now" for the time of the pull
};

const DateCase kCases[] = {
    {"kept.jpg", "2024-05-01 10:00:00", "2024-02-29", "2023-01-02 03:04:05",
     {"2024-05-01 10:00:00", "2024-02-29", "2023-01-02 03:04:05"}},
    {"missing.jpg", std::nullopt, std::nullopt, std::nullopt, {nullptr, nullptr, "now"}},
    {"words.jpg", "yesterday", "2024-02-30 00:00:00", "not a date", {nullptr, nullptr, "now"}},
    {"empty.jpg", "", "2024-13-01", "", {nullptr, nullptr, "now"}},
    {"iso.jpg", "2024-05-01T10:00:00Z", "2023:05:01 10:00:00", "2024-05-01 25:00:00", {nullptr, nullptr, "now"}},
};

struct DatesFixture : test::SyncServerFixture {
  std::string before = utils::format_utc(platform::os().time());

  Json rows() {
    return test::query_rows(*state.db->lock_read(),
                            "SELECT file_name, date_taken, date_modified, date_imported FROM media ORDER BY id");
  }

  // Every row as the cases expect; an import date of "now" lies between the start and now (UTC,
  // as the catalogue writes import dates, read from the clock the program reads: time(2) can lag it).
  void expect_stored_dates() {
    const std::string after = utils::format_utc(platform::os().time());
    Json stored = rows();
    ASSERT_EQ(stored.size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) {
      const DateCase& c = kCases[i];
      Json row = stored[i];
      EXPECT_EQ(row[0], c.name);
      EXPECT_EQ(row[1], c.stored[0]) << c.name;
      EXPECT_EQ(row[2], c.stored[1]) << c.name;
      if (c.stored[2] == "now") {
        if (!row[3].is_string()) {
          ADD_FAILURE() << c.name << " has no import date";
          continue;
        }
        EXPECT_TRUE(db::is_readable_date(row[3].get<std::string>())) << row[3];
        EXPECT_GE(row[3].get<std::string>(), before) << c.name;
        EXPECT_LE(row[3].get<std::string>(), after) << c.name;
      } else {
        EXPECT_EQ(row[3], c.stored[2]) << c.name;
      }
    }
    // The views that read these dates work: the grid by each sort, the search and the month groups.
    for (const char* sort : {"date_imported", "date_taken"}) {
      EXPECT_EQ(db::get_media_page_filtered(*state.db, 0, 50, sort, "desc", {}).size(), std::size(kCases));
    }
    EXPECT_EQ(db::search_media(*state.db, ".jpg", 0, 50, std::nullopt, false).size(), std::size(kCases));
    auto conn = state.db->lock_read();
    EXPECT_NO_THROW(db::count_media_by_month(*conn, std::nullopt, false));
  }
};

}  // namespace

TEST(SyncRemoteDates, PulledRecordsKeepOnlyReadableDates) {
  DatesFixture f;
  std::vector<MediaUploadItem> items;
  for (const DateCase& c : kCases) {
    MediaUploadItem item;
    item.relative_path = c.name;
    item.file_name = c.name;
    item.file_size = 10;
    item.media_type = "photo";
    item.date_taken = c.taken;
    item.date_modified = c.modified;
    item.date_imported = c.imported;
    items.push_back(item);
  }
  f.seed(items);
  EXPECT_EQ(pull_full_state(*f.events, f.client, f.config, f.running, *f.state.sync_state->pulls, *f.state.db), std::ssize(kCases));
  f.expect_stored_dates();
}

TEST(SyncRemoteDates, MediaChangesKeepOnlyReadableDates) {
  DatesFixture f;
  Json entries = Json::array();
  int64_t server_id = 100;
  for (const DateCase& c : kCases) {
    Json fields = {{"relative_path", c.name}, {"file_name", c.name}, {"file_size", 10}, {"media_type", "photo"}};
    if (c.taken) fields["date_taken"] = *c.taken;
    if (c.modified) fields["date_modified"] = *c.modified;
    if (c.imported) fields["date_imported"] = *c.imported;
    entries.push_back({{"entity_type", "media"}, {"entity_id", server_id++}, {"action", "create"},
                       {"changed_fields", fields}, {"device_id", 3}});
  }
  // An unreadable date taken in an update leaves the row's date as it was.
  entries.push_back({{"entity_type", "media"}, {"entity_id", 100}, {"action", "update"},
                     {"changed_fields", {{"date_taken", "2024-05-01 10:00"}}}, {"device_id", 3}});
  f.server.control("feed", {{"entries", entries}});
  auto conn = f.state.db->open_job_connection();
  const PollOutcome out = test::poll_feed(f, f.config, f.client, *conn);
  EXPECT_FALSE(out.stuck_change);
  EXPECT_EQ(out.handled, std::ssize(kCases) + 1);
  f.expect_stored_dates();
}
