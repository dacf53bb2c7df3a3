#include <gtest/gtest.h>

#include <set>

#include "db/database.h"
#include "db/outbox.h"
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
  services::enqueue_outbox_change(*conn, OutboxAction::media_update, payload);  // setting absent
  for (const char* value : {"True", "1", "false", " true"}) {
    db::set_setting(*conn, "sync_enabled", value);
    services::enqueue_outbox_change(*conn, OutboxAction::media_update, payload);
  }
  EXPECT_TRUE(o.rows().empty());

  db::set_setting(*conn, "sync_enabled", "true");
  services::enqueue_outbox_change(*conn, OutboxAction::media_update, payload);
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
  EXPECT_NO_THROW(services::enqueue_outbox_change(*conn, OutboxAction::media_update, Json{{"remote_id", 1}}));
  // Text that is not valid UTF-8 is stored with replacement characters instead of failing.
  conn->execute_batch("ALTER TABLE outbox_away RENAME TO sync_outbox");
  services::enqueue_outbox_change(*conn, OutboxAction::media_update, Json{{"name", "a\xff"}});
  EXPECT_EQ(o.rows().at(0).second, "{\"name\":\"a\xef\xbf\xbd\"}");
}

// Queuing many items in one statement writes, row for row, the text that queuing them one by one
// writes: the other PCs' servers read the same payloads whichever way a command queued them.
TEST(SyncOutbox, ManyItemsAtOnceQueueTheSameRowsAsOneByOne) {
  Outbox o;
  auto conn = o.db->lock_write();
  db::set_setting(*conn, "sync_enabled", "true");
  for (auto [id, remote] : {std::pair<int64_t, int64_t>{1, 10}, {2, 9007199254740993}, {4, 40}}) {
    db::set_remote_id(*conn, RecordKind::media, id, remote);
  }
  const std::vector<int64_t> ids{4, 1, 3, 4, 2};  // 3 has no server id; 4 given twice
  const std::pair<OutboxAction, Json> changes[] = {
      {OutboxAction::media_delete, Json::object()},
      {OutboxAction::media_update, Json{{"fields", Json{{"is_deleted", false}}}}},
      {OutboxAction::media_favorite, Json{{"is_favorite", true}}},
      {OutboxAction::media_update,
       Json{{"fields", Json{{"width", 10}, {"camera_make", "Ca\"n\xc3\xa9\x01"}, {"iso", nullptr}}}}},
  };
  for (const auto& [action, payload] : changes) {
    SCOPED_TRACE(payload.dump());
    for (int64_t id : ids) services::queue_media_change(*conn, id, action, payload);
    const auto one_by_one = o.rows();
    ASSERT_EQ(one_by_one.size(), 4u);
    conn->execute_batch("DELETE FROM sync_outbox");
    db::insert_media_outbox_changes(*conn, services::media_outbox_change(*conn, action, payload).value(), ids);
    EXPECT_EQ(o.rows(), one_by_one);
    conn->execute_batch("DELETE FROM sync_outbox");
  }
  db::set_setting(*conn, "sync_enabled", "false");
  EXPECT_EQ(services::media_outbox_change(*conn, OutboxAction::media_delete), std::nullopt);
}

// Each action is stored as its own text and read back as itself: rows queued by an older build
// are sent by a newer one, and the server receives the same text either way. A stored text that
// names no action (another case of a letter, a space) stays unknown.
TEST(SyncOutbox, EveryActionIsStoredAsItsTextAndReadBackAsItself) {
  Outbox o;
  auto conn = o.db->lock_write();
  db::set_setting(*conn, "sync_enabled", "true");
  // The texts in catalogues today: each names its own action, and together they name every one.
  const char* stored[] = {"tag_create",   "tag_update",      "tag_delete",         "album_create",  "album_update",
                          "album_delete", "album_media_add", "album_media_remove", "media_tag_add", "media_tag_remove",
                          "media_update", "media_delete",    "media_favorite",     "media_edits"};
  std::set<OutboxAction> named;
  for (const char* text : stored) {
    SCOPED_TRACE(text);
    const std::optional<OutboxAction> action = parse_outbox_action(text);
    ASSERT_TRUE(action);
    named.insert(*action);
    conn->execute_batch("DELETE FROM sync_outbox");
    services::enqueue_outbox_change(*conn, *action, Json{{"remote_id", 1}});
    ASSERT_EQ(o.rows().size(), 1u);
    EXPECT_EQ(o.rows()[0].first, text);
  }
  EXPECT_EQ(named.size(), std::size(kOutboxActions));
  for (const char* unknown : {"Tag_create", "tag_create ", "tag", "media_", ""}) {
    EXPECT_EQ(parse_outbox_action(unknown), std::nullopt) << unknown;
  }
}

// While sync is stopped, a PC that has synced with its server queues its changes, to be sent when
// sync starts again (also after a reset of sync, which forgets what the server knows, not that the
// PC synced), and so does one that holds changes queued while sync ran (they go up as queued, and the
// later ones must follow them); one that never did (no server, or nothing done with it yet) and
// holds nothing queued queues nothing.
TEST(SyncOutbox, WhileSyncIsStoppedQueuesOnlyOnAPCThatHasSynced) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    bool paired;  // a row is paired with a server record
    bool queues;
    bool queued = false;  // a change was queued while sync ran
  };
  const std::vector<std::pair<const char*, const char*>> configured{{"sync_server_url", "http://127.0.0.1:1"},
                                                                   {"device_uuid", "uuid-this"}};
  auto with = [&](std::vector<std::pair<const char*, const char*>> more) {
    more.insert(more.begin(), configured.begin(), configured.end());
    return more;
  };
  const Case cases[] = {
      {"never configured, with a pair and a first push", {{"sync_initial_push_done", "true"}}, true, false},
      {"configured, nothing synced yet", with({{"sync_initial_push_done", "false"}, {"sync_last_change_id", "0"}}),
       false, false},
      {"configured without a device identity", {{"sync_server_url", "http://x"}, {"sync_initial_push_done", "true"}},
       true, false},
      {"first push done", with({{"sync_initial_push_done", "true"}}), false, true},
      {"a feed position", with({{"sync_last_change_id", "12"}}), false, true},
      {"a pair (new files wait for the first push again)", with({{"sync_initial_push_done", "false"}}), true, true},
      {"a reset of sync here",
       with({{"sync_initial_push_done", "false"}, {"sync_last_change_id", "0"}, {"sync_was_reset", "true"}}), false,
       true},
      {"nothing synced yet, a change queued while sync ran", with({{"sync_initial_push_done", "false"}}), false, true,
       true},
      {"never configured, a change queued", {{"sync_initial_push_done", "false"}}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox o;
    auto conn = o.db->lock_write();
    db::set_setting(*conn, "sync_enabled", "false");
    for (const auto& [key, value] : c.settings) db::set_setting(*conn, key, value);
    if (c.paired) db::set_remote_id(*conn, RecordKind::tag, 1, 5);
    const size_t before = c.queued ? 1 : 0;
    if (c.queued) db::insert_outbox_change(*conn, "tag_create", R"({"local_id":1,"name":"Pets"})");
    EXPECT_EQ(services::outbox_queues(*conn), c.queues);
    services::enqueue_outbox_change(*conn, OutboxAction::media_favorite, Json{{"remote_id", 7}});
    EXPECT_EQ(o.rows().size(), before + (c.queues ? 1u : 0u));
  }
}
