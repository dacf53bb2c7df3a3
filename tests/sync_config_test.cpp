/*
 * Checks how the sync configuration is read from the settings table and how the last change id is
 * written back. The database tests work on a new catalogue in a temporary directory, put rows in
 * through one write connection and pass that same connection to the sync functions. They cover
 * which rows must exist, what absent or malformed values become, and how a database failure is
 * reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/settings.h"
#include "sync/config.h"
#include "support/temp_dir.h"

using namespace velvio;
using ::testing::StartsWith;

namespace {
// The order of the members matters: each initializer uses the one before it, and destruction runs
// backwards, so the connection is given back before the database goes, and the database before its
// directory.
struct Settings {
  test::TempDir dir;
  std::unique_ptr<db::Database> db = db::init_database_at(dir / "velvio.db");
  db::LockedConnection conn = db->lock_write();

  void set(const char* key, const char* value) { db::set_setting(*conn, key, value); }
  // Writes just the two rows without which load_sync_config returns nullopt.
  void configure() {
    set("sync_server_url", "https://sync.example/");
    set("device_uuid", "uuid-1");
  }
};
}  // namespace

TEST(SyncConfig, DecimalNumbers) {
  // An empty optional means that the text is not wholly a number or does not fit; both ends of the
  // int64 range still parse.
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {{"0", 0},         {"+12", 12},         {"-3", -3},
               {"", {}},         {"12x", {}},         {" 1", {}},
               {"1.5", {}},      {"+", {}},           {"abc", {}},
               {"99999999999999999999", {}},           {"-9223372036854775808", INT64_MIN},
               {"9223372036854775807", INT64_MAX}};
  for (const auto& tc : cases) EXPECT_EQ(sync::parse_decimal(tc.text), tc.value) << tc.text;
}

TEST(SyncConfig, AbsentServerOrUuidMeansNotConfigured) {
  Settings s;
  EXPECT_EQ(sync::load_sync_config(*s.conn), std::nullopt);
  s.set("sync_server_url", "https://sync.example");
  s.set("device_name", "Office");
  s.set("sync_enabled", "true");
  EXPECT_EQ(sync::load_sync_config(*s.conn), std::nullopt);  // no device_uuid row

  s.set("device_uuid", "");  // stored empty: present
  auto config = sync::load_sync_config(*s.conn);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->device_uuid, "");
  EXPECT_EQ(config->device_name, "Office");
  EXPECT_TRUE(config->sync_enabled);
}

TEST(SyncConfig, ValuesAndDefaults) {
  Settings s;
  s.configure();
  auto bare = sync::load_sync_config(*s.conn);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->server_url, "https://sync.example/");  // taken as stored
  EXPECT_EQ(bare->device_name, "");
  EXPECT_EQ(bare->shared_root, std::nullopt);
  EXPECT_EQ(bare->device_remote_id, 0);
  EXPECT_EQ(bare->last_change_id, 0);
  EXPECT_FALSE(bare->sync_enabled);

  // A malformed number falls back to 0 without failing the load, whereas a negative one is kept as
  // it is.
  s.set("device_remote_id", "12x");
  s.set("sync_last_change_id", "-5");
  s.set("sync_enabled", "True");
  s.set("sync_shared_root", "");
  auto config = sync::load_sync_config(*s.conn);
  EXPECT_EQ(config->device_remote_id, 0);
  EXPECT_EQ(config->last_change_id, -5);
  EXPECT_FALSE(config->sync_enabled);
  EXPECT_EQ(config->shared_root, "");  // an empty root is a configured root

  // An absent setting stays distinct from a false one here, although the loaded config above shows
  // false for both.
  EXPECT_EQ(sync::setting_is_true(std::nullopt), std::nullopt);
  EXPECT_EQ(sync::setting_is_true("true"), true);
  EXPECT_EQ(sync::setting_is_true("1"), false);
}

TEST(SyncConfig, StoresTheLastChangeIdAsDecimalText) {
  Settings s;
  // The last id needs more than 32 bits, and each store replaces the value before it.
  for (int64_t id : {int64_t{0}, int64_t{-7}, int64_t{1000000000000}}) {
    sync::store_last_change_id(*s.conn, id);
    EXPECT_EQ(db::get_setting(*s.conn, "sync_last_change_id"), std::to_string(id));
  }
  EXPECT_EQ(db::get_setting(*s.conn, "sync_last_change_id"), "1000000000000");
}

TEST(SyncConfig, CatalogueFailuresBecomeDbErrors) {
  Settings s;
  s.configure();
  s.conn->execute_batch("DROP TABLE settings");
  // Caught by hand, since the message is checked as well as the type.
  try {
    sync::load_sync_config(*s.conn);
    FAIL() << "read without a settings table";
  } catch (const sync::SyncError& e) {
    EXPECT_STREQ(e.what(), "DB error: no such table: settings");
  }
  EXPECT_THROW(sync::store_last_change_id(*s.conn, 3), sync::SyncError);
}
