/*
 * Checks which media and tag rows count as still lacking a server id, and which tag assignments
 * can be written as pairs of server ids. Each catalogue is a fresh database in its own temporary
 * directory: rows go in through the helpers, set_remote_id records server ids, and the lists are
 * read back over the same locked connection. Server ids are kept per record kind and local id, so
 * recording one of the matching kind is what takes a row off its unsynced list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "support/media_rows.h"
#include "support/temp_dir.h"

using namespace velvio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace {
// The order of the members matters: the path needs dir and the connection needs db. Destruction
// runs backwards, so the connection goes before the database, and the database before its
// directory.
struct BookkeepingCatalogue {
  test::TempDir dir;
  std::unique_ptr<db::Database> db = db::init_database_at(dir / "velvio.db");
  db::LockedConnection conn = db->lock_write();

  // Keeps the order of the query, so callers can check the order as well as the ids.
  std::vector<int64_t> unsynced_ids(int64_t limit) {
    std::vector<int64_t> ids;
    for (const auto& row : db::get_unsynced_media(*conn, limit)) ids.push_back(row.id);
    return ids;
  }
};
}  // namespace

TEST(SyncBookkeeping, UnsyncedMediaLeavesOutEmptyTrashedAndMappedRows) {
  BookkeepingCatalogue c;
  int64_t live = test::add_media_row(*c.conn, {.path = "/p/a.jpg"});
  test::add_media_row(*c.conn, {.path = "/p/empty.jpg", .size = 0});
  test::add_media_row(*c.conn, {.path = "/p/trashed.jpg", .deleted = true});
  int64_t mapped = test::add_media_row(*c.conn, {.path = "/p/mapped.jpg"});
  int64_t other = test::add_media_row(*c.conn, {.path = "/p/other.jpg"});
  db::set_remote_id(*c.conn, RecordKind::media, mapped, 500);
  db::set_remote_id(*c.conn, RecordKind::album, other, 501);  // an album row with a media id's number does not count
  // A NULL trash flag fails the condition like a trashed row.
  c.conn->prepare("UPDATE media SET is_deleted = NULL WHERE id = ?1").bind(1, other).execute();

  EXPECT_THAT(c.unsynced_ids(10), ElementsAre(live));
  // The count takes no limit but must apply the same conditions as the list.
  EXPECT_EQ(db::count_unsynced_media(*c.conn), 1);

  // The NULL flag already hides `other`, so that row cannot show that album ids are ignored. This
  // one has an ordinary flag and only an album id, so it must appear and raise the count from 1 to
  // 2.
  int64_t album_twin = test::add_media_row(*c.conn, {.path = "/p/twin.jpg"});
  db::set_remote_id(*c.conn, RecordKind::album, album_twin, 502);
  EXPECT_THAT(c.unsynced_ids(10), ElementsAre(live, album_twin));
  EXPECT_EQ(db::count_unsynced_media(*c.conn), 2);
}

TEST(SyncBookkeeping, BatchesWalkThroughTheUnsyncedRowsInIdOrder) {
  BookkeepingCatalogue c;
  std::vector<int64_t> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(test::add_media_row(*c.conn, {.path = "/p/" + std::to_string(i)}));
  auto first = c.unsynced_ids(25);
  EXPECT_EQ(first, std::vector<int64_t>(ids.begin(), ids.begin() + 25));
  EXPECT_EQ(c.unsynced_ids(25), first);  // no change to the map: same rows
  // There is no offset or cursor: mapping the first 25 rows is what moves the next call on to the
  // 26th. A caller that records no ids gets the same batch again.
  for (int64_t id : first) db::set_remote_id(*c.conn, RecordKind::media, id, 1000 + id);
  EXPECT_EQ(c.unsynced_ids(25), std::vector<int64_t>(ids.begin() + 25, ids.end()));
  EXPECT_EQ(db::count_unsynced_media(*c.conn), 5);
  for (int i = 25; i < 30; ++i) db::set_remote_id(*c.conn, RecordKind::media, ids[i], 1000 + ids[i]);
  EXPECT_TRUE(c.unsynced_ids(25).empty());
  EXPECT_EQ(db::count_unsynced_media(*c.conn), 0);
}

TEST(SyncBookkeeping, MediaRowCarriesEveryUploadColumn) {
  BookkeepingCatalogue c;
  int64_t id = test::add_media_row(*c.conn, {.path = "/p/full.jpg", .favorite = true});
  c.conn
      ->prepare(
          "UPDATE media SET file_hash = 'h', width = 4000, height = 3000, camera_make = 'Canon', "
          "focal_length = 35, aperture = 2.8, iso = 200, gps_latitude = 48.5, edits_json = '{\"version\":1}' "
          "WHERE id = ?1")
      .bind(1, id)
      .execute();
  auto rows = db::get_unsynced_media(*c.conn, 1);
  // Stops the test here on an empty result, before rows[0] is read.
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.file_path, "/p/full.jpg");
  EXPECT_EQ(r.file_name, "full.jpg");
  EXPECT_EQ(r.file_hash, "h");
  EXPECT_EQ(r.width, 4000);
  EXPECT_EQ(r.focal_length, 35.0);  // an INTEGER in a float column converts
  EXPECT_EQ(r.aperture, 2.8);
  EXPECT_EQ(r.iso, 200);
  EXPECT_EQ(r.gps_latitude, 48.5);
  // The update leaves this column out, so its NULL reads as no value.
  EXPECT_EQ(r.gps_longitude, std::nullopt);
  EXPECT_TRUE(r.is_favorite);
  EXPECT_FALSE(r.is_deleted);
  EXPECT_EQ(r.edits_json, "{\"version\":1}");
}

TEST(SyncBookkeeping, ValuesOfTheWrongKindFailTheWholeCall) {
  // SQLite keeps text that does not look like a number as text, even in a numeric column, so the
  // bad values reach the reader. 5000000000 is a valid 64-bit integer in SQLite but exceeds
  // 2147483647, the largest 32-bit one.
  struct Case {
    const char* update;
    const char* message;
  } cases[] = {
      {"width = 'wide'", "Invalid column type Text"},
      {"width = 5000000000", "out of range"},
      {"focal_length = 'long'", "Invalid column type Text"},
      {"is_favorite = NULL", "Invalid column type Null"},
  };
  for (const auto& tc : cases) {
    // A new catalogue for each case, so that an earlier bad row cannot cause the error.
    BookkeepingCatalogue c;
    // This valid row comes first in id order; the call must still throw instead of returning it
    // alone.
    test::add_media_row(*c.conn, {.path = "/p/good.jpg"});
    int64_t bad = test::add_media_row(*c.conn, {.path = "/p/bad.jpg"});
    c.conn->prepare(std::string("UPDATE media SET ") + tc.update + " WHERE id = ?1").bind(1, bad).execute();
    try {
      db::get_unsynced_media(*c.conn, 10);
      ADD_FAILURE() << tc.update << " was read";
    } catch (const db::DbError& e) {
      EXPECT_THAT(e.what(), HasSubstr(tc.message)) << tc.update;
    }
  }
}

TEST(SyncBookkeeping, UnsyncedTagsAndSharedAssignments) {
  BookkeepingCatalogue c;
  int64_t red = test::add_tag(*c.conn, "red");
  int64_t blue = test::add_tag(*c.conn, "blue");
  int64_t green = test::add_tag(*c.conn, "green");
  c.conn->prepare("UPDATE tags SET color = '#ff0000' WHERE id = ?1").bind(1, red).execute();
  db::set_remote_id(*c.conn, RecordKind::tag, blue, 20);
  db::set_remote_id(*c.conn, RecordKind::album, green, 21);  // an album row with the tag's number does not count

  // The limit exceeds the three tags, so blue is missing because of its server id, not the limit.
  auto tags = db::get_unsynced_tags(*c.conn, 5);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].id, red);
  EXPECT_EQ(tags[0].color, "#ff0000");
  EXPECT_EQ(tags[1].id, green);
  EXPECT_EQ(tags[1].color, std::nullopt);

  int64_t shared = test::add_media_row(*c.conn, {.path = "/p/a.jpg", .tags = {blue, red}});
  // Unlike the unsynced list, the pairs do not depend on the trash flag.
  int64_t trashed = test::add_media_row(*c.conn, {.path = "/p/t.jpg", .deleted = true, .tags = {blue}});
  test::add_media_row(*c.conn, {.path = "/p/u.jpg", .tags = {blue}});  // media without a server id
  db::set_remote_id(*c.conn, RecordKind::media, shared, 31);
  db::set_remote_id(*c.conn, RecordKind::media, trashed, 32);
  // red has no server id: its assignment gives no pair; the trashed item's still does.
  EXPECT_THAT(db::get_synced_media_tag_pairs(*c.conn),
              UnorderedElementsAre(std::pair<int64_t, int64_t>{31, 20}, std::pair<int64_t, int64_t>{32, 20}));
}
