#include <gtest/gtest.h>

#include "db/database.h"
#include "db/settings.h"
#include "db/trash.h"
#include "support/temp_dir.h"

using namespace velvio;
using velvio::test::TempDir;

TEST(SoftDeleteMedia, MarksRowsAndCountsTheChangedOnes) {
  TempDir dir;
  auto db = db::init_database_at(dir / "velvio.db");
  auto conn = db->lock_write();
  db::set_setting(*conn, "sync_enabled", "true");
  for (int i = 1; i <= 4; ++i) {
    conn->execute_batch("INSERT INTO media (file_path, file_name, file_size, media_type) VALUES ('/p/" +
                        std::to_string(i) + ".jpg', 'x', 10, 'photo')");
  }
  conn->execute_batch(
      "INSERT INTO duplicate_groups (match_type) VALUES ('exact');"
      "INSERT INTO duplicate_members (group_id, media_id) VALUES (1, 1), (1, 2);"
      "UPDATE media SET is_deleted = TRUE, deleted_at = '2000-01-01 00:00:00' WHERE id = 3;");

  EXPECT_EQ(db::soft_delete_media(*conn, {}), 0);
  // An unknown id is not counted, a repeated one counts once, one already in the trash counts again.
  EXPECT_EQ(db::soft_delete_media(*conn, {1, 99, 1, 3}), 2);
  EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM media WHERE is_deleted = TRUE AND deleted_at > '2001'"), 2);
  EXPECT_EQ(conn->query_int("SELECT is_deleted FROM media WHERE id = 2"), 0);
  // Memberships stay and nothing is queued for the sync server.
  EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM duplicate_members"), 2);
  EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sync_outbox"), 0);

  // More ids than one statement can bind: a database error and no change.
  std::vector<int64_t> many(32767, 4);
  EXPECT_THROW(db::soft_delete_media(*conn, many), db::DbError);
  EXPECT_EQ(conn->query_int("SELECT is_deleted FROM media WHERE id = 4"), 0);
}
