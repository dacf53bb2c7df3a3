#include <gtest/gtest.h>

#include "support/app_fixture.h"

using namespace velvio;
using velvio::test::AppFixture;

TEST(MissingDateCount, CountsLiveItemsWithoutADate) {
  AppFixture app;
  app.state.db->lock_write()->execute_batch(
      "INSERT INTO media (file_path, file_name, file_size, media_type, date_taken, is_deleted) VALUES "
      "('/p/1', '1', 10, 'photo', NULL, FALSE),"
      "('/p/2', '2', 10, 'video', NULL, FALSE),"
      "('/p/3', '3', 10, 'photo', '2020-01-01 00:00:00', FALSE),"
      "('/p/4', '4', 10, 'photo', '', FALSE),"       // an empty text is not counted
      "('/p/5', '5', 10, 'photo', NULL, TRUE),"      // in the trash
      "('/p/6', '6', 0, 'photo', NULL, FALSE);");    // an empty file
  EXPECT_EQ(app.ok("get_missing_date_count"), 2);
  app.state.db->lock_write()->execute_batch("ALTER TABLE media RENAME TO media_gone");
  EXPECT_EQ(app.error("get_missing_date_count").rfind("Database error: no such table: media", 0), 0u);
}
