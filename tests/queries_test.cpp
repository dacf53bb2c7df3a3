/*
 * Checks the source and media queries against a real database file that each test creates in its
 * own temporary folder. Rows go in through the insert functions, raw SQL then moves some of them
 * into special states such as trashed, purged or NULL flags, and the read functions must report
 * the result. The fixture takes the write lock when it is built and holds it to the end of the
 * test, so the queries and the raw SQL share one connection.
 */
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/queries.h"
#include "db/sources.h"
#include "support/temp_dir.h"

using namespace velvio;
using namespace velvio::db;
using velvio::test::TempDir;

namespace {
// Members are built in this order and destroyed in reverse: the connection goes before the
// database it was taken from, and the database before the folder that holds its file.
struct Catalogue {
  TempDir dir;
  std::unique_ptr<Database> db = init_database_at(dir / "velvio.db");
  LockedConnection conn = db->lock_write();
};

// The file name is the text after the last slash, so "/photos/a/1.jpg" gives "1.jpg". A path with
// no slash would be used whole, because npos + 1 wraps to 0.
NewMedia photo(int64_t source, const std::string& path, int64_t size = 100) {
  return NewMedia{source, path, path.substr(path.rfind('/') + 1), size, std::nullopt, "photo", "2024-05-01 10:00:00"};
}
}  // namespace

TEST(SourceQueries, InsertReadAndCount) {
  Catalogue c;
  int64_t a = insert_source(*c.conn, "/photos/a", std::nullopt);
  int64_t b = insert_source(*c.conn, "/photos/b", std::string("B"));
  insert_media(*c.conn, photo(a, "/photos/a/1.jpg"));
  insert_media(*c.conn, photo(a, "/photos/a/2.jpg"));
  insert_media(*c.conn, photo(a, "/photos/a/empty.jpg", 0));  // zero bytes: not counted
  int64_t trashed = insert_media(*c.conn, photo(a, "/photos/a/3.jpg"));
  // Source a now has four rows. The empty file and this trashed one drop out, which leaves the
  // count of 2 expected below.
  c.conn->prepare("UPDATE media SET is_deleted = TRUE WHERE id = ?1").bind(1, trashed).execute();

  auto sa = get_source_by_id(*c.conn, a).value();
  EXPECT_EQ(sa.item_count, 2);
  EXPECT_EQ(sa.source_type, "local");
  EXPECT_EQ(sa.display_name, std::nullopt);
  EXPECT_EQ(sa.last_scanned_at, std::nullopt);
  EXPECT_TRUE(sa.scan_subfolders);
  EXPECT_FALSE(sa.watch_enabled);
  EXPECT_EQ(get_source_by_path(*c.conn, "/photos/b")->item_count, 0);
  EXPECT_EQ(get_source_by_path(*c.conn, "/photos/b")->display_name, "B");
  EXPECT_EQ(get_source_by_id(*c.conn, 999), std::nullopt);
  EXPECT_EQ(get_source_by_path(*c.conn, "/photos/B"), std::nullopt);  // exact text comparison

  // NULL flags must read as the values a new source shows above: true for scan_subfolders, false
  // for watch_enabled.
  c.conn->prepare("UPDATE sources SET scan_subfolders = NULL, watch_enabled = NULL WHERE id = ?1").bind(1, b).execute();
  auto sb = get_source_by_id(*c.conn, b).value();
  EXPECT_TRUE(sb.scan_subfolders);
  EXPECT_FALSE(sb.watch_enabled);

  mark_source_scanned(*c.conn, a);
  mark_source_scanned(*c.conn, 12345);  // no such source: nothing changes, no failure
  EXPECT_TRUE(get_source_by_id(*c.conn, a)->last_scanned_at.has_value());
  EXPECT_EQ(load_sources(*c.conn).size(), 2u);
  EXPECT_EQ(count_local_media(*c.conn), 2);

  Json j = sa;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "source_type", "display_name", "is_active",
                                            "last_scanned_at", "created_at", "scan_subfolders", "watch_enabled",
                                            "item_count"}));
  EXPECT_THROW(
      {
        try {
          insert_source(*c.conn, "/photos/a", std::nullopt);
        } catch (const Error& e) {
          // The message is checked here and the exception thrown on, because EXPECT_THROW would
          // fail if it were swallowed.
          EXPECT_STREQ(e.what(), "Failed to insert source");
          throw;
        }
      },
      Error);
}

TEST(MediaQueries, InsertExistsAndRows) {
  Catalogue c;
  int64_t s = insert_source(*c.conn, "/p", std::nullopt);
  auto m = photo(s, "/p/a.jpg");
  // A row inserted with its hash must be marked as hashed at once.
  m.file_hash = "abc";
  int64_t id = insert_media(*c.conn, m);
  EXPECT_EQ(c.conn->query_int("SELECT hash_computed FROM media WHERE id = " + std::to_string(id)), 1);
  EXPECT_TRUE(media_exists(*c.conn, "/p/a.jpg"));
  EXPECT_FALSE(media_exists(*c.conn, "/p/A.jpg"));
  c.conn->execute_batch("UPDATE media SET is_deleted = TRUE, is_purged = TRUE");
  EXPECT_TRUE(media_exists(*c.conn, "/p/a.jpg"));  // trashed and purged rows still count

  try {
    insert_media(*c.conn, photo(s, "/p/a.jpg", 5));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Failed to insert media");
  }
  // The refused insert offered a size of 5, so 100 shows that the first row was not overwritten.
  EXPECT_EQ(c.conn->query_int("SELECT file_size FROM media WHERE file_path = '/p/a.jpg'"), 100);

  auto file = get_media_file(*c.conn, id).value();
  EXPECT_EQ(file.file_path, "/p/a.jpg");
  EXPECT_EQ(file.media_type, "photo");
  EXPECT_EQ(get_media_file(*c.conn, id + 1).has_value(), false);

  c.conn->execute_batch("UPDATE media SET width = 4000, focal_length = 50, iso = 200");
  auto detail = get_media_detail_row(*c.conn, id).value();
  EXPECT_EQ(detail.width, 4000);
  EXPECT_EQ(detail.focal_length, 50.0);  // a stored integer reads as a float
  Json j = detail;
  EXPECT_EQ(j.size(), 22u);
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j.back(), nullptr);  // edits_json
  EXPECT_EQ(get_media_detail_row(*c.conn, 999), std::nullopt);

  // One more than a signed 32-bit integer can hold. The column stores it, but the read must throw
  // rather than wrap to a negative width.
  c.conn->execute_batch("UPDATE media SET width = 2147483648");
  EXPECT_THROW(get_media_detail_row(*c.conn, id), DbError);
}
