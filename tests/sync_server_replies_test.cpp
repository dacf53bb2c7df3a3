// How this PC meets what a sync server answers beyond the plain protocol: the fields it sends that a
// server may read strictly, a create answered with a record of another spelling, a link to a record
// deleted meanwhile, a PC that joins with favourites of its own, a server that answers garbage or
// nothing, and a pull that fails on a full disk.
#include <gtest/gtest.h>

#include "db/outbox.h"
#include "support/full_catalogue.h"
#include "support/synced_pc.h"
#include "support/wait.h"
#include "sync/outbox.h"
#include "sync/pull_jobs.h"
#include "sync/task.h"

using namespace velvio;
using namespace std::chrono_literals;

namespace {

// The bodies of this PC's requests on the route ("PUT /sync/tag/7").
std::vector<Json> bodies_sent(test::SyncedPC& f, const std::string& method, const std::string& route) {
  std::vector<Json> out;
  for (const Json& entry : f.server.log()) {
    if (entry["uuid"] == "uuid-this" && entry["method"] == method && entry["route"] == route) out.push_back(entry["body"]);
  }
  return out;
}

std::vector<std::pair<std::string, int64_t>> local_named(test::SyncedPC& f, bool tag) {
  auto conn = f.state.db->lock_read();
  auto stmt = conn->prepare(tag ? "SELECT name, id FROM tags ORDER BY id" : "SELECT name, id FROM albums ORDER BY id");
  std::vector<std::pair<std::string, int64_t>> out;
  while (stmt.step()) out.emplace_back(stmt.get_text(0), stmt.get_int(1));
  return out;
}

}  // namespace

// A rename sends the name alone: no null colour (a server may read it as "no colour") and no colour
// as this PC last knew it (which would undo another PC's recolour that has not reached it yet).
TEST(SyncServerReplies, ARenameHereAndARecolourElsewhereBothHold) {
  test::SyncedPC f;
  const int64_t tag = f.ok("create_tag", {{"tag", {{"name", "pets"}, {"color", "#ff0000"}}}});
  f.cycle();
  const int64_t server_id = f.server_rows("tags").at(0)["id"];
  sync::update_remote_tag(f.other, server_id, Json{{"color", "#00ff00"}});
  f.ok("update_tag", {{"tagId", tag}, {"updates", {{"name", "Dogs"}}}});
  f.cycle();
  const std::vector<Json> sent = bodies_sent(f, "PUT", "/sync/tag/" + std::to_string(server_id));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"name", "Dogs"}}));
  const Json server_tag = f.server_rows("tags").at(0);
  EXPECT_EQ(server_tag["name"], "Dogs");
  EXPECT_EQ(server_tag["color"], "#00ff00");
  f.cycle();
  const Json here = f.ok("get_tags");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0]["name"], "Dogs");
  EXPECT_EQ(here[0]["color"], "#00ff00");
}

// A server may answer a create with the record it already has of that name in another spelling
// (its names meet without regard to letter case or accents): the row takes the server's name, as
// every PC shows it.
TEST(SyncServerReplies, ACreateAnsweredWithARecordOfAnotherSpellingTakesTheServersName) {
  struct Case {
    bool tag;
    const char* here;
    const char* there;
  };
  for (const Case& c : {Case{true, "pets", "Pets"}, Case{false, "ÉTÉ", "Été"}}) {
    SCOPED_TRACE(c.here);
    test::SyncedPC f;
    const int64_t existing = c.tag ? sync::create_remote_tag(f.other, c.there, std::nullopt)
                                   : sync::create_remote_album(f.other, c.there, std::nullopt);
    f.server.fault({{"route", c.tag ? "POST /sync/tag" : "POST /sync/album"},
                    {"status", 201},
                    {"body", Json{{"id", existing}, {"name", c.there}}.dump()}});
    const int64_t row = c.tag ? f.ok("create_tag", {{"tag", {{"name", c.here}}}}).get<int64_t>()
                              : f.ok("create_album", {{"name", c.here}}).get<int64_t>();
    sync::process_outbox(*f.state.db->open_job_connection(), f.client);
    EXPECT_EQ(local_named(f, c.tag), (std::vector<std::pair<std::string, int64_t>>{{c.there, row}}));
    // The other PC's create, met by the poll, is this row.
    f.cycle();
    EXPECT_EQ(local_named(f, c.tag), (std::vector<std::pair<std::string, int64_t>>{{c.there, row}}));
  }
}

// Another PC deletes an album while this PC puts an item into it; the server answers "not found".
// Once the poll has brought the delete here too, the change has nothing left to reach: it is passed
// over, and never reported as a change that could not be sent.
TEST(SyncServerReplies, ALinkToAnAlbumDeletedMeanwhileIsPassedOverQuietly) {
  test::SyncedPC f;
  const int64_t server_album = sync::create_remote_album(f.other, "Trip", std::nullopt);
  f.cycle();
  const auto albums = local_named(f, false);
  ASSERT_EQ(albums.size(), 1u);
  f.ok("add_to_album", {{"albumId", albums[0].second}, {"mediaIds", {1}}});
  sync::delete_remote_album(f.other, server_album);
  f.server.fault({{"route", "POST /sync/album-media"}, {"status", 404}, {"body", "Not found"}, {"count", 100}});
  for (int i = 0; i < sync::kOutboxMaxAttempts + 1; ++i) f.cycle();
  EXPECT_TRUE(f.outbox().empty());
  EXPECT_TRUE(local_named(f, false).empty());
  EXPECT_EQ(f.last_error(), std::nullopt);
}

