#include "services/sync_outbox.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/settings.h"
#include "support/temp_dir.h"

using namespace velvio;

namespace {
std::vector<std::string> queued(db::Connection& conn) {
  std::vector<std::string> rows;
  auto stmt = conn.prepare("SELECT action_type, payload_json, retry_count FROM sync_outbox ORDER BY id");
  while (stmt.step()) rows.push_back(stmt.get_text(0) + " " + stmt.get_text(1) + " " + std::to_string(stmt.get_int(2)));
  return rows;
}
}  // namespace

TEST(SyncOutbox, QueuesOnlyWhileSyncIsEnabledExactly) {
  struct Case {
    std::optional<std::string> setting;
    bool queues;
  } cases[] = {{std::nullopt, false}, {"true", true}, {"True", false}, {"1", false}, {"false", false}, {"", false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    auto db = db::init_database_at(dir / "velvio.db");
    auto conn = db->lock_write();
    if (c.setting) db::set_setting(*conn, "sync_enabled", *c.setting);
    // Members of every object in name order, written compactly.
    services::enqueue_outbox_change(*conn, "media_update",
                                    Json{{"remote_id", 7}, {"fields", Json{{"width", 4}, {"date_taken", "x"}}}});
    EXPECT_EQ(queued(*conn),
              c.queues
                  ? std::vector<std::string>{R"(media_update {"fields":{"date_taken":"x","width":4},"remote_id":7} 0)"}
                  : std::vector<std::string>{})
        << c.setting.value_or("(absent)");
  }
}

TEST(SyncOutbox, AFailedInsertNeverReachesTheCaller) {
  test::TempDir dir;
  auto db = db::init_database_at(dir / "velvio.db");
  auto conn = db->lock_write();
  db::set_setting(*conn, "sync_enabled", "true");
  conn->execute_batch("DROP TABLE sync_outbox");
  EXPECT_NO_THROW(services::enqueue_outbox_change(*conn, "media_update", Json{{"remote_id", 1}}));
  conn->execute_batch("DROP TABLE settings");  // the setting cannot be read either
  EXPECT_NO_THROW(services::enqueue_outbox_change(*conn, "media_update", Json{{"remote_id", 1}}));
}
