#include <gtest/gtest.h>

#include "db/database.h"
#include "db/settings.h"
#include "services/sync_outbox.h"
#include "support/temp_dir.h"

using namespace velvio;

namespace {
struct Outbox {
  test::TempDir dir;
  std::unique_ptr<db::Database> db = db::init_database_at(dir / "velvio.db");

  std::vector<std::pair<std::string, std::string>> rows() {
    auto conn = db->lock_read();
    auto stmt = conn->prepare("SELECT action_type, payload_json FROM sync_outbox ORDER BY id");
    std::vector<std::pair<std::string, std::string>> out;
    while (stmt.step()) out.emplace_back(stmt.get_text(0), stmt.get_text(1));
    return out;
  }
};
}  // namespace

TEST(SyncOutbox, QueuesOnlyWhileSyncIsEnabled) {
  Outbox o;
  auto conn = o.db->lock_write();
  Json payload = {{"remote_id", 7}, {"fields", {{"width", 10}, {"camera_make", "Canon"}}}};
  services::enqueue_outbox_change(*conn, "media_update", payload);  // setting absent
  for (const char* value : {"True", "1", "false", " true"}) {
    db::set_setting(*conn, "sync_enabled", value);
    services::enqueue_outbox_change(*conn, "media_update", payload);
  }
  EXPECT_TRUE(o.rows().empty());

  db::set_setting(*conn, "sync_enabled", "true");
  services::enqueue_outbox_change(*conn, "media_update", payload);
  ASSERT_EQ(o.rows().size(), 1u);
  EXPECT_EQ(o.rows()[0].first, "media_update");
  // Compact, with every object's members sorted by name.
  EXPECT_EQ(o.rows()[0].second, R"({"fields":{"camera_make":"Canon","width":10},"remote_id":7})");
}

TEST(SyncOutbox, AFailedInsertNeverReachesTheCaller) {
  Outbox o;
  auto conn = o.db->lock_write();
  db::set_setting(*conn, "sync_enabled", "true");
  conn->execute_batch("ALTER TABLE sync_outbox RENAME TO outbox_away");
  EXPECT_NO_THROW(services::enqueue_outbox_change(*conn, "media_update", Json{{"remote_id", 1}}));
  // Text that is not valid UTF-8 is stored with replacement characters instead of failing.
  conn->execute_batch("ALTER TABLE outbox_away RENAME TO sync_outbox");
  services::enqueue_outbox_change(*conn, "media_update", Json{{"name", "a\xff"}});
  EXPECT_EQ(o.rows().at(0).second, "{\"name\":\"a\xef\xbf\xbd\"}");
}