// A PC that joins keeps what it starred before, as it keeps its trash, tags and albums: the star
// stays and reaches the server.
TEST(SyncServerReplies, AJoiningPCKeepsItsOwnFavourites) {
  test::SyncedPC f;
  // Item 2 was catalogued and starred here before this PC joined; the server holds the same file.
  f.execute("DELETE FROM sync_id_map WHERE entity_type = 'media' AND local_id = 2; "
            "UPDATE media SET is_favorite = 1 WHERE id = 2");
  f.set(db::setting::kSyncInitialPushDone, "false");
  f.cycle();
  f.cycle();
  EXPECT_EQ(f.row_text(2, "is_favorite"), "1");
  EXPECT_EQ(f.server_media(2)["is_favorite"], 1);
}

// A server that answers garbage or an HTML page is waited for as one that answers 500: the wait
// grows, a queued change uses up no attempt, and the user reads a sentence, not a parser's message.
TEST(SyncServerReplies, AServerThatAnswersGarbageIsBackedOffLikeOneThatFails) {
  struct Case {
    int status;
    const char* body;
    std::string shown;
  };
  const Case cases[] = {{500, "down", "Poll changes failed: down"},
                        {200, "garbage", sync::kBadReplyText},
                        {200, "<html><body>Maintenance</body></html>", sync::kBadReplyText}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    test::SyncedPC f;
    f.ok("create_tag", {{"tag", {{"name", "Pets"}}}});
    for (const char* route : {"GET /sync/changes", "POST /sync/tag"}) {
      f.server.fault({{"route", route}, {"status", c.status}, {"body", c.body}, {"count", 100}});
    }
    EXPECT_EQ(f.cycle(), 2ms);  // the wait of a cycle, doubled
    EXPECT_EQ(f.cycle(), 4ms);
    EXPECT_EQ(f.last_error(), c.shown);
    EXPECT_EQ(f.events->payloads("sync-error").back(), (Json{{"error", c.shown}}));
    EXPECT_FALSE(f.state.sync_state->connected->load());
    auto conn = f.state.db->lock_read();
    EXPECT_EQ(conn->query_int("SELECT retry_count FROM sync_outbox"), 0);
  }
}

// Sync started again while the server does not answer: the status does not say "connected" from
// before the stop.
TEST(SyncServerReplies, ASyncStartedAgainIsNotConnectedUntilTheServerAnswers) {
  test::SyncedPC f;
  f.cycle();
  ASSERT_TRUE(f.ok("get_sync_status")["connected"]);
  f.ok("stop_sync");
  f.server.fault({{"route", "*"}, {"status", 503}, {"delay", 3}, {"count", 1000}});
  f.ok("start_sync");
  const Json status = f.ok("get_sync_status");
  EXPECT_TRUE(status["running"]);
  EXPECT_FALSE(status["connected"]);
  f.ok("stop_sync");
  EXPECT_TRUE(sync::wait_for_sync_task_end(*f.state.sync_state, 60s));
}

// A pull that fails on a full disk is the status's last error, whether a command started it or the
// sync cycle did, not only an event that a window open at that moment sees.
TEST(SyncServerReplies, APullThatFailsOnAFullDiskIsTheStatussLastError) {
  for (const char* pull : {"new-device pull", "force re-pull", "cycle's catch-up"}) {
    SCOPED_TRACE(pull);
    test::SyncedPC f;
    // This PC knows none of the server's items and has no feed position: the cycle pulls.
    f.execute("DELETE FROM sync_id_map");
    f.set(db::setting::kSyncLastChangeId, "0");
    const std::string root = *f.setting(db::setting::kSyncSharedRoot);
    f.set(db::setting::kSyncEnabled, "false");
    f.cycle();  // opens the cycle's connection, and waits: sync is off
    f.set(db::setting::kSyncEnabled, "true");
    std::atomic<bool> running{true};
    {
      test::FullCatalogueDisk full;
      if (std::string_view(pull) == "new-device pull") sync::run_new_device_pull(f.state, root, running);
      if (std::string_view(pull) == "force re-pull") sync::run_force_repull(f.state, root, running);
      if (std::string_view(pull) == "cycle's catch-up") f.cycle();
    }
    const Json status = f.ok("get_sync_status");
    ASSERT_TRUE(status["last_error"].is_string()) << status.dump();
    EXPECT_NE(status["last_error"].get<std::string>().find("database or disk is full"), std::string::npos)
        << status.dump();
  }
}
