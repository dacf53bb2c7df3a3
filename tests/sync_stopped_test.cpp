// What the user changes while sync is stopped: a PC that has synced (a reset of sync included)
// queues it and sends it when sync starts again; a PC that never synced queues nothing, since its
// first push sends the library as it then is, unless it holds changes queued while sync ran
// (sync_join_test.cpp: SyncJoinStopped).
#include <gtest/gtest.h>

#include "support/synced_pc.h"

using namespace velvio;

namespace {

// The server's live tag or album of that name, or null.
Json live_named(test::SyncedPC& f, const std::string& table, const std::string& name) {
  for (const Json& row : f.server_rows(table)) {
    if (row["name"] == name && row["is_deleted"] == 0) return row;
  }
  return nullptr;
}

}  // namespace

TEST(SyncStopped, ChangesMadeWhileSyncIsStoppedReachTheServerWhenItStartsAgain) {
  test::SyncedPC f;
  const int64_t pets = f.ok("create_tag", {{"tag", {{"name", "Pets"}}}});
  f.cycle();
  ASSERT_FALSE(live_named(f, "tags", "Pets").is_null());

  f.ok("stop_sync");
  f.ok("set_media_favorite", {{"mediaId", 1}, {"isFavorite", true}});
  const int64_t trip = f.ok("create_album", {{"name", "Trip"}});
  f.ok("add_to_album", {{"albumId", trip}, {"mediaIds", {2}}});
  f.ok("delete_tag", {{"tagId", pets}});
  EXPECT_EQ(f.outbox().size(), 4u);

  f.enable_sync();  // what start_sync stores; the test runs the cycles itself
  f.state.sync_state->running->store(true);
  f.cycle();
  EXPECT_TRUE(f.outbox().empty());
  EXPECT_EQ(f.server_media(1)["is_favorite"], 1);
  const Json album = live_named(f, "albums", "Trip");
  ASSERT_FALSE(album.is_null());
  const Json links = f.server_rows("album_media");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["album_id"], album["id"]);
  EXPECT_EQ(links[0]["media_id"], f.remote[1]);
  EXPECT_TRUE(live_named(f, "tags", "Pets").is_null());
}

// A reset of sync forgets what the server knows and empties the queue, but the PC still synced: its
// next start pairs the items again and gives them the server's values, so what the user does while
// sync stays stopped is queued (an item's change waits for its pairing), as while sync runs.
TEST(SyncStopped, APCWhoseSyncWasResetQueuesWhileStopped) {
  test::SyncedPC f;
  f.ok("stop_sync");
  f.ok("reset_sync_state");
  EXPECT_TRUE(f.outbox().empty());
  f.ok("set_media_favorite", {{"mediaId", 1}, {"isFavorite", true}});
  f.ok("create_tag", {{"tag", {{"name", "Pets"}}}});
  EXPECT_EQ(f.outbox().size(), 2u);
}
