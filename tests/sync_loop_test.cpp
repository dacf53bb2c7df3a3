// The sync loop against the stand-in server: the outbox's sending side (batches, refusals, an
// unreachable server, order per entity, albums and tags not yet on the server), the count checks,
// the change poll (paging, own changes, changes that fail to apply) and conflicting edits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "db/outbox.h"
#include "db/settings.h"
#include "db/sources.h"
#include "services/jobs/job_runner.h"
#include "services/sync_outbox.h"
#include "support/failing_writes.h"
#include "support/log_capture.h"
#include "support/organisation_catalogue.h"
#include "support/process.h"
#include "support/sync_fixture.h"
#include "support/sync_stand_in.h"
#include "sync/loop.h"
#include "sync/media_push.h"
#include "sync/outbox.h"
#include "sync/poll.h"
#include "sync/protocol.h"
#include "sync/task.h"

using namespace velvio;
using namespace velvio::sync;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Lt;
using ::testing::Not;

namespace {

constexpr std::chrono::milliseconds kStep{1};

// The kind of the tag or album a table row of these tests names.
RecordKind named_kind(bool tag) { return tag ? RecordKind::tag : RecordKind::album; }

// A catalogue of `media` synced items (local ids 1.., paired with the stand-in's records), sync
// switched on and configured for the device "uuid-this", with its initial push done.
struct LoopFixture : test::OrganisationCatalogue {
  test::SyncStandIn server;
  SyncClient other = create_sync_client(server.url(), "uuid-other");
  int64_t this_device = server.register_device("uuid-this");
  int64_t other_device = server.register_device("uuid-other");
  std::vector<int64_t> remote;  // server id of local media i + 1
  SyncLoop loop{state, *state.jobs, SyncWaits{kStep, kStep, kStep}};

  explicit LoopFixture(int media = 3) : OrganisationCatalogue(media, true) {
    std::vector<MediaUploadItem> items;
    for (int i = 1; i <= media; ++i) items.push_back(photo_item(std::to_string(i) + ".jpg", 100));
    if (media) {
      for (auto id : server_ids_of_batch(push_media_batch(other, items), items.size())) remote.push_back(*id);
    }
    for (int i = 0; i < media; ++i) map_to_server(i + 1, remote[i]);
    std::filesystem::create_directories(dir / "Shared");
    set("sync_server_url", server.url());
    set("device_uuid", "uuid-this");
    set("device_remote_id", std::to_string(this_device));
    set("sync_initial_push_done", "true");
    set("sync_shared_root", (dir / "Shared").string());
    set("sync_last_change_id", std::to_string(latest_change()));
    state.sync_state->running->store(true);  // as start_sync leaves it
  }

  static MediaUploadItem photo_item(const std::string& name, int64_t size) {
    MediaUploadItem item;
    item.relative_path = item.file_name = name;
    item.file_size = size;
    item.media_type = "photo";
    return item;
  }

  // A photo of 7 bytes at the top of the shared root, catalogued here (row `id`) and not uploaded.
  std::filesystem::path add_unuploaded_shared_photo(int64_t id, const std::string& name) {
    const std::filesystem::path file = dir / "Shared" / name;
    std::ofstream(file) << "picture";
    execute(fmt::format("INSERT OR IGNORE INTO sources (id, path, source_type) VALUES (9, '{}', 'local'); "
                        "INSERT INTO media (id, source_id, file_path, file_name, file_size, media_type) "
                        "VALUES ({}, 9, '{}', '{}', 7, 'photo')",
                        (dir / "Shared").string(), id, file.string(), name));
    return file;
  }

  // The other PC uploads a photo of 7 bytes at the top of the shared root; its server id.
  int64_t upload_from_other_pc(const std::string& name) {
    return *server_ids_of_batch(push_media_batch(other, {photo_item(name, 7)}), 1)[0];
  }

  void set(const std::string& key, const std::string& value) { db::set_setting(*state.db->lock_write(), key, value); }
  std::optional<std::string> setting(const std::string& key) { return db::get_setting(*state.db->lock_read(), key); }
  int64_t latest_change() { return fetch_sync_counts(other).latest_change_id; }
  std::chrono::milliseconds cycle() { return loop.run_cycle(); }
  // The poll phase of a cycle alone, on `conn`, as the loop runs it on its own connection.
  PollOutcome poll_on(db::Connection& conn) {
    const SyncConfig config = *load_sync_config(conn);
    return test::poll_feed(*this, config, create_sync_client(config.server_url, config.device_uuid), conn);
  }

  // A tag (`tag`) or an album made, renamed, deleted here; a member put in and taken out again here
  // (both changes queued), or put in by the other PC (`server_id` is the server's tag or album).
  int64_t create_named(bool tag, const std::string& name) {
    return tag ? ok("create_tag", {{"tag", {{"name", name}}}}) : ok("create_album", {{"name", name}});
  }
  void rename_named(bool tag, int64_t id, const std::string& name) {
    tag ? ok("update_tag", {{"tagId", id}, {"updates", {{"name", name}}}}) : ok("update_album", {{"albumId", id}, {"name", name}});
  }
  void delete_named(bool tag, int64_t id) {
    tag ? ok("delete_tag", {{"tagId", id}}) : ok("delete_album", {{"albumId", id}});
  }
  void add_and_take_out_item_1(bool tag, int64_t id) {
    if (tag) {
      ok("add_tags_to_media", {{"mediaId", 1}, {"tagIds", {id}}});
      ok("remove_tags_from_media", {{"mediaId", 1}, {"tagIds", {id}}});
    } else {
      ok("add_to_album", {{"albumId", id}, {"mediaIds", {1}}});
      ok("remove_from_album", {{"albumId", id}, {"mediaIds", {1}}});
    }
  }
  int64_t create_elsewhere(bool tag, const std::string& name) {
    return tag ? create_remote_tag(other, name, std::nullopt) : create_remote_album(other, name, std::nullopt);
  }
  void rename_elsewhere(bool tag, int64_t server_id, const std::string& name) {
    tag ? update_remote_tag(other, server_id, Json{{"name", name}})
        : update_remote_album(other, server_id, Json{{"name", name}, {"description", nullptr}});
  }
  // A "Cats" known here, then the other PC's "Pets", renamed "Cats" there before this PC polls.
  void cats_here_and_pets_renamed_cats_elsewhere(bool tag) {
    create_elsewhere(tag, "Cats");
    cycle();
    rename_elsewhere(tag, create_elsewhere(tag, "Pets"), "Cats");
  }
  // Gives the tag its colour, or the album (named `name`) its description, here.
  void give_extra_here(bool tag, int64_t id, const std::string& name, const std::string& value) {
    tag ? ok("update_tag", {{"tagId", id}, {"updates", {{"color", value}}}})
        : ok("update_album", {{"albumId", id}, {"name", name}, {"description", value}});
  }
  // The colour of the one tag, or the description of the one album, here.
  std::optional<std::string> extra_here(bool tag) {
    return state.db->lock_read()->query_text(tag ? "SELECT color FROM tags" : "SELECT description FROM albums");
  }
  void add_item_1_elsewhere(bool tag, int64_t server_id) {
    tag ? add_remote_media_tag(other, remote[0], server_id) : add_remote_album_media(other, server_id, remote[0]);
  }
  // One made here whose create the server carries out while its reply is lost, in a cycle whose
  // poll fails too, so this PC has not heard of it; its local id.
  int64_t create_named_losing_the_reply(bool tag, const std::string& name) {
    server.fault({{"route", tag ? "POST /sync/tag" : "POST /sync/album"}, {"status", 502}, {"applied", true}});
    server.fault({{"route", "GET /sync/changes"}, {"status", 503}});
    const int64_t id = create_named(tag, name);
    cycle();
    return id;
  }
  // The server's tags or albums, and the links of the one or the other.
  Json server_named(bool tag) { return server_rows(tag ? "tags" : "albums"); }
  // The server ids of the live ones.
  Json live_server_named(bool tag) {
    Json live = Json::array();
    for (const Json& row : server_named(tag)) {
      if (row["is_deleted"] == 0) live.push_back(row["id"]);
    }
    return live;
  }
  Json server_links(bool tag) { return server_rows(tag ? "media_tags" : "album_media"); }
  int64_t local_named_count(bool tag) { return query(tag ? "SELECT COUNT(*) FROM tags" : "SELECT COUNT(*) FROM albums"); }
  int64_t local_links(bool tag) {
    return query(tag ? "SELECT COUNT(*) FROM media_tags" : "SELECT COUNT(*) FROM album_media");
  }

  // "METHOD route" of every REST request the stand-in got from this device, from `from` on.
  std::vector<std::string> requests(size_t from = 0) {
    std::vector<std::string> out;
    Json log = server.log();
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i]["uuid"] == "uuid-this") out.push_back(log[i]["method"].get<std::string>() + " " + log[i]["route"].get<std::string>());
    }
    return out;
  }
  size_t log_size() { return server.log().size(); }
  Json server_rows(const std::string& table) { return server.state()[table]; }
  // The server's record of this server id, or null.
  Json server_record(int64_t server_id) {
    for (const Json& m : server_rows("media")) {
      if (m["id"] == server_id) return m;
    }
    return nullptr;
  }
  Json server_media(int local_id) {
    for (const Json& m : server_rows("media")) {
      if (m["id"] == remote[local_id - 1]) return m;
    }
    return nullptr;
  }
  // (retry_count, last_error) of every queued row, in queue order.
  std::vector<std::pair<int64_t, std::string>> queued() {
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare("SELECT retry_count, COALESCE(last_error, '') FROM sync_outbox ORDER BY id");
    std::vector<std::pair<int64_t, std::string>> out;
    while (stmt.step()) out.emplace_back(stmt.get_int(0), stmt.get_text(1));
    return out;
  }
  void favorite(int64_t media_id, bool value) { ok("set_media_favorite", {{"mediaId", media_id}, {"isFavorite", value}}); }
  std::optional<std::string> last_error() {
    std::lock_guard lock(state.sync_state->last_error->mutex);
    return state.sync_state->last_error->text;
  }
};

// Runs `body(tag, still_queued)` for a tag and for an album, each with the change made here still
// queued when the poll runs and sent before it.
void for_tags_and_albums_queued_or_sent(const std::function<void(bool tag, bool still_queued)>& body) {
  for (const bool tag : {true, false}) {
    for (const bool still_queued : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", tag ? "tag" : "album", still_queued ? "still queued" : "sent before the poll"));
      body(tag, still_queued);
    }
  }
}

}  // namespace

// A tag or album made with sync on before this PC's first sync queues its create; sync is stopped,
// and a name and a colour or description are given then: a PC that holds changes queued goes on
// queuing while stopped, so they follow the create and the server's one ends as the row is.
TEST(SyncOutboxSend, ANameAndColourOrDescriptionGivenWhileStoppedFollowTheQueuedCreate) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f(0);
    f.set("sync_initial_push_done", "false");
    f.set("sync_last_change_id", "0");
    const int64_t id = f.create_named(tag, "Kids");
    ASSERT_EQ(f.queued().size(), 1u);
    f.set("sync_enabled", "false");
    f.rename_named(tag, id, "Family");
    f.give_extra_here(tag, id, "Family", "#abcdef");
    f.set("sync_enabled", "true");
    for (int i = 0; i < 2; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    const Json server = f.server_named(tag);
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(server[0]["name"], "Family");
    EXPECT_EQ(server[0][tag ? "color" : "description"], "#abcdef");
  }
}

TEST(SyncOutboxSend, SendsEveryQueuedRowInOneCycleInQueueOrder) {
  LoopFixture f(11);
  for (int id = 1; id <= 11; ++id) f.favorite(id, true);
  const size_t start = f.log_size();
  f.cycle();
  std::vector<std::string> sent, expected;
  for (const auto& r : f.requests(start)) {
    if (r.ends_with("/favorite")) sent.push_back(r);
  }
  for (int id = 1; id <= 11; ++id) expected.push_back("POST /sync/media/" + std::to_string(f.remote[id - 1]) + "/favorite");
  EXPECT_EQ(sent, expected);  // more than one batch, all in the same cycle
  EXPECT_TRUE(f.queued().empty());
  for (int id = 1; id <= 11; ++id) EXPECT_EQ(f.server_media(id)["is_favorite"], 1) << id;
}

TEST(SyncOutboxSend, PayloadsAreReadAsQueued) {
  LoopFixture f;
  test::LogCapture log;
  set_remote_favorite(f.other, f.remote[0], true);
  {
    auto conn = f.state.db->lock_write();
    db::insert_outbox_change(*conn, "media_edits", "{not json");
    db::insert_outbox_change(*conn, "Tag_create", R"({"local_id":1,"name":"x"})");  // the case of a letter
    db::insert_outbox_change(*conn, "media_favorite", fmt::format(R"({{"remote_id":{}}})", f.remote[0]));
  }
  const size_t start = f.log_size();
  f.cycle();
  // Unreadable: an attempt. Unknown: dropped without a request. No is_favorite: false.
  ASSERT_EQ(f.queued().size(), 1u);
  EXPECT_EQ(f.queued()[0].first, 1);
  EXPECT_THAT(f.queued()[0].second, ::testing::StartsWith("Invalid outbox payload: "));
  EXPECT_THAT(log.text(), HasSubstr("Unknown outbox action: Tag_create"));
  for (const auto& r : f.requests(start)) EXPECT_NE(r, "POST /sync/tag");
  EXPECT_EQ(f.server_media(1)["is_favorite"], 0);
}

TEST(SyncOutboxSend, AnOutageOfFiveCyclesLosesNoQueuedChange) {
  LoopFixture f;
  test::LogCapture log;
  f.cycle();  // the task's first cycle, with its one count check
  f.favorite(1, true);
  f.ok("update_album", {{"albumId", f.ok("create_album", {{"name", "Trip"}})}, {"name", "Journey"}});
  f.favorite(2, true);
  const std::string url = f.server.url();
  // Three cycles of 503, one of 429 (every request of the cycle), then one with no server at all.
  f.server.fault({{"route", "*"}, {"status", 503}, {"body", "down"}, {"count", 6}});
  f.server.fault({{"route", "*"}, {"status", 429}, {"body", "slow down"}, {"count", 2}});
  std::vector<int64_t> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(f.cycle().count());
  f.set("sync_server_url", "http://127.0.0.1:9");  // nothing listens on the discard port
  waits.push_back(f.cycle().count());
  EXPECT_THAT(waits, ElementsAre(2, 4, 8, 8, 8));  // the end-of-cycle wait backs off
  for (const auto& [attempts, error] : f.queued()) EXPECT_EQ(attempts, 0) << error;
  EXPECT_EQ(f.queued().size(), 4u);
  EXPECT_THAT(log.text(), HasSubstr("server unavailable, queued changes wait"));

  f.set("sync_server_url", url);
  EXPECT_EQ(f.cycle().count(), 1);  // back to the normal wait
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.server_media(1)["is_favorite"], 1);
  EXPECT_EQ(f.server_media(2)["is_favorite"], 1);
  EXPECT_EQ(f.server_rows("albums").at(0)["name"], "Journey");
}

TEST(SyncOutboxSend, ARefusedRowCountsAnAttemptAndDoesNotBlockTheOthers) {
  LoopFixture f;
  test::LogCapture log;
  // An item this PC holds that the server does not know (a change of one gone on both sides would
  // be passed over).
  f.execute("INSERT INTO media (id, file_path, file_name, file_size, media_type) "
            "VALUES (4, '/library/4.jpg', '4.jpg', 100, 'photo')");
  f.map_to_server(4, 999999);
  services::enqueue_outbox_change(*f.state.db->lock_write(), OutboxAction::media_favorite,
                                  Json{{"remote_id", 999999}, {"is_favorite", true}});
  f.favorite(1, true);
  // never sendable
  services::enqueue_outbox_change(*f.state.db->lock_write(), OutboxAction::media_update, Json{{"remote_id", "7"}});
  f.favorite(2, true);
  f.cycle();
  EXPECT_EQ(f.server_media(1)["is_favorite"], 1);
  EXPECT_EQ(f.server_media(2)["is_favorite"], 1);
  using Row = std::pair<int64_t, std::string>;
  EXPECT_THAT(f.queued(), ElementsAre(Row{1, "Set favorite failed: Media not found"}, Row{1, "Missing remote_id"}));
  EXPECT_EQ(f.last_error(), std::nullopt);

  for (int i = 0; i < 4; ++i) f.cycle();
  EXPECT_THAT(f.queued(), ElementsAre(Row{5, "Set favorite failed: Media not found"}, Row{5, "Missing remote_id"}));
  // Given up, and said so: in the log and in the status the front end reads.
  EXPECT_THAT(log.text(), HasSubstr("2 queued change(s) could not be sent and were given up"));
  EXPECT_EQ(f.ok("get_sync_status")["last_error"], "2 queued change(s) could not be sent to the sync server");
  const size_t start = f.log_size();
  f.cycle();
  for (const auto& r : f.requests(start)) EXPECT_THAT(r, ::testing::Not(HasSubstr("/favorite")));
}

TEST(SyncOutboxSend, TwoEditsOfTheSameAlbumArriveInOrderEvenWhenTheFirstIsRefusedOnce) {
  LoopFixture f;
  const int64_t album = f.ok("create_album", {{"name", "Trip"}});
  f.cycle();
  const int64_t remote_album = db::get_remote_id(*f.state.db->lock_read(), RecordKind::album, album).value();
  f.ok("update_album", {{"albumId", album}, {"name", "First"}});
  f.ok("update_album", {{"albumId", album}, {"name", "Second"}});
  f.favorite(1, true);  // another entity: not held back
  const std::string put = "PUT /sync/album/" + std::to_string(remote_album);
  f.server.fault({{"route", put}, {"status", 409}, {"body", "busy editing"}, {"count", 1}});
  auto puts_of_cycle = [&] {
    const size_t start = f.log_size();
    f.cycle();
    const auto sent = f.requests(start);
    return std::count(sent.begin(), sent.end(), put);
  };
  EXPECT_EQ(puts_of_cycle(), 1);  // refused; the second waited behind it
  EXPECT_EQ(f.server_media(1)["is_favorite"], 1);
  EXPECT_EQ(f.server_rows("albums").at(0)["name"], "Trip");
  EXPECT_EQ(puts_of_cycle(), 2);
  EXPECT_EQ(f.server_rows("albums").at(0)["name"], "Second");
  EXPECT_TRUE(f.queued().empty());
}

TEST(SyncOutboxSend, ATagAndAnAlbumMadeAndUsedBeforeTheNextCycleArriveWithTheirMembers) {
  LoopFixture f;
  const int64_t tag = f.ok("create_tag", {{"tag", {{"name", "Beach"}, {"color", "#00f"}}}});
  f.ok("add_tags_to_media", {{"mediaId", 1}, {"tagIds", {tag}}});
  f.ok("add_tags_to_media", {{"mediaId", 2}, {"tagIds", {tag}}});
  const int64_t album = f.ok("create_album", {{"name", "Trip"}});
  f.ok("add_to_album", {{"albumId", album}, {"mediaIds", {1, 3}}});
  f.ok("update_album", {{"albumId", album}, {"name", "Summer trip"}});
  {
    auto conn = f.state.db->lock_read();
    // Queued with the local ids: neither has a server id yet.
    EXPECT_EQ(conn->query_text("SELECT payload_json FROM sync_outbox WHERE action_type = 'media_tag_add' LIMIT 1"),
              fmt::format(R"({{"media_remote_id":{},"tag_local_id":{}}})", f.remote[0], tag));
  }
  f.cycle();
  EXPECT_TRUE(f.queued().empty());
  Json server = f.server.state();
  const int64_t remote_tag = server["tags"].at(0)["id"];
  const int64_t remote_album = server["albums"].at(0)["id"];
  EXPECT_EQ(server["albums"].at(0)["name"], "Summer trip");
  std::set<std::pair<int64_t, int64_t>> tags, members;
  for (const Json& l : server["media_tags"]) tags.insert({l["media_id"].get<int64_t>(), l["tag_id"].get<int64_t>()});
  for (const Json& l : server["album_media"]) {
    members.insert({l["album_id"].get<int64_t>(), l["media_id"].get<int64_t>()});
  }
  EXPECT_EQ(tags, (std::set<std::pair<int64_t, int64_t>>{{f.remote[0], remote_tag}, {f.remote[1], remote_tag}}));
  EXPECT_EQ(members, (std::set<std::pair<int64_t, int64_t>>{{remote_album, f.remote[0]}, {remote_album, f.remote[2]}}));
}

// A create that the server carried out but whose reply was lost (a proxy's error, a dropped
// connection, the program killed) is not sent again blindly: the next poll meets it in the feed and
// pairs it, and what waited for it (a rename) follows. One that never reached the server is sent
// again after that poll.
TEST(SyncOutboxSend, ACreateWhoseReplyWasLostIsPairedFromTheFeedNotMadeTwice) {
  LoopFixture f;
  f.server.fault({{"route", "POST /sync/tag"}, {"status", 502}, {"applied", true}});
  f.server.fault({{"route", "POST /sync/album"}, {"status", 500}});
  f.server.fault({{"route", "GET /sync/changes"}, {"status", 503}});  // the cycle ends before its poll
  const int64_t tag = f.ok("create_tag", {{"tag", {{"name", "Pets"}}}});
  const int64_t album = f.ok("create_album", {{"name", "Trip"}});
  f.cycle();
  ASSERT_EQ(f.server_rows("tags").size(), 1u);  // made, though this PC did not hear of it
  f.ok("update_tag", {{"tagId", tag}, {"updates", {{"name", "Dogs"}}}});
  for (int i = 0; i < 3; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  const Json tags = f.server_rows("tags");
  const Json albums = f.server_rows("albums");
  ASSERT_EQ(tags.size(), 1u);
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(tags[0]["name"], "Dogs");
  auto conn = f.state.db->lock_read();
  EXPECT_EQ(db::get_remote_id(*conn, RecordKind::tag, tag), tags[0]["id"].get<int64_t>());
  EXPECT_EQ(db::get_remote_id(*conn, RecordKind::album, album), albums[0]["id"].get<int64_t>());
  EXPECT_EQ(conn->query_text("SELECT name FROM tags"), "Dogs");
}

// The first push runs again whenever new files wait for their upload; it makes the tags and albums
// that have no server id, but not those whose create is queued: the outbox sends that one, and
// remembers it while its reply is awaited (a reply lost to the first push made the tag twice).
TEST(SyncOutboxSend, ACreateWhoseReplyWasLostIsNotMadeAgainWithTheUploadOfNewFiles) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    const int64_t id = f.create_named_losing_the_reply(tag, "Pets");
    ASSERT_EQ(f.server_named(tag).size(), 1u);  // made, though this PC did not hear of it
    f.rename_named(tag, id, "Dogs");
    // A new file, found by a scan, which has the next cycle run the first push again.
    f.add_unuploaded_shared_photo(50, "new.jpg");
    f.set(db::setting::kSyncInitialPushDone, "false");
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    const Json rows = f.server_named(tag);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "Dogs");
    EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), named_kind(tag), id), rows[0]["id"].get<int64_t>());
  }
}

TEST(SyncOutboxSend, TheFirstPushLeavesACreateThatIsQueuedToTheOutbox) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    f.add_unuploaded_shared_photo(50, "new.jpg");  // found by a scan, which has the first push run again
    f.set(db::setting::kSyncInitialPushDone, "false");
    const int64_t id = f.create_named(tag, "Pets");
    f.server.fault({{"route", tag ? "POST /sync/tag" : "POST /sync/album"}, {"status", 502}, {"applied", true}});
    for (int i = 0; i < 4; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    const Json rows = f.server_named(tag);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), named_kind(tag), id), rows[0]["id"].get<int64_t>());
  }
}

// Another PC's tag or album of a name that this PC gives one too, before its poll meets the other's
// create (this PC's create reaches the server, its reply got or lost, while its poll fails). When
// the other PC deleted its one before this PC made its own, the name was free again: the two never
// lived at once and are no twins, so the other's delete leaves the row made here, on the server
// too. Deleted after this PC made its own, the other was the first of two twins, and its delete
// takes both, here and on the server. The same when the other PC gave the name by a rename.
TEST(SyncPoll, ANameDeletedElsewhereBeforeThisPCGaveItAgainLeavesTheNewOneAndOneDeletedAfterTakesBoth) {
  struct Case {
    bool tag;
    bool reply_lost;
    bool deleted_before;
    bool renamed = false;  // the other PC made its one under another name
  };
  for (const Case c : {Case{true, false, true}, Case{false, false, true}, Case{true, true, true},
                       Case{false, true, true}, Case{true, false, false}, Case{false, true, false},
                       Case{true, false, true, true}, Case{false, true, true, true}}) {
    SCOPED_TRACE(fmt::format("{}, reply {}, deleted {}{}", c.tag ? "tag" : "album", c.reply_lost ? "lost" : "got",
                             c.deleted_before ? "before" : "after", c.renamed ? ", renamed" : ""));
    LoopFixture f;
    const int64_t theirs = f.create_elsewhere(c.tag, c.renamed ? "Dogs" : "Trip");
    if (c.renamed) f.rename_elsewhere(c.tag, theirs, "Trip");
    auto delete_theirs = [&] { c.tag ? delete_remote_tag(f.other, theirs) : delete_remote_album(f.other, theirs); };
    if (c.deleted_before) delete_theirs();
    if (c.reply_lost) {
      f.server.fault({{"route", c.tag ? "POST /sync/tag" : "POST /sync/album"}, {"status", 502}, {"applied", true}});
    }
    f.server.fault({{"route", "GET /sync/changes"}, {"status", 503}});
    const int64_t local = f.create_named(c.tag, "Trip");
    c.tag ? f.ok("add_tags_to_media", {{"mediaId", 1}, {"tagIds", {local}}})
          : f.ok("add_to_album", {{"albumId", local}, {"mediaIds", {1}}});
    f.cycle();
    if (!c.deleted_before) delete_theirs();
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    int64_t own = 0;
    for (const Json& row : f.server_named(c.tag)) {
      if (row["id"] != theirs) own = row["id"];
    }
    const Json live = f.live_server_named(c.tag);
    if (!c.deleted_before) {
      EXPECT_EQ(f.local_named_count(c.tag), 0);
      EXPECT_EQ(live, Json::array());
      continue;
    }
    EXPECT_EQ(f.local_named_count(c.tag), 1);
    EXPECT_EQ(live, Json::array({own}));
    EXPECT_EQ(db::get_remote_ids(*f.state.db->lock_read(), named_kind(c.tag), local), std::vector<int64_t>{own});
    EXPECT_EQ(f.local_links(c.tag), 1);
    ASSERT_EQ(f.server_links(c.tag).size(), 1u);
    EXPECT_EQ(f.server_links(c.tag)[0][c.tag ? "tag_id" : "album_id"], own);
  }
}

// A pull (the safety net at a start, when the server holds items this PC lacks) makes a row for each
// server tag or album that no row here is paired with, by its name on the server. A create of this
// PC whose reply was lost is one of them; when the row it was sent for was renamed (or deleted)
// meanwhile, the pull made a second row of it. The poll that meets the create makes the two one row
// again; a member this PC took off its row meanwhile stays off, and when the pull's row was deleted
// here (the server's one with it), the row it was sent for goes too.
TEST(SyncOutboxSend, ACreateWhoseReplyWasLostIsOneRowWithWhatAPullMadeOfIt) {
  enum class Here { renamed, deleted, member_taken_off, pulled_row_deleted };
  for (const bool tag : {true, false}) {
    for (const Here here : {Here::renamed, Here::deleted, Here::member_taken_off, Here::pulled_row_deleted}) {
      SCOPED_TRACE(fmt::format("{}, case {}", tag ? "tag" : "album", static_cast<int>(here)));
      LoopFixture f;
      const int64_t id = f.create_named_losing_the_reply(tag, "Pets");
      const int64_t server_id = f.server_named(tag)[0]["id"];
      if (here == Here::deleted) {
        f.add_and_take_out_item_1(tag, id);
        f.delete_named(tag, id);
      } else if (here == Here::renamed || here == Here::pulled_row_deleted) {
        f.rename_named(tag, id, "Dogs");
      } else {
        // Renamed on the server, where the other PC puts in the item taken out here.
        f.add_and_take_out_item_1(tag, id);
        f.rename_elsewhere(tag, server_id, "Dogs");
        f.add_item_1_elsewhere(tag, server_id);
      }
      push_media_batch(f.other, {LoopFixture::photo_item("new.jpg", 100)});  // the server has more: a pull
      SyncLoop restarted{f.state, *f.state.jobs, SyncWaits{kStep, kStep, kStep}};
      restarted.run_cycle();  // the safety-net pull
      if (here == Here::pulled_row_deleted) {
        f.delete_named(tag, f.query(tag ? "SELECT id FROM tags WHERE name = 'Pets'" : "SELECT id FROM albums WHERE name = 'Pets'"));
      }
      for (int i = 0; i < 3; ++i) restarted.run_cycle();
      EXPECT_TRUE(f.queued().empty());
      const Json rows = f.server_named(tag);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(f.local_links(tag), 0);
      EXPECT_EQ(f.server_links(tag).size(), 0u);
      if (here == Here::deleted || here == Here::pulled_row_deleted) {
        EXPECT_EQ(rows[0]["is_deleted"], 1);
        EXPECT_EQ(f.local_named_count(tag), 0);
        continue;
      }
      EXPECT_EQ(rows[0]["name"], "Dogs");
      EXPECT_EQ(f.state.db->lock_read()->query_text(tag ? "SELECT group_concat(name) FROM tags"
                                                         : "SELECT group_concat(name) FROM albums"),
                "Dogs");
      const int64_t local = f.query(tag ? "SELECT id FROM tags" : "SELECT id FROM albums");
      EXPECT_THAT(db::get_remote_ids(*f.state.db->lock_read(), named_kind(tag), local), ElementsAre(server_id));
    }
  }
}

// Another PC made a tag or album of the name this PC gives one whose create's reply is then lost.
// A first push run again (a scan found new files) pairs the row with the server's ones of its name,
// the other PC's first: by the row's name, or, when the two were renamed on the server meanwhile,
// through a row of their new name that the push makes and that gives way to the row when the poll
// meets this PC's create. The one that create made is this PC's own twin of the first, which this PC
// merges into the first on the server, as it does with a twin whose reply came back. When the row was
// deleted here before that push, the user deleted the one this PC showed, which every other PC holds
// as one with the first: the first goes too, as when the reply came back.
TEST(SyncOutboxSend, ACreateWhoseReplyWasLostThatAFirstPushPairedWithTheOtherPCsOneIsMergedIntoIt) {
  enum class Meanwhile { nothing, renamed_on_server, deleted_here };
  for (const bool tag : {true, false}) {
    for (const Meanwhile meanwhile : {Meanwhile::nothing, Meanwhile::renamed_on_server, Meanwhile::deleted_here}) {
      SCOPED_TRACE(fmt::format("{}, case {}", tag ? "tag" : "album", static_cast<int>(meanwhile)));
      LoopFixture f;
      const int64_t first = f.create_elsewhere(tag, "Pets");
      const int64_t local = f.create_named_losing_the_reply(tag, "Pets");
      const Json made = f.server_named(tag);
      ASSERT_EQ(made.size(), 2u);  // made, though this PC did not hear of it
      if (meanwhile == Meanwhile::renamed_on_server) {
        for (const Json& row : made) f.rename_elsewhere(tag, row["id"], "Dogs");
      } else if (meanwhile == Meanwhile::deleted_here) {
        f.delete_named(tag, local);
      }
      f.add_unuploaded_shared_photo(50, "new.jpg");
      f.set(db::setting::kSyncInitialPushDone, "false");
      for (int i = 0; i < 3; ++i) f.cycle();
      EXPECT_TRUE(f.queued().empty());
      if (meanwhile == Meanwhile::deleted_here) {
        EXPECT_EQ(f.live_server_named(tag), Json::array());
        EXPECT_EQ(f.local_named_count(tag), 0);
        continue;
      }
      EXPECT_EQ(f.live_server_named(tag), Json::array({first}));
      EXPECT_EQ(f.local_named_count(tag), 1);
      EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), named_kind(tag), local), first);
    }
  }
}

// While its reply was lost, the row joined another PC's one of the same name, which was renamed
// after: the row follows that one's name, and what the server made of this PC's create, a twin of
// it, is given that name too, as every other PC holds them as one.
TEST(SyncOutboxSend, ACreateWhoseReplyWasLostIsGivenTheNameOfTheTwinItsRowJoined) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    f.rename_elsewhere(tag, f.create_elsewhere(tag, "Pets"), "Dogs");
    f.create_named_losing_the_reply(tag, "Pets");
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    const Json rows = f.server_named(tag);
    ASSERT_EQ(rows.size(), 2u);
    for (const Json& row : rows) EXPECT_EQ(row["name"], "Dogs") << row.dump();
    EXPECT_EQ(f.state.db->lock_read()->query_text(tag ? "SELECT group_concat(name) FROM tags"
                                                       : "SELECT group_concat(name) FROM albums"),
              "Dogs");
  }
}

// While its reply was lost, the row joined another PC's one of its name, which was then renamed into
// the name of a third row here: the two were merged. The create now belongs to the merged row (it is
// not taken for one of a deleted row, whose server one would be deleted, and every twin with it).
// The server's three become one, as here: this PC paired the other PC's renamed one first, so it
// merges that one, and what the server made of the create, into the first.
TEST(SyncOutboxSend, ACreateWhoseReplyWasLostFollowsItsRowIntoARowItIsMergedInto) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    f.cats_here_and_pets_renamed_cats_elsewhere(tag);
    f.create_named_losing_the_reply(tag, "Pets");
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    const Json rows = f.server_named(tag);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["is_deleted"], 0);
    EXPECT_EQ(rows[0]["name"], "Cats");
    EXPECT_EQ(rows[1]["is_deleted"], 1);
    EXPECT_EQ(rows[2]["is_deleted"], 1);
    EXPECT_EQ(f.local_named_count(tag), 1);
  }
}

// A tag or album made here whose create has not gone yet (the server was down for it) joins another
// PC's one of its name, which was renamed into the name of a third row here: the two are merged, and
// what was queued of the first (its create, an item put in) is now of the merged row. The item
// reaches the server's one, and no tag or album of the first name is made for a row that is gone.
TEST(SyncOutboxSend, ChangesQueuedOfARowMergedBeforeItsCreateWentAreTheMergedRows) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    f.cats_here_and_pets_renamed_cats_elsewhere(tag);
    f.server.fault({{"route", tag ? "POST /sync/tag" : "POST /sync/album"}, {"status", 503}, {"body", "down"}});
    const int64_t id = f.create_named(tag, "Pets");
    tag ? f.ok("add_tags_to_media", {{"mediaId", 1}, {"tagIds", {id}}})
        : f.ok("add_to_album", {{"albumId", id}, {"mediaIds", {1}}});
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    const Json rows = f.server_named(tag);
    ASSERT_EQ(rows.size(), 2u);
    for (const Json& row : rows) EXPECT_EQ(row["name"], "Cats") << row.dump();
    EXPECT_EQ(f.server_links(tag).size(), 1u);
    EXPECT_EQ(f.local_named_count(tag), 1);
    EXPECT_EQ(f.local_links(tag), 1);
  }
}

// The poll that pairs a create whose reply was lost also keys the changes queued of its row by the
// server id: another PC's later change of the same link in that reply is replaced by this PC's.
TEST(SyncOutboxSend, LinksQueuedOfARowWhoseCreateLostItsReplyWinOverTheOtherPCsInTheSameReply) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    const int64_t id = f.create_named_losing_the_reply(tag, "Pets");
    ASSERT_EQ(f.server_named(tag).size(), 1u);
    // Item 1 is put in and taken out here, then the other PC, which has seen the server's one, puts it in.
    f.add_and_take_out_item_1(tag, id);
    f.add_item_1_elsewhere(tag, f.server_named(tag)[0]["id"]);
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.local_links(tag), 0);
    EXPECT_EQ(f.server_links(tag).size(), 0u);
  }
}

TEST(SyncOutboxSend, ChangesToATagWhoseCreateIsRefusedWaitAndThenGiveUp) {
  LoopFixture f;
  test::LogCapture log;
  const int64_t tag = f.ok("create_tag", {{"tag", {{"name", "Beach"}}}});
  f.ok("add_tags_to_media", {{"mediaId", 1}, {"tagIds", {tag}}});
  f.favorite(2, true);
  f.server.fault({{"route", "POST /sync/tag"}, {"status", 400}, {"body", "no"}, {"count", 5}});
  for (int i = 0; i < 5; ++i) f.cycle();
  using Row = std::pair<int64_t, std::string>;
  // The link waited while its tag's create was tried; once that was given up, so was the link.
  f.cycle();
  EXPECT_THAT(f.queued(), ElementsAre(Row{5, "Create tag failed: no"}, Row{5, fmt::format("tag {} never reached the server", tag)}));
  EXPECT_EQ(f.server_media(2)["is_favorite"], 1);
}

// Items imported after the library went up: their album memberships and tags are queued under the
// item's local id, wait while the item waits for its upload, and go once the upload paired it.
TEST(SyncOutboxSend, LinksOfItemsNotYetUploadedArriveOnceTheUploadPairsThem) {
  LoopFixture f(1);
  test::LogCapture log;
  const int64_t album = f.ok("create_album", {{"name", "Trip"}});
  f.cycle();
  const int64_t remote_album = db::get_remote_id(*f.state.db->lock_read(), RecordKind::album, album).value();
  f.execute(
      "INSERT INTO media (id, file_path, file_name, file_size, media_type) VALUES "
      "(2, '/library/2.jpg', '2.jpg', 100, 'photo'), (3, '/library/3.jpg', '3.jpg', 100, 'photo'), "
      "(4, '/library/4.jpg', '4.jpg', 100, 'photo')");
  f.ok("add_to_album", {{"albumId", album}, {"mediaIds", {2, 3, 4}}});
  const int64_t tag = f.ok("create_tag", {{"tag", {{"name", "Beach"}}}});
  f.ok("add_tags_to_media", {{"mediaId", 2}, {"tagIds", {tag}}});
  f.ok("permanent_delete_media", {{"mediaIds", {4}}});  // never to be uploaded
  {
    auto conn = f.state.db->lock_read();
    EXPECT_EQ(conn->query_text("SELECT payload_json FROM sync_outbox WHERE action_type = 'album_media_add' LIMIT 1"),
              fmt::format(R"({{"album_remote_id":{},"media_local_id":2}})", remote_album));
  }
  // The first upload is refused: the links wait without using an attempt; the tag goes.
  f.server.fault({{"route", "POST /sync/media/batch"}, {"status", 503}, {"body", "not now"}, {"count", 1}});
  f.cycle();
  EXPECT_EQ(f.server_rows("album_media").size(), 0u);
  EXPECT_EQ(f.server_rows("tags").size(), 1u);
  // Three links wait, none of them using an attempt; the purged item's link is gone.
  EXPECT_EQ(f.queued(), (std::vector<std::pair<int64_t, std::string>>(3, {0, ""})));

  f.cycle();  // the upload, at the end of the cycle
  f.cycle();  // the links, in the next cycle's outbox
  auto remote_of = [&](RecordKind kind, int64_t id) { return db::get_remote_id(*f.state.db->lock_read(), kind, id).value(); };
  const int64_t remote2 = remote_of(RecordKind::media, 2), remote3 = remote_of(RecordKind::media, 3),
                remote_tag = remote_of(RecordKind::tag, tag);
  Json server = f.server.state();
  std::set<std::pair<int64_t, int64_t>> tags, members;
  for (const Json& l : server["media_tags"]) tags.insert({l["media_id"].get<int64_t>(), l["tag_id"].get<int64_t>()});
  for (const Json& l : server["album_media"]) members.insert({l["album_id"].get<int64_t>(), l["media_id"].get<int64_t>()});
  EXPECT_EQ(tags, (std::set<std::pair<int64_t, int64_t>>{{remote2, remote_tag}}));
  EXPECT_EQ(members, (std::set<std::pair<int64_t, int64_t>>{{remote_album, remote2}, {remote_album, remote3}}));
  // The purged item never reached the server: its link is dropped, not reported as unsent.
  EXPECT_TRUE(f.queued().empty());
  EXPECT_THAT(log.text(), HasSubstr("dropped: media 4 was removed before it reached the server"));
}

TEST(SyncPoll, FollowsHasMorePassesOverOwnChangesAndStoresThePosition) {
  LoopFixture f(0);
  create_remote_tag(f.other, "seed", std::nullopt);
  f.set("sync_last_change_id", std::to_string(f.latest_change()));
  std::vector<Json> entries;
  for (int i = 0; i < 505; ++i) {
    // Tags made elsewhere, with this PC's own changes among them (renames: a create of this PC's
    // that it never paired is applied, see ATagCreatedTwiceBecauseItsReplyWasLostIsOneTagHere).
    const bool own = i % 5 == 0;
    entries.push_back({{"device_id", own ? f.this_device : f.other_device}, {"entity_type", "tag"}, {"entity_id", 1000 + i},
                       {"action", own ? "update" : "create"}, {"changed_fields", {{"name", "t" + std::to_string(i)}}}});
  }
  const int64_t latest = f.server.control("feed", {{"entries", entries}})["latest_change_id"];
  const size_t start = f.log_size();
  f.cycle();
  std::vector<std::string> polls;
  for (const auto& r : f.requests(start)) {
    if (r.starts_with("GET /sync/changes")) polls.push_back(r);
  }
  EXPECT_EQ(polls.size(), 2u);  // 500, then 5
  EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(latest));
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM tags"), 404);  // 505 less the 101 own ones
  auto updates = f.events->payloads("sync-update");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back(), (Json{{"changes_applied", 404}}));
  auto progress = f.events->payloads("sync-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["message"], "Syncing changes...");
  EXPECT_THAT(progress.at(1)["message"].get<std::string>(), ::testing::EndsWith("..."));
  EXPECT_EQ(progress.back(), (Json{{"phase", "applying_changes_complete"}, {"current", 404}, {"total", 404},
                                  {"message", "Synced 404 changes"}}));
}

TEST(SyncPoll, AChangeTheCatalogueRefusesIsPassedOverAndTheFeedGoesOn) {
  LoopFixture f;
  test::LogCapture log;
  // A refusal that no retry mends: the catalogue answers it with a constraint failure.
  f.execute(
      "CREATE TRIGGER refuse_favorite BEFORE UPDATE OF is_favorite ON media "
      "BEGIN SELECT RAISE(ABORT, 'refused here'); END");
  set_remote_favorite(f.other, f.remote[0], true);
  const int64_t refused = f.latest_change();
  create_remote_tag(f.other, "After", std::nullopt);
  f.cycle();
  EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(f.latest_change()));
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM tags WHERE name = 'After'"), 1);
  EXPECT_THAT(log.text(), HasSubstr(fmt::format("Sync: change {} passed over: ", refused)));
  EXPECT_EQ(f.ok("get_sync_status")["last_error"], nullptr);
}

// Each change of the feed is applied in one transaction with the position it moves to. A write
// that fails for a cause that may pass (a full disk, a busy catalogue, failing storage) leaves the
// catalogue exactly as it was before that change and the position where it was, and the next poll
// applies the change whole; a failure that no retry mends (a constraint) passes the change over,
// logged, with nothing of it written. Tried at every row write of applying the feed, in changes
// that write much: this PC's create whose reply was lost (a failure on its pairing once took the
// create's outbox row and awaited reply along and left the row unpaired, and the user's next rename
// of it was dropped), another PC's create of a twin of a row here, another PC's rename into a name
// this PC has, and another PC's upload of a file catalogued here or not.
TEST(SyncPoll, AFailedWriteLeavesTheWholeChangeForTheNextPollOrPassesOverOneThatCanNeverApply) {
  struct Case {
    const char* name;
    std::function<void(LoopFixture&)> make;   // leaves the changes to apply in the feed
    std::function<void(LoopFixture&)> check;  // after they are applied
  };
  const std::vector<Case> cases = {
      {"this PC's create whose reply was lost",
       [](LoopFixture& f) { f.create_named_losing_the_reply(true, "Pets"); },
       [](LoopFixture& f) {
         const int64_t tag = f.query("SELECT id FROM tags");
         EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), RecordKind::tag, tag), f.server_named(true)[0]["id"]);
         f.rename_named(true, tag, "Dogs");
         for (int i = 0; i < 2; ++i) f.cycle();
         EXPECT_TRUE(f.queued().empty());
         EXPECT_EQ(f.server_named(true)[0]["name"], "Dogs");
       }},
      {"another PC's create of a twin of an album made here",
       [](LoopFixture& f) {
         f.create_elsewhere(false, "Trip");
         f.server.fault({{"route", "GET /sync/changes"}, {"status", 503}});
         f.ok("add_to_album", {{"albumId", f.create_named(false, "Trip")}, {"mediaIds", {1}}});
         f.cycle();
       },
       [](LoopFixture& f) {
         for (int i = 0; i < 2; ++i) f.cycle();
         EXPECT_TRUE(f.queued().empty());
         EXPECT_EQ(f.live_server_named(false).size(), 1u);
         EXPECT_EQ(f.server_links(false).size(), 1u);
         EXPECT_EQ(f.local_links(false), 1);
       }},
      {"another PC's rename into the name of a tag here",
       [](LoopFixture& f) { f.cats_here_and_pets_renamed_cats_elsewhere(true); },
       [](LoopFixture& f) { EXPECT_EQ(f.local_named_count(true), 1); }},
      {"another PC's upload of a file catalogued here and of one that is not",
       [](LoopFixture& f) {
         f.add_unuploaded_shared_photo(50, "here.jpg");
         f.upload_from_other_pc("here.jpg");
         f.upload_from_other_pc("new.jpg");
       },
       [](LoopFixture& f) {
         EXPECT_EQ(f.query("SELECT COUNT(*) FROM media m JOIN sync_id_map s ON s.entity_type = 'media' "
                           "AND s.local_id = m.id WHERE m.file_name IN ('here.jpg', 'new.jpg')"), 2);
       }},
  };
  for (const Case& c : cases) {
    for (const int code : {SQLITE_FULL, SQLITE_BUSY, SQLITE_IOERR_WRITE}) {
      SCOPED_TRACE(fmt::format("{}, code {}", c.name, code));
      LoopFixture f;
      c.make(f);
      auto conn = f.state.db->open_job_connection();
      test::FailingWrites failing(*conn);
      // The write failing is counted from the start of the change the poll stops at, which moves on
      // as the changes before it are applied.
      std::optional<int64_t> stuck_at;
      Json before;
      std::string position;
      for (int64_t nth = 1;; ++nth) {
        failing.arm(nth, code);
        const PollOutcome out = f.poll_on(*conn);
        if (!failing.disarm()) {
          EXPECT_TRUE(out.read_to_end);
          EXPECT_FALSE(out.stuck_change);
          break;
        }
        ASSERT_TRUE(out.stuck_change) << "write " << nth;
        if (out.stuck_change != stuck_at) {  // a change the earlier failures did not reach
          stuck_at = out.stuck_change;
          before = test::catalogue_rows(*conn);
          position = *f.setting("sync_last_change_id");
          EXPECT_LT(std::stoll(position), *stuck_at);
          nth = 0;
          continue;
        }
        EXPECT_EQ(test::catalogue_rows(*conn), before) << "write " << nth;
        EXPECT_EQ(f.setting("sync_last_change_id"), position) << "write " << nth;
      }
      EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(f.latest_change()));
      c.check(f);
    }
  }
}

// A failure that no retry mends, at any write of another PC's rename into a name this PC has
// (which merges the two rows): the change is passed over, logged, with nothing of it written, and
// the position moves past it.
TEST(SyncPoll, AChangeThatCanNeverApplyIsPassedOverWithNothingOfItWritten) {
  for (int64_t nth = 1;; ++nth) {
    SCOPED_TRACE(fmt::format("write {}", nth));
    LoopFixture f;
    f.create_elsewhere(false, "Cats");
    const int64_t pets = f.create_elsewhere(false, "Pets");
    add_remote_album_media(f.other, pets, f.remote[0]);
    f.cycle();
    f.rename_elsewhere(false, pets, "Cats");
    test::LogCapture log;
    auto conn = f.state.db->open_job_connection();
    Json before = test::catalogue_rows(*conn);
    test::FailingWrites failing(*conn);
    failing.arm(nth, SQLITE_CONSTRAINT_TRIGGER);
    const PollOutcome out = f.poll_on(*conn);
    if (!failing.disarm()) {
      EXPECT_EQ(f.local_named_count(false), 1);  // applied once nothing fails
      break;
    }
    EXPECT_FALSE(out.stuck_change);
    EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(f.latest_change()));
    EXPECT_THAT(log.text(), HasSubstr(fmt::format("Sync: change {} passed over: injected write failure",
                                                  f.latest_change())));
    // All but the position is as it was.
    Json after = test::catalogue_rows(*conn);
    for (Json* rows : {&before["settings"], &after["settings"]}) {
      rows->erase(std::remove_if(rows->begin(), rows->end(), [](const Json& row) { return row[0] == "sync_last_change_id"; }),
                  rows->end());
    }
    EXPECT_EQ(after, before);
  }
}

// Ordinary use on two PCs: the target of the other PC's change is gone here, or its new name is
// taken here. The feed goes on, and both PCs end with the same catalogue.
TEST(SyncPoll, ChangesWhoseTargetIsGoneOrWhoseNameIsTakenHereDoNotStopTheFeed) {
  struct Case {
    const char* name;
    std::function<void(LoopFixture&)> act;
    std::function<void(LoopFixture&)> check;
  };
  const auto tag_id = [](LoopFixture& f, const char* name) {
    return f.query(fmt::format("SELECT id FROM tags WHERE name = '{}'", name));
  };
  const std::vector<Case> cases = {
      {"a tag deleted here is used there",
       [&](LoopFixture& f) {
         const int64_t tag = create_remote_tag(f.other, "Pets", std::nullopt);
         f.cycle();
         f.ok("delete_tag", {{"tagId", tag_id(f, "Pets")}});
         add_remote_media_tag(f.other, f.remote[0], tag);
       },
       [](LoopFixture& f) { EXPECT_EQ(f.query("SELECT COUNT(*) FROM media_tags"), 0); }},
      {"an album deleted here gets an item there",
       [](LoopFixture& f) {
         const int64_t album = create_remote_album(f.other, "Trip", std::nullopt);
         f.cycle();
         f.ok("delete_album", {{"albumId", f.query("SELECT id FROM albums WHERE name = 'Trip'")}});
         add_remote_album_media(f.other, album, f.remote[0]);
       },
       [](LoopFixture& f) { EXPECT_EQ(f.query("SELECT COUNT(*) FROM album_media"), 0); }},
      {"an item deleted from disk here is added to an album there",
       [](LoopFixture& f) {
         const int64_t album = create_remote_album(f.other, "Trip", std::nullopt);
         f.cycle();
         f.execute("DELETE FROM media WHERE id = 2");
         add_remote_album_media(f.other, album, f.remote[1]);
       },
       [](LoopFixture& f) { EXPECT_EQ(f.query("SELECT COUNT(*) FROM album_media"), 0); }},
      {"a tag is renamed there to a name made here",
       [&](LoopFixture& f) {
         const int64_t cats = create_remote_tag(f.other, "Cats", std::nullopt);
         add_remote_media_tag(f.other, f.remote[0], cats);
         f.cycle();
         f.ok("create_tag", {{"tag", {{"name", "dogs"}}}});
         update_remote_tag(f.other, cats, Json{{"name", "Dogs"}});
         f.cycle();
         add_remote_media_tag(f.other, f.remote[1], cats);  // through the server id of the merged tag
       },
       [&](LoopFixture& f) {
         EXPECT_EQ(f.query("SELECT COUNT(*) FROM tags WHERE name = 'Dogs'"), 1);
         EXPECT_EQ(f.query(fmt::format("SELECT COUNT(*) FROM media_tags WHERE tag_id = {}", tag_id(f, "Dogs"))), 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    c.act(f);
    create_remote_tag(f.other, "After", std::nullopt);
    f.cycle();
    f.cycle();
    EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(f.latest_change()));
    EXPECT_EQ(f.query("SELECT COUNT(*) FROM tags WHERE name = 'After'"), 1);
    EXPECT_EQ(f.ok("get_sync_status")["last_error"], nullptr);
    c.check(f);
  }
}

TEST(SyncPoll, ATrashHereKeepsTheOtherPCsEarlierChangeOfTheItem) {
  LoopFixture f;
  set_remote_favorite(f.other, f.remote[0], true);
  update_remote_media(f.other, f.remote[0], Json{{"date_taken", "2020-05-06 07:08:09"}});
  f.ok("delete_media_items", {{"mediaIds", {1}}});
  f.cycle();
  EXPECT_EQ(f.server_media(1)["is_deleted"], 1);
  EXPECT_EQ(f.query("SELECT is_deleted FROM media WHERE id = 1"), 1);
  EXPECT_EQ(f.query("SELECT is_favorite FROM media WHERE id = 1"), 1);
  EXPECT_EQ(f.row_text(1, "date_taken"), "2020-05-06 07:08:09");
}

TEST(SyncPoll, ChangesMadeHereBeforeAnotherPCUploadedTheSameFileReachTheServer) {
  LoopFixture f;
  // The cloud client brought "new.jpg" here and a scan found it; the user stars and dates it
  // before this PC has uploaded it.
  const std::string path = (f.dir / "Shared" / "new.jpg").string();
  f.execute(fmt::format("INSERT INTO media (id, file_path, file_name, file_size, media_type) "
                        "VALUES (50, '{}', 'new.jpg', 100, 'photo')", path));
  f.favorite(50, true);
  f.ok("set_date_taken", {{"mediaId", 50}, {"dateTaken", "2022-02-03 04:05:06"}});
  // Meanwhile the other PC uploads the same file with an edit of its own.
  MediaUploadItem item = LoopFixture::photo_item("new.jpg", 100);
  item.edits_json = Json::parse(R"({"version":1,"rotate":90,"flip_h":false,"flip_v":false,"crop":null,)"
                                R"("brightness":0,"contrast":0,"saturation":0,"sharpen":0})");
  const int64_t server_id = *server_ids_of_batch(push_media_batch(f.other, {item}), 1)[0];

  f.cycle();  // the poll pairs the row and takes the other PC's edit
  EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), RecordKind::media, 50), server_id);
  EXPECT_NE(f.row_text(50, "edits_json"), "");
  f.cycle();  // the changes that waited for the pairing go up
  Json record;
  for (const Json& m : f.server_rows("media")) {
    if (m["id"] == server_id) record = m;
  }
  EXPECT_EQ(record["is_favorite"], 1);
  EXPECT_EQ(record["date_taken"], "2022-02-03 04:05:06");
  EXPECT_EQ(f.query("SELECT is_favorite FROM media WHERE id = 50"), 1);
  EXPECT_EQ(f.row_text(50, "date_taken"), "2022-02-03 04:05:06");
  EXPECT_TRUE(f.queued().empty());
}

TEST(SyncPoll, ChangesMadeHereBeforeAPairingWinOverTheOtherPCsLaterChangesInTheSameReply) {
  LoopFixture f;
  const int64_t remote_tag = create_remote_tag(f.other, "Pets", std::nullopt);
  f.cycle();
  const int64_t tag = f.query("SELECT id FROM tags WHERE name = 'Pets'");
  // Before any PC has uploaded "new.jpg", this PC stars it, dates it, edits it and tags it...
  f.add_unuploaded_shared_photo(50, "new.jpg");
  const Json edits = Json::parse(R"({"version":1,"rotate":90,"flip_h":false,"flip_v":false,"crop":null,)"
                                 R"("brightness":0,"contrast":0,"saturation":0,"sharpen":0})");
  f.favorite(50, true);
  f.ok("set_date_taken", {{"mediaId", 50}, {"dateTaken", "2022-02-03 04:05:06"}});
  f.ok("save_edits", {{"mediaId", 50}, {"editsJson", edits.dump()}});
  f.ok("add_tags_to_media", {{"mediaId", 50}, {"tagIds", {tag}}});
  // ...while the other PC uploads it and changes each of those, all in one reply of the feed.
  const int64_t server_id = f.upload_from_other_pc("new.jpg");
  set_remote_favorite(f.other, server_id, false);
  update_remote_media(f.other, server_id, Json{{"date_taken", "1999-01-01 00:00:00"}});
  Json other_edits = edits;
  other_edits["rotate"] = 180;
  save_remote_edits(f.other, server_id, other_edits);
  add_remote_media_tag(f.other, server_id, remote_tag);
  remove_remote_media_tag(f.other, server_id, remote_tag);

  for (int i = 0; i < 3; ++i) f.cycle();  // the pairing, then what waited for it goes up
  EXPECT_TRUE(f.queued().empty());
  const Json record = f.server_record(server_id);
  // Every PC ends with this PC's values, the server and this PC too.
  EXPECT_EQ(record["is_favorite"], 1);
  EXPECT_EQ(f.query("SELECT is_favorite FROM media WHERE id = 50"), 1);
  EXPECT_EQ(record["date_taken"], "2022-02-03 04:05:06");
  EXPECT_EQ(f.row_text(50, "date_taken"), "2022-02-03 04:05:06");
  EXPECT_EQ(Json::parse(record["edits_json"].get<std::string>())["rotate"], 90);
  EXPECT_EQ(Json::parse(f.row_text(50, "edits_json"))["rotate"], 90);
  EXPECT_EQ(f.server_rows("media_tags").size(), 1u);
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM media_tags WHERE media_id = 50"), 1);
}

// New files go up only after a poll has read the feed to its end: one that another PC uploaded first
// is paired by that poll. Uploading this PC's row of it instead would write its scan over the record
// and what the other PCs made of it.
TEST(SyncPoll, NewFilesWaitForAPollThatReadsTheFeedToItsEnd) {
  LoopFixture f;
  f.cycle();  // the count check of the first cycle is behind
  f.add_unuploaded_shared_photo(50, "new.jpg");
  MediaUploadItem item = LoopFixture::photo_item("new.jpg", 7);
  item.edits_json = Json::parse(R"({"version":1,"rotate":90,"flip_h":false,"flip_v":false,"crop":null,)"
                                R"("brightness":0,"contrast":0,"saturation":0,"sharpen":0})");
  const int64_t server_id = *server_ids_of_batch(push_media_batch(f.other, {item}), 1)[0];
  f.server.fault({{"route", "GET /sync/changes"}, {"status", 503}});  // this cycle's poll fails
  for (int i = 0; i < 3; ++i) f.cycle();
  EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), RecordKind::media, 50), server_id);
  EXPECT_EQ(f.server_record(server_id)["edits_json"].is_null(), false);
  EXPECT_NE(f.row_text(50, "edits_json"), "");
}

// The loop keeps its catalogue connection from one cycle to the next: a cycle that only polls, and
// one that sends a queued change and uploads a new file, open none (each open reads the schema
// afresh, most of an idle cycle's cost on a large library).
TEST(SyncPoll, CyclesKeepTheirCatalogueConnectionOpen) {
  LoopFixture f;
  f.cycle();  // the task's first cycle opens the loop's connection and makes the count check
  const int64_t opened = f.state.db->job_connections_opened();
  for (int i = 0; i < 3; ++i) f.cycle();
  EXPECT_EQ(f.state.db->job_connections_opened(), opened);

  f.add_unuploaded_shared_photo(50, "new.jpg");
  f.favorite(1, true);
  ASSERT_EQ(f.queued().size(), 1u);
  f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_TRUE(db::get_remote_id(*f.state.db->lock_read(), RecordKind::media, 50).has_value());
  EXPECT_EQ(f.state.db->job_connections_opened(), opened);
}

TEST(SyncPoll, AnItemTrashedHereBeforeAnotherPCUploadedTheSameFileIsTrashedOnTheServer) {
  LoopFixture f;
  const std::string path = (f.dir / "Shared" / "new.jpg").string();
  f.execute(fmt::format("INSERT INTO media (id, file_path, file_name, file_size, media_type) "
                        "VALUES (50, '{}', 'new.jpg', 100, 'photo')", path));
  f.ok("delete_media_items", {{"mediaIds", {50}}});
  const int64_t server_id = *server_ids_of_batch(push_media_batch(f.other, {LoopFixture::photo_item("new.jpg", 100)}), 1)[0];

  f.cycle();  // the poll pairs the row; the trash made here is queued
  f.cycle();  // and sent
  EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), RecordKind::media, 50), server_id);
  EXPECT_EQ(f.query("SELECT is_deleted FROM media WHERE id = 50"), 1);
  for (const Json& m : f.server_rows("media")) {
    if (m["id"] == server_id) { EXPECT_EQ(m["is_deleted"], 1); }
  }
  EXPECT_TRUE(f.queued().empty());
}

// The user trashes an item, trashes and restores it, or deletes its file, while its first upload is
// on its way (the stand-in server holds the request): the trash found no server id and queued
// nothing, so the pairing that the reply brings sends it, and the record of the deleted file is
// trashed; the restore waited under the item's id and follows it.
TEST(SyncMediaPush, ATrashMadeWhileTheItemsUploadIsOnItsWayReachesTheServer) {
  enum class Done { trashed, trashed_and_restored, deleted_from_disk };
  struct Case {
    const char* name;
    bool first_push;
    Done done;
  };
  for (const Case c : {Case{"incremental push, trashed", false, Done::trashed},
                       Case{"first push, trashed", true, Done::trashed},
                       Case{"incremental push, trashed and restored", false, Done::trashed_and_restored},
                       Case{"incremental push, deleted from disk", false, Done::deleted_from_disk}}) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    if (c.first_push) f.set("sync_initial_push_done", "false");
    f.add_unuploaded_shared_photo(50, "held.jpg");
    f.server.fault({{"route", "POST /sync/media/batch"}, {"hold", true}});
    std::thread cycle([&] { f.cycle(); });
    const bool held = test::wait_until([&] { return f.server.control("held")["held"] == 1; });
    if (held && c.done == Done::deleted_from_disk) {
      f.ok("delete_from_disk", {{"mediaIds", {50}}});
    } else if (held) {
      f.ok("delete_media_items", {{"mediaIds", {50}}});
      if (c.done == Done::trashed_and_restored) f.ok("restore_media_items", {{"mediaIds", {50}}});
    }
    f.server.control("release");
    cycle.join();
    ASSERT_TRUE(held);
    for (int i = 0; i < 2; ++i) f.cycle();

    Json record;
    for (const Json& m : f.server_rows("media")) {
      if (m["relative_path"] == "held.jpg") record = m;
    }
    ASSERT_TRUE(record.is_object());
    const bool live = c.done == Done::trashed_and_restored;
    EXPECT_EQ(record["is_deleted"], live ? 0 : 1);
    if (c.done == Done::deleted_from_disk) {
      EXPECT_EQ(f.query("SELECT COUNT(*) FROM media WHERE id = 50"), 0);
      EXPECT_EQ(f.query("SELECT COUNT(*) FROM sync_id_map WHERE entity_type = 'media' AND local_id = 50"), 0);
    } else {
      EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), RecordKind::media, 50), record["id"].get<int64_t>());
      EXPECT_EQ(f.query("SELECT is_deleted FROM media WHERE id = 50"), live ? 0 : 1);
    }
    EXPECT_TRUE(f.queued().empty());
  }
}

// What the poll queues itself (here, the trash of an item whose emptied-trash tombstone a create
// pairs) goes to the server after everything in the reply, so it also replaces the reply's later
// changes of the same field.
TEST(SyncPoll, AChangeQueuedWhileTheReplyIsAppliedWinsOverItsLaterChanges) {
  LoopFixture f;
  f.add_unuploaded_shared_photo(50, "new.jpg");
  f.favorite(50, true);
  f.ok("delete_media_items", {{"mediaIds", {50}}});
  f.ok("empty_trash", Json::object());
  f.cycle();  // the favourite waited for an upload of the row, which is gone now
  const int64_t server_id = f.upload_from_other_pc("new.jpg");
  delete_remote_media(f.other, server_id);  // the other PC trashes and restores it
  update_remote_media(f.other, server_id, Json{{"is_deleted", false}});

  for (int i = 0; i < 2; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.server_record(server_id)["is_deleted"], 1);
  EXPECT_EQ(f.query("SELECT is_deleted FROM media WHERE id = 50"), 1);
}

// The same trash, when a write of the pairing that the reply brings fails (a full disk): whichever
// write it is, nothing of the pairing stays, and the poll's meeting of the item's own upload in the
// feed pairs it later, with its trash; never a pair without the trash.
TEST(SyncMediaPush, ATrashMadeWhileTheUploadIsOnItsWayReachesTheServerWhicheverPairingWriteFails) {
  for (int64_t nth = 1;; ++nth) {
    SCOPED_TRACE(fmt::format("write {}", nth));
    LoopFixture f;
    f.add_unuploaded_shared_photo(50, "held.jpg");
    f.server.fault({{"route", "POST /sync/media/batch"}, {"hold", true}});
    auto conn = f.state.db->open_job_connection();
    const SyncConfig config = *load_sync_config(*conn);
    test::FailingWrites failing(*conn);
    std::thread push([&] {
      failing.arm(nth, SQLITE_FULL);
      push_new_media(*f.events, create_sync_client(config.server_url, config.device_uuid), config, *conn);
    });
    const bool held = test::wait_until([&] { return f.server.control("held")["held"] == 1; });
    if (held) f.ok("delete_media_items", {{"mediaIds", {50}}});
    f.server.control("release");
    push.join();
    ASSERT_TRUE(held);
    const bool reached = failing.disarm();
    for (int i = 0; i < 3; ++i) f.cycle();
    Json record;
    for (const Json& m : f.server_rows("media")) {
      if (m["relative_path"] == "held.jpg") record = m;
    }
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["is_deleted"], 1);
    EXPECT_TRUE(f.queued().empty());
    if (!reached) break;  // no write of the pairing was left to fail
  }
}

// Passes the events of a sync loop to a hook, so that a test can act at a chosen moment of a cycle.
struct HookedEvents : EventSink {
  std::function<void(const std::string&, const Json&)> hook;
  using EventSink::emit;
  void emit(const std::string& event, const Json& payload) override {
    if (hook) hook(event, payload);
  }
};

// The user changes an item's date while the poll applies another PC's change of it: the change made
// here reaches the server after the reply, so it stays here too.
TEST(SyncPoll, AChangeMadeHereWhileTheReplyIsAppliedIsNotOverwrittenByIt) {
  LoopFixture f;
  auto events = std::make_shared<HookedEvents>();
  f.state.events = events;
  SyncLoop loop{f.state, *f.state.jobs, SyncWaits{kStep, kStep, kStep}};
  update_remote_media(f.other, f.remote[0], Json{{"date_taken", "2010-05-07 13:35:00"}});
  bool changed_here = false;
  events->hook = [&](const std::string& event, const Json& payload) {
    // The poll reports that it starts applying before the first change it applies.
    if (changed_here || event != "sync-progress" || payload.value("phase", "") != "applying_changes") return;
    changed_here = true;
    f.ok("set_date_taken", {{"mediaId", 1}, {"dateTaken", "2015-08-03 02:04:00"}});
  };
  for (int i = 0; i < 2; ++i) loop.run_cycle();
  ASSERT_TRUE(changed_here);
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.server_media(1)["date_taken"], "2015-08-03 02:04:00");
  EXPECT_EQ(f.row_text(1, "date_taken"), "2015-08-03 02:04:00");
}

TEST(SyncOutboxSend, AChangeOfAnItemNeverUploadedAndNowInTheTrashWaitsForAnotherPCsUpload) {
  LoopFixture f;
  f.add_unuploaded_shared_photo(50, "binned.jpg");
  f.favorite(50, true);  // waits for the upload...
  f.ok("delete_media_items", {{"mediaIds", {50}}});  // ...which never comes from this PC while it is in the trash
  const size_t start = f.log_size();
  f.cycle();
  for (const std::string& r : f.requests(start)) EXPECT_FALSE(r.ends_with("/favorite")) << r;
  ASSERT_EQ(f.queued().size(), 1u);

  // Another PC uploads the same file: the pairing brings this PC's star and trash to the server.
  const int64_t server_id = f.upload_from_other_pc("binned.jpg");
  f.cycle();
  f.cycle();
  for (const Json& m : f.server_rows("media")) {
    if (m["id"] != server_id) continue;
    EXPECT_EQ(m["is_favorite"], 1);
    EXPECT_EQ(m["is_deleted"], 1);
  }
  EXPECT_TRUE(f.queued().empty());
}

TEST(SyncPoll, AFileDeletedHereBeforeItsUploadIsTrashedOnTheServerWhenAnotherPCUploadsIt) {
  LoopFixture f;
  const std::filesystem::path file = f.add_unuploaded_shared_photo(50, "gone.jpg");
  f.ok("delete_from_disk", {{"mediaIds", {50}}});
  ASSERT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(f.query("SELECT COUNT(*) FROM media WHERE id = 50"), 0);
  // The other PC had found the file before the cloud client removed it there too.
  const int64_t server_id = f.upload_from_other_pc("gone.jpg");

  f.cycle();  // the poll meets the record of the removed file and queues its trash
  f.cycle();
  for (const Json& m : f.server_rows("media")) {
    if (m["id"] == server_id) { EXPECT_EQ(m["is_deleted"], 1); }
  }
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM media WHERE file_name = 'gone.jpg'"), 0);
  EXPECT_TRUE(f.queued().empty());
}

TEST(SyncPoll, ARestoreThatCrossesADeleteFromDiskHerePutsTheItemBackInTheServersTrash) {
  LoopFixture f;
  f.add_unuploaded_shared_photo(50, "gone.jpg");
  const int64_t server_id = f.upload_from_other_pc("gone.jpg");
  f.cycle();  // paired
  ASSERT_EQ(db::get_remote_id(*f.state.db->lock_read(), RecordKind::media, 50), server_id);
  f.ok("delete_from_disk", {{"mediaIds", {50}}});  // the cloud client removes the file everywhere
  f.cycle();
  // Another PC restores the item from its trash before it has seen the deletion.
  update_remote_media(f.other, server_id, Json{{"is_deleted", false}});
  for (int i = 0; i < 2; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.server_record(server_id)["is_deleted"], 1);
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM media WHERE file_name = 'gone.jpg'"), 0);

  // The same for a file deleted here before any PC had uploaded it: another PC's upload of it is
  // trashed on the server, and a restore of that elsewhere is trashed again.
  f.add_unuploaded_shared_photo(51, "early.jpg");
  f.ok("delete_from_disk", {{"mediaIds", {51}}});
  const int64_t early = f.upload_from_other_pc("early.jpg");
  for (int i = 0; i < 2; ++i) f.cycle();
  update_remote_media(f.other, early, Json{{"is_deleted", false}});
  for (int i = 0; i < 2; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.server_record(early)["is_deleted"], 1);

  // A folder taken out of the library here is no deletion: a restore elsewhere stays.
  const int64_t kept = f.upload_from_other_pc("kept.jpg");
  std::ofstream(f.dir / "Shared" / "kept.jpg") << "picture";
  f.cycle();
  const int64_t source = f.query("SELECT source_id FROM media WHERE file_name = 'kept.jpg'");
  ASSERT_GT(source, 0);
  delete_remote_media(f.other, kept);
  f.cycle();
  db::delete_source_with_media(*f.state.db->lock_write(), source);  // what delete_source runs
  update_remote_media(f.other, kept, Json{{"is_deleted", false}});
  for (int i = 0; i < 2; ++i) f.cycle();
  EXPECT_EQ(f.server_record(kept)["is_deleted"], 0);
}

TEST(SyncPoll, AChangeStillQueuedHereWinsOverAnIncomingOneOfTheSameField) {
  LoopFixture f(11);
  const int64_t album = f.ok("create_album", {{"name", "Race"}});
  f.cycle();
  const int64_t remote_album = db::get_remote_id(*f.state.db->lock_read(), RecordKind::album, album).value();
  const int64_t tag = create_remote_tag(f.other, "Pets", std::nullopt);
  f.cycle();
  // Eleven favourites go first: the rename and the link removal wait a cycle behind them.
  for (int id = 1; id <= 11; ++id) f.favorite(id, true);
  f.ok("update_album", {{"albumId", album}, {"name", "Race-B"}});
  f.ok("add_tags_to_media", {{"mediaId", 1}, {"tagIds", {f.query("SELECT id FROM tags WHERE name = 'Pets'")}}});
  update_remote_album(f.other, remote_album, Json{{"name", "Race-A"}, {"description", nullptr}});
  set_remote_favorite(f.other, f.remote[10], false);
  remove_remote_media_tag(f.other, f.remote[0], tag);  // nothing to remove there yet
  for (int i = 0; i < 3; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.server_rows("albums").at(0)["name"], "Race-B");
  EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT name FROM albums"), "Race-B");
  EXPECT_EQ(f.server_media(11)["is_favorite"], 1);
  EXPECT_EQ(f.query("SELECT is_favorite FROM media WHERE id = 11"), 1);
  EXPECT_EQ(f.server_rows("media_tags").size(), 1u);
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM media_tags"), 1);
}

// The tag's counterpart of the media case above: a rename queued of a tag not yet on the server, which
// another PC's create of the same name pairs, replaces that PC's later rename in the same reply.
TEST(SyncPoll, ARenameQueuedBeforeATagsPairingWinsOverAnotherPCsLaterRenameInTheSameReply) {
  LoopFixture f;
  f.server.fault({{"route", "POST /sync/tag"}, {"status", 503}, {"match", "Pets"}});  // the create waits
  const int64_t tag = f.ok("create_tag", {{"tag", {{"name", "Pets"}}}});
  f.ok("update_tag", {{"tagId", tag}, {"updates", {{"name", "Dogs"}}}});
  const int64_t theirs = create_remote_tag(f.other, "Dogs", std::nullopt);
  update_remote_tag(f.other, theirs, Json{{"name", "Cats"}});
  for (int i = 0; i < 3; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  const Json tags = f.server_rows("tags");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0]["name"], "Dogs");
  EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT name FROM tags"), "Dogs");
}

// A tag made here whose create waits, into which another PC's tag is merged here (renamed there to its
// name), stands for that tag: its own create would make a second one on the server.
// The same, when a scan then finds a new file, which has the first push run again: the row stands
// for the other PC's one, so the push does not make it on the server either.
TEST(SyncPoll, ATagOrAlbumIntoWhichAPollMergedAnotherIsNotMadeByTheFirstPushRunAgain) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    f.rename_elsewhere(tag, f.create_elsewhere(tag, "Dogs"), "Pets");
    f.server.fault({{"route", tag ? "POST /sync/tag" : "POST /sync/album"}, {"status", 503}, {"count", 1}});
    f.create_named(tag, "Pets");
    for (int i = 0; i < 2; ++i) f.cycle();  // the poll merges the other one into the row; its create goes
    f.add_unuploaded_shared_photo(50, "new.jpg");
    f.set(db::setting::kSyncInitialPushDone, "false");
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.server_named(tag).size(), 1u);
    EXPECT_EQ(f.local_named_count(tag), 1);
  }
}

TEST(SyncPoll, ATagWaitingForItsCreateIntoWhichAnotherIsMergedIsNotCreatedAgain) {
  LoopFixture f;
  f.server.fault({{"route", "POST /sync/tag"}, {"status", 503}, {"match", "Pets"}});  // the create waits
  f.ok("create_tag", {{"tag", {{"name", "Pets"}}}});
  const int64_t theirs = create_remote_tag(f.other, "Dogs", std::nullopt);
  update_remote_tag(f.other, theirs, Json{{"name", "Pets"}});
  for (int i = 0; i < 3; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.server_rows("tags").size(), 1u);
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM tags"), 1);
  EXPECT_EQ(db::get_local_id(*f.state.db->lock_read(), RecordKind::tag, theirs), f.query("SELECT id FROM tags"));
}

TEST(SyncPoll, EqualNamesMadeOnTwoPCsMeetInOneTagOrAlbumPerTablesOwnComparison) {
  LoopFixture f;
  f.ok("create_tag", {{"tag", {{"name", "Pets"}}}});
  f.ok("create_album", {{"name", "HOLIDAY"}});
  f.cycle();
  // The other PC made its own before it saw these: the server holds both.
  const int64_t their_tag = create_remote_tag(f.other, "pets", std::nullopt);
  const int64_t their_album = create_remote_album(f.other, "Holiday", std::nullopt);
  add_remote_media_tag(f.other, f.remote[0], their_tag);
  add_remote_album_media(f.other, their_album, f.remote[0]);
  f.cycle();
  // Tags compare without letter case, albums exactly.
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM tags"), 1);
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM media_tags WHERE media_id = 1"), 1);
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM albums"), 2);
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM album_media a JOIN albums b ON b.id = a.album_id WHERE b.name = 'Holiday'"), 1);
  // The album made here keeps its own pair.
  auto conn = f.state.db->lock_read();
  const int64_t ours = conn->query_int("SELECT id FROM albums WHERE name = 'HOLIDAY'").value();
  EXPECT_NE(db::get_remote_id(*conn, RecordKind::album, ours), their_album);
  EXPECT_EQ(db::get_local_id(*conn, RecordKind::tag, their_tag), conn->query_int("SELECT id FROM tags"));
}

// A tag "Pets" and an album "Trip" made here and made again on the other PC before it saw these:
// the server holds two of each, this PC one of each; the other PC's twins hold item 1.
struct TwinsFixture : LoopFixture {
  int64_t tag = 0, album = 0, their_tag = 0, their_album = 0;
  TwinsFixture() {
    tag = ok("create_tag", {{"tag", {{"name", "Pets"}}}});
    album = ok("create_album", {{"name", "Trip"}});
    cycle();
    their_tag = create_remote_tag(other, "pets", std::nullopt);
    their_album = create_remote_album(other, "Trip", std::nullopt);
    add_remote_media_tag(other, remote[0], their_tag);
    add_remote_album_media(other, their_album, remote[0]);
    cycle();
  }
  // (name, is_deleted) of each server row of the table, in id order.
  Json server_names(const char* table) {
    Json out = Json::array();
    for (const Json& row : server_rows(table)) out.push_back({row["name"], row["is_deleted"]});
    return out;
  }
};

TEST(SyncPoll, ARenameARemovedMemberAndADeleteOfATagOrAlbumMadeOnTwoPCsReachBothOnTheServer) {
  TwinsFixture f;
  ASSERT_EQ(f.query("SELECT COUNT(*) FROM tags"), 1);
  ASSERT_EQ(f.query("SELECT COUNT(*) FROM albums"), 1);
  f.ok("remove_tags_from_media", {{"mediaId", 1}, {"tagIds", {f.tag}}});
  f.ok("remove_from_album", {{"albumId", f.album}, {"mediaIds", {1}}});
  f.ok("update_tag", {{"tagId", f.tag}, {"updates", {{"name", "Dogs"}}}});
  f.ok("update_album", {{"albumId", f.album}, {"name", "Tour"}});
  f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_TRUE(f.server_rows("media_tags").empty());
  EXPECT_TRUE(f.server_rows("album_media").empty());
  EXPECT_EQ(f.server_names("tags"), Json::parse(R"([["Dogs",0],["Dogs",0]])"));
  EXPECT_EQ(f.server_names("albums"), Json::parse(R"([["Tour",0],["Tour",0]])"));

  f.ok("delete_tag", {{"tagId", f.tag}});
  f.ok("delete_album", {{"albumId", f.album}});
  f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.server_names("tags"), Json::parse(R"([["Dogs",1],["Dogs",1]])"));
  EXPECT_EQ(f.server_names("albums"), Json::parse(R"([["Tour",1],["Tour",1]])"));
}

// The other PC changes one twin only (it may not know of the other). A rename of the first twin
// (the smaller server id, which every PC names the one row after) reaches the other twin through
// this PC; a rename of another twin is given the first one's name back. Either way the server's
// twins keep one name, the one this PC shows. A delete of another twin is its merge into the first
// (the PC that made it does so once it meets the first): the row stays, for the first.
TEST(SyncPoll, AChangeOfOneTwinFromTheFeedReachesTheOtherTwinOrIsGivenItsNameBack) {
  TwinsFixture f;
  ASSERT_LT(db::get_remote_id(*f.state.db->lock_read(), RecordKind::tag, f.tag), f.their_tag);
  update_remote_tag(f.other, f.their_tag, Json{{"name", "Dogs"}});
  delete_remote_album(f.other, f.their_album);
  for (int i = 0; i < 2; ++i) f.cycle();  // the poll applies and queues, the next cycle sends
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT name FROM tags"), "Pets");
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM albums"), 1);
  EXPECT_EQ(f.server_names("tags"), Json::parse(R"([["Pets",0],["Pets",0]])"));
  EXPECT_EQ(f.server_names("albums"), Json::parse(R"([["Trip",0],["Trip",1]])"));
  EXPECT_THAT(db::get_remote_ids(*f.state.db->lock_read(), RecordKind::album, f.album), ElementsAre(Lt(f.their_album)));

  const int64_t first = db::get_remote_id(*f.state.db->lock_read(), RecordKind::tag, f.tag).value();
  update_remote_tag(f.other, first, Json{{"name", "Cats"}});
  for (int i = 0; i < 2; ++i) f.cycle();
  EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT name FROM tags"), "Cats");
  EXPECT_EQ(f.server_names("tags"), Json::parse(R"([["Cats",0],["Cats",0]])"));

  // Changes that alter nothing here are not passed on again: the PCs do not echo each other.
  const size_t before = f.log_size();
  update_remote_tag(f.other, first, Json{{"name", "Cats"}});
  update_remote_tag(f.other, f.their_tag, Json{{"name", "Cats"}});
  for (int i = 0; i < 2; ++i) f.cycle();
  for (const auto& r : f.requests(before)) EXPECT_THAT(r, Not(HasSubstr("/sync/tag/"))) << r;
}

// The first twin renamed twice elsewhere, both in one reply: the first rename, passed on to the
// other twin here, is no change of this PC's that replaces the second.
TEST(SyncPoll, TwoRenamesOfTheFirstTwinInOneReplyEndOnTheLast) {
  TwinsFixture f;
  const int64_t first = db::get_remote_id(*f.state.db->lock_read(), RecordKind::tag, f.tag).value();
  update_remote_tag(f.other, first, Json{{"name", "Dogs"}});
  update_remote_tag(f.other, first, Json{{"name", "Cats"}});
  for (int i = 0; i < 2; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT name FROM tags"), "Cats");
  EXPECT_EQ(f.server_names("tags"), Json::parse(R"([["Cats",0],["Cats",0]])"));
}

// A tag or album made here under the name of another PC's one that this PC had not met yet (its
// create went up before the poll brought the other): once the poll brings it, the one made here is
// merged into the first on the server, its links, colour or description moved there and itself
// deleted, so the server holds one, as every PC does.
TEST(SyncPoll, ATwinMadeHereIsMergedIntoTheFirstOneOnTheServer) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    const int64_t first = f.create_elsewhere(tag, "Pets");
    tag ? add_remote_media_tag(f.other, f.remote[1], first) : add_remote_album_media(f.other, first, f.remote[1]);
    f.server.fault({{"route", "GET /sync/changes"}, {"status", 503}});
    const int64_t local = f.create_named(tag, "Pets");
    tag ? f.ok("add_tags_to_media", {{"mediaId", 1}, {"tagIds", {local}}})
        : f.ok("add_to_album", {{"albumId", local}, {"mediaIds", {1}}});
    tag ? f.ok("update_tag", {{"tagId", local}, {"updates", {{"color", "#123456"}}}})
        : f.ok("update_album", {{"albumId", local}, {"name", "Pets"}, {"description", "#123456"}});
    f.cycle();  // the create, the link and the colour or description go up; the poll fails
    ASSERT_EQ(f.server_named(tag).size(), 2u);
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    const Json rows = f.server_named(tag);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], first);
    EXPECT_EQ(rows[0]["is_deleted"], 0);
    EXPECT_EQ(rows[0][tag ? "color" : "description"], "#123456");
    EXPECT_EQ(rows[1]["is_deleted"], 1);
    std::set<int64_t> linked;
    for (const Json& l : f.server_links(tag)) {
      if (l[tag ? "tag_id" : "album_id"] == first) linked.insert(l["media_id"].get<int64_t>());
    }
    EXPECT_EQ(linked, (std::set<int64_t>{f.remote[0], f.remote[1]}));
    EXPECT_EQ(f.local_named_count(tag), 1);
    EXPECT_EQ(f.local_links(tag), 2);
    EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), named_kind(tag), local), first);
  }
}

// Once the twin made here is merged into the first and its delete has come back through the feed,
// the row stands for the first one alone. Another PC then deletes the first, and a safety-net pull
// (the server holds more files) finds both deleted before the feed's delete reaches this PC: the
// feed's delete takes the row, as on every other PC.
TEST(SyncPoll, ARowWhoseMergedTwinIsDeletedGoesWithTheFirstOneThatAPullFindsDeleted) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    const int64_t first = f.create_elsewhere(tag, "Pets");
    f.server.fault({{"route", "GET /sync/changes"}, {"status", 503}});
    f.create_named(tag, "Pets");
    f.cycle();  // the create goes up; the poll fails
    for (int i = 0; i < 3; ++i) f.cycle();  // merged into the first; the feed brings back its delete
    ASSERT_EQ(f.live_server_named(tag), Json::array({first}));
    ASSERT_EQ(f.local_named_count(tag), 1);

    tag ? delete_remote_tag(f.other, first) : delete_remote_album(f.other, first);
    push_media_batch(f.other, {LoopFixture::photo_item("new.jpg", 100)});  // the server has more: a pull
    SyncLoop restarted{f.state, *f.state.jobs, SyncWaits{kStep, kStep, kStep}};
    for (int i = 0; i < 3; ++i) restarted.run_cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.live_server_named(tag), Json::array());
    EXPECT_EQ(f.local_named_count(tag), 0);
  }
}

// A tag made here and renamed before its create went meets the other PC's one of its new name in
// other letter case: through a safety-net pull, or through the feed while the server is unavailable
// to the create. The two are one, and the rename still queued here reaches the server after the
// other PC's create, so the name given here is the one every PC ends with, this one too.
TEST(SyncPoll, ARenameQueuedHereOfATagWhoseCreateWaitsWinsOverTheNameOfTheOtherPCsOneItMeets) {
  for (const bool by_pull : {true, false}) {
    SCOPED_TRACE(by_pull ? "pull" : "poll");
    LoopFixture f;
    const int64_t local = f.create_named(true, "Pets");
    f.rename_named(true, local, "Dogs");
    f.create_elsewhere(true, "dogs");
    SyncLoop restarted{f.state, *f.state.jobs, SyncWaits{kStep, kStep, kStep}};
    if (by_pull) {
      push_media_batch(f.other, {LoopFixture::photo_item("new.jpg", 100)});  // the server has more: a pull
    } else {
      f.server.fault({{"route", "POST /sync/tag"}, {"status", 503}});
      f.cycle();
    }
    for (int i = 0; i < 3; ++i) (by_pull ? restarted.run_cycle() : f.cycle());
    EXPECT_TRUE(f.queued().empty());
    Json live_names = Json::array();
    for (const Json& row : f.server_named(true)) {
      if (row["is_deleted"] == 0) live_names.push_back(row["name"]);
    }
    EXPECT_EQ(live_names, Json::array({"Dogs"}));
    EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT group_concat(name) FROM tags"), "Dogs");
  }
}

// The first one deleted elsewhere after this PC merged its twin into it, and before this PC's merge
// (the twin's delete, the links moved to the first) reached the server: the row goes, as the one it
// stands for is gone on the server. Also when a first push, run again after a scan found a new
// file, reads the server's state before the merge went up: it finds the first one deleted and the
// twin made here live, but the twin's delete is queued here.
TEST(SyncPoll, ATwinMergedHereIntoAFirstOneDeletedElsewhereMeanwhileGoesWithIt) {
  for (const bool tag : {true, false}) {
    for (const bool first_push_runs : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", tag ? "tag" : "album", first_push_runs ? ", first push run again" : ""));
      LoopFixture f;
      const int64_t first = f.create_elsewhere(tag, "Pets");
      f.server.fault({{"route", "GET /sync/changes"}, {"status", 503}, {"count", 1}});
      const int64_t local = f.create_named(tag, "Pets");
      f.cycle();  // the create goes up; the poll fails
      if (first_push_runs) {
        // the twin's delete waits for the next cycle, when the server is down
        f.server.fault({{"route", fmt::format("DELETE /sync/{}/{}", tag ? "tag" : "album", first + 1)},
                        {"status", 503}, {"count", 1}});
      }
      f.cycle();  // the poll merges the one made here into the first: its delete is queued
      tag ? f.ok("add_tags_to_media", {{"mediaId", 1}, {"tagIds", {local}}})
          : f.ok("add_to_album", {{"albumId", local}, {"mediaIds", {1}}});
      tag ? delete_remote_tag(f.other, first) : delete_remote_album(f.other, first);
      if (first_push_runs) {
        f.add_unuploaded_shared_photo(50, "new.jpg");
        f.set(db::setting::kSyncInitialPushDone, "false");
      }
      for (int i = 0; i < 3; ++i) f.cycle();
      EXPECT_TRUE(f.queued().empty());
      EXPECT_EQ(f.live_server_named(tag), Json::array());
      EXPECT_EQ(f.local_named_count(tag), 0);
    }
  }
}

// The same, when the one made here was renamed before this PC met the first (so this PC held the two
// apart) and another PC gives it the first one's name back: the rows here become one, and the one
// made here is deleted on the server. The colour or description given here to the one made here is
// the row's: the other PCs hold the two as one row and took it from the feed, so the first one gets it.
TEST(SyncPoll, ATwinMadeHereThatJoinsTheFirstByARenameIsMergedIntoItOnTheServer) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    const int64_t first = f.create_elsewhere(tag, "Pets");
    f.server.fault({{"route", "GET /sync/changes"}, {"status", 503}});
    const int64_t local = f.create_named(tag, "Pets");
    f.rename_named(tag, local, "Dogs");
    tag ? f.ok("update_tag", {{"tagId", local}, {"updates", {{"color", "#123456"}}}})
        : f.ok("update_album", {{"albumId", local}, {"name", "Dogs"}, {"description", "#123456"}});
    f.cycle();  // the create, the rename and the colour or description go up; the poll fails
    const int64_t mine = db::get_remote_id(*f.state.db->lock_read(), named_kind(tag), local).value();
    // A name given back carries the name alone.
    tag ? update_remote_tag(f.other, mine, Json{{"name", "Pets"}})
        : update_remote_album(f.other, mine, Json{{"name", "Pets"}});
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.live_server_named(tag), Json::array({first}));
    EXPECT_EQ(f.local_named_count(tag), 1);
    const char* extra = tag ? "color" : "description";
    EXPECT_EQ(f.server_named(tag)[0][extra], "#123456");
    EXPECT_EQ(f.state.db->lock_read()->query_text(tag ? "SELECT color FROM tags" : "SELECT description FROM albums"),
              "#123456");
  }
}

// A rename elsewhere that clears an album's description and brings it into the name of another
// album here: the two become one row here, and the description it ends with (cleared) is the one
// the server's kept album holds too.
TEST(SyncPoll, ARenameThatClearsADescriptionAndMergesTwoAlbumsLeavesItClearedOnTheServerToo) {
  LoopFixture f;
  const int64_t first = f.create_elsewhere(false, "Dogs");
  update_remote_album(f.other, first, Json{{"name", "Dogs"}, {"description", "About dogs"}});
  f.create_elsewhere(false, "Pets");
  f.cycle();  // both known here, apart
  update_remote_album(f.other, first, Json{{"name", "Pets"}, {"description", nullptr}});
  for (int i = 0; i < 3; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.live_server_named(false), Json::array({first}));
  EXPECT_EQ(f.server_named(false)[0]["description"], nullptr);
  EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT description FROM albums"), std::nullopt);
}

// A rename elsewhere that brings one tag or album into the name of another here, and gives it a
// colour or description (an album's rename may clear it): the two become one row here with the
// value the rename gave, the last one, and the server's kept one ends with that value too, whether
// the one renamed is the one kept or the other (the other's own value never comes back over it).
TEST(SyncPoll, AValueARenameGivesAsItJoinsTwoRowsIsTheOneTheServersKeptOneEndsWith) {
  struct Case {
    const char* name;
    bool tag;
    bool renamed_is_kept;
    std::optional<std::string> given;
  };
  const Case cases[] = {
      {"album, the kept one renamed, cleared", false, true, std::nullopt},
      {"album, the other one renamed, cleared", false, false, std::nullopt},
      {"album, the other one renamed, described", false, false, "About both"},
      {"tag, the kept one renamed, coloured", true, true, "#111111"},
      {"tag, the other one renamed, coloured", true, false, "#111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    auto create = [&](const std::string& name, const std::string& extra) {
      return c.tag ? create_remote_tag(f.other, name, extra) : create_remote_album(f.other, name, extra);
    };
    const int64_t kept = create("Dogs", c.tag ? "#222222" : "About dogs");
    const int64_t other = create("Pets", c.tag ? "#333333" : "About pets");
    f.cycle();  // both known here, apart
    const char* extra = c.tag ? "color" : "description";
    const Json given = c.given ? Json(*c.given) : Json(nullptr);
    const int64_t renamed = c.renamed_is_kept ? kept : other;
    const Json rename{{"name", c.renamed_is_kept ? "Pets" : "Dogs"}, {extra, given}};
    c.tag ? update_remote_tag(f.other, renamed, rename) : update_remote_album(f.other, renamed, rename);
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.live_server_named(c.tag), Json::array({kept}));
    EXPECT_EQ(f.server_named(c.tag).at(0)[extra], given);
    EXPECT_EQ(f.local_named_count(c.tag), 1);
    EXPECT_EQ(f.extra_here(c.tag), c.given);
  }
}

// Another PC renames its one into the name of one made here, whose colour or description this PC
// gave after that rename (sent before the poll brings the rename, or still queued): the two become
// one row here, and the value given here, the later one, is the row's and the server's kept one's.
// Neither the other one's colour nor the description the rename cleared replaces it.
TEST(SyncPoll, AValueGivenHereAfterARenameElsewhereThatJoinsTwoRowsIsTheOneTheyKeep) {
  for_tags_and_albums_queued_or_sent([](bool tag, bool still_queued) {
    LoopFixture f;
    const int64_t first = f.create_elsewhere(tag, "Pets");
    if (tag) update_remote_tag(f.other, first, Json{{"color", "#222222"}});
    f.rename_elsewhere(tag, first, "Dogs");  // an album's rename clears its description
    const int64_t local = f.create_named(tag, "Dogs");
    f.give_extra_here(tag, local, "Dogs", "#111111");
    if (still_queued) {
      f.server.fault({{"route", fmt::format("PUT /sync/{}/{}", tag ? "tag" : "album", first + 1)}, {"status", 503},
                      {"count", 1}});
    }
    f.cycle();  // the create goes up, then the poll brings the other one and its rename
    ASSERT_EQ(f.server_named(tag).size(), 2u);
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.live_server_named(tag), Json::array({first}));
    EXPECT_EQ(f.server_named(tag).at(0)[tag ? "color" : "description"], "#111111");
    EXPECT_EQ(f.local_named_count(tag), 1);
    EXPECT_EQ(f.extra_here(tag), "#111111");
  });
}

// Another PC puts an item into its one and renames it into the name of one made here, out of which
// this PC took that item (its create and both link changes still queued): the two become one row,
// the link changes queued here reach the server after the other PC's, and the item is in neither
// the row nor the server's one.
TEST(SyncPoll, AnItemTakenOutHereOfARowThatARenameJoinsStaysOutOfTheMergedOne) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    const int64_t theirs = f.create_elsewhere(tag, "Dogs");
    f.cycle();
    f.add_item_1_elsewhere(tag, theirs);
    f.rename_elsewhere(tag, theirs, "Pets");
    f.server.fault({{"route", tag ? "POST /sync/tag" : "POST /sync/album"}, {"status", 503}, {"count", 1}});
    f.add_and_take_out_item_1(tag, f.create_named(tag, "Pets"));
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.live_server_named(tag), Json::array({theirs}));
    EXPECT_EQ(f.local_named_count(tag), 1);
    EXPECT_EQ(f.server_links(tag).size(), 0u);
    EXPECT_EQ(f.local_links(tag), 0);
  }
}

// Another PC's album that a rename brings into the name of an album here is merged into that one:
// this PC queues its delete on the server, as the PC that made it would. Until that delete is
// through, the feed's later changes of it are the row's, as on the PCs that held the two as one
// row from the start: the queued delete does not pass over the description cleared after. This PC
// sends them on to the one kept, which ends with the last, whatever description it had before.
TEST(SyncPoll, TheFeedsLaterChangesOfATwinMergedHereReachTheRowUntilItsDeleteIsThrough) {
  for (const bool described : {false, true}) {
    SCOPED_TRACE(described ? "the first one described" : "the first one without a description");
    LoopFixture f;
    const int64_t first =
        create_remote_album(f.other, "Pets", described ? std::optional<std::string>("About pets") : std::nullopt);
    const int64_t twin = f.create_elsewhere(false, "Dogs");
    f.cycle();  // both known here, apart
    update_remote_album(f.other, twin, Json{{"name", "Pets"}, {"description", "About cats"}});
    update_remote_album(f.other, twin, Json{{"name", "Pets.1"}, {"description", nullptr}});
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.live_server_named(false), Json::array({first}));
    EXPECT_EQ(f.server_named(false)[0]["description"], nullptr);
    EXPECT_EQ(f.local_named_count(false), 1);
    EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT description FROM albums"), std::nullopt);
  }
}

// An item that a twin brought (another PC linked it to its one of the name) goes with the twin when
// a rename takes the twin to another row here, as it stays with that twin on the server.
TEST(SyncPoll, AnItemATwinBroughtGoesWithTheTwinIntoAnotherRow) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    f.create_elsewhere(tag, "Pets");
    const int64_t twin = f.create_elsewhere(tag, "Pets");
    f.create_elsewhere(tag, "Cats");
    tag ? add_remote_media_tag(f.other, f.remote[0], twin) : add_remote_album_media(f.other, twin, f.remote[0]);
    f.cycle();
    ASSERT_EQ(f.local_named_count(tag), 2);
    f.rename_elsewhere(tag, twin, "Cats");
    for (int i = 0; i < 3; ++i) f.cycle();
    const std::string links =
        tag ? "SELECT t.name FROM media_tags l JOIN tags t ON t.id = l.tag_id WHERE l.media_id = 1"
            : "SELECT a.name FROM album_media l JOIN albums a ON a.id = l.album_id WHERE l.media_id = 1";
    EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT group_concat(name) FROM (" + links + ")"), "Cats");
  }
}

// This PC merged its own tag or album into the other PC's one of its name, and the delete of its own
// is on its way when the other PC, which holds the two apart, puts an item into this PC's one. On
// the server the delete takes the item off with it; here the row took it from the feed. When this
// PC's delete comes back, the item goes to the one kept, as the merge sent the row's items there.
TEST(SyncPoll, AnItemPutIntoATwinWhileItsMergeIsOnItsWayGoesToTheOneKept) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    const int64_t kept = f.create_elsewhere(tag, "Pets");
    f.create_named(tag, "Pets");
    f.cycle();  // its create goes up, and the poll merges it into the other PC's one
    const Json live = f.live_server_named(tag);
    ASSERT_EQ(live.size(), 2u);
    f.add_item_1_elsewhere(tag, live[1].get<int64_t>());
    for (int i = 0; i < 3; ++i) f.cycle();

    EXPECT_EQ(f.live_server_named(tag), Json::array({kept}));
    const char* owner = tag ? "tag_id" : "album_id";
    std::vector<std::pair<int64_t, int64_t>> links;  // (owner, media) on the server
    for (const Json& l : f.server_links(tag)) links.emplace_back(l[owner].get<int64_t>(), l["media_id"].get<int64_t>());
    EXPECT_EQ(links, (std::vector<std::pair<int64_t, int64_t>>{{kept, f.remote[0]}}));
    EXPECT_EQ(f.local_links(tag), 1);
    EXPECT_TRUE(f.queued().empty());
  }
}

// Two PCs can hold one twin with different rows when they met the creates and renames in another
// order. Each gives that twin the name of its own row back; a rename into the name of another row
// here is such an answer (or a rename by a PC that holds the twin with that row): the twin joins that
// row, as on the PC that sent it, and is not answered, which would go back and forth for ever.
TEST(SyncPoll, ATwinRenamedIntoTheNameOfAnotherRowHereJoinsThatRowAndIsNotGivenItsNameBack) {
  LoopFixture f;
  const int64_t pets = create_remote_tag(f.other, "Pets", std::nullopt);
  const int64_t cats = create_remote_tag(f.other, "Cats", std::nullopt);
  const int64_t twin = create_remote_tag(f.other, "Pets", std::nullopt);
  f.cycle();
  ASSERT_EQ(f.query("SELECT COUNT(*) FROM tags"), 2);
  {
    auto conn = f.state.db->lock_read();
    ASSERT_EQ(db::get_local_id(*conn, RecordKind::tag, twin), db::get_local_id(*conn, RecordKind::tag, pets));
  }
  const size_t before = f.log_size();
  update_remote_tag(f.other, twin, Json{{"name", "Cats"}});  // the other PC holds the twin with "Cats"
  add_remote_media_tag(f.other, f.remote[0], twin);
  for (int i = 0; i < 2; ++i) f.cycle();
  for (const auto& r : f.requests(before)) EXPECT_THAT(r, Not(HasSubstr("/sync/tag/"))) << r;
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM tags WHERE name IN ('Pets', 'Cats')"), 2);
  auto conn = f.state.db->lock_read();
  EXPECT_EQ(db::get_local_id(*conn, RecordKind::tag, twin), db::get_local_id(*conn, RecordKind::tag, cats));
  EXPECT_EQ(conn->query_text("SELECT group_concat(t.name) FROM media_tags mt JOIN tags t ON t.id = mt.tag_id"), "Cats");
}

// A coloured tag of this PC's that another PC renames into the name of another tag here is merged
// into that one and deleted on the server: its colour goes with it to the one kept, as on the PC
// that renamed it, which holds the two as one tag with that colour.
TEST(SyncPoll, AColouredTagRenamedElsewhereIntoAnotherTagsNameGivesItsColourToTheOneKept) {
  LoopFixture f;
  const int64_t cats = create_remote_tag(f.other, "Cats", std::nullopt);
  f.cycle();
  const int64_t local = f.ok("create_tag", {{"tag", {{"name", "Pets"}, {"color", "#123456"}}}});
  f.cycle();
  const int64_t mine = db::get_remote_id(*f.state.db->lock_read(), RecordKind::tag, local).value();
  f.rename_elsewhere(true, mine, "Cats");
  for (int i = 0; i < 3; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.live_server_named(true), Json::array({cats}));
  for (const Json& row : f.server_named(true)) {
    if (row["id"] == cats) EXPECT_EQ(row["color"], "#123456");
  }
  auto conn = f.state.db->lock_read();
  EXPECT_EQ(conn->query_text("SELECT group_concat(name || ' ' || color) FROM tags"), "Cats #123456");
}

// A row of this PC's that is not on the server yet is no row of another PC's: a twin renamed into its
// name stays with its own row, and the row's create still goes (joined, it would have been dropped,
// and the row could later be merged away with it).
TEST(SyncPoll, ATwinRenamedIntoTheNameOfARowNotOnTheServerYetStaysWithItsRow) {
  LoopFixture f;
  const int64_t pets = create_remote_tag(f.other, "Pets", std::nullopt);
  const int64_t twin = create_remote_tag(f.other, "Pets", std::nullopt);
  f.cycle();
  f.server.fault({{"route", "POST /sync/tag"}, {"status", 503}, {"body", "down"}, {"count", 1}});
  const int64_t cats = f.create_named(true, "Cats");
  update_remote_tag(f.other, twin, Json{{"name", "Cats"}});
  for (int i = 0; i < 3; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  auto conn = f.state.db->lock_read();
  EXPECT_EQ(db::get_local_id(*conn, RecordKind::tag, twin), db::get_local_id(*conn, RecordKind::tag, pets));
  const auto own = db::get_remote_id(*conn, RecordKind::tag, cats);
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(*own, twin);
  EXPECT_EQ(f.server_named(true).size(), 3u);
}

// A create whose reply never came back (the program was killed after the server had made the tag)
// is sent again: the server holds two. This PC holds both with one row, as every other PC does, so
// the items other PCs add to the first reach it.
TEST(SyncPoll, ATagCreatedTwiceBecauseItsReplyWasLostIsOneTagHere) {
  LoopFixture f;
  const int64_t tag = f.ok("create_tag", {{"tag", {{"name", "Pets"}}}});
  SyncClient this_pc = create_sync_client(f.server.url(), "uuid-this");
  const int64_t lost = create_remote_tag(this_pc, "Pets", std::nullopt);  // the reply that never came
  add_remote_media_tag(f.other, f.remote[0], lost);
  for (int i = 0; i < 2; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.server_rows("tags").size(), 2u);
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM tags"), 1);
  EXPECT_EQ(db::get_local_id(*f.state.db->lock_read(), RecordKind::tag, lost), tag);
  EXPECT_EQ(f.query(fmt::format("SELECT COUNT(*) FROM media_tags WHERE tag_id = {} AND media_id = 1", tag)), 1);
}

// This PC shows twins as one tag or album: an item taken out of one twin elsewhere leaves what this
// PC shows, so it leaves the other twins on the server too, as a removal made here does.
TEST(SyncPoll, AMemberTakenOutOfOneTwinElsewhereLeavesTheOtherTwins) {
  TwinsFixture f;
  const int64_t first_tag = db::get_remote_id(*f.state.db->lock_read(), RecordKind::tag, f.tag).value();
  const int64_t first_album = db::get_remote_id(*f.state.db->lock_read(), RecordKind::album, f.album).value();
  // A PC that knows the first twins put item 1 there too; the other PC, which knows only its own
  // twins, then takes item 1 out of them.
  add_remote_media_tag(f.other, f.remote[0], first_tag);
  add_remote_album_media(f.other, first_album, f.remote[0]);
  remove_remote_media_tag(f.other, f.remote[0], f.their_tag);
  remove_remote_album_media(f.other, f.their_album, f.remote[0]);
  for (int i = 0; i < 2; ++i) f.cycle();  // the poll applies and queues, the next cycle sends
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM media_tags"), 0);
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM album_media"), 0);
  EXPECT_TRUE(f.server_rows("media_tags").empty());
  EXPECT_TRUE(f.server_rows("album_media").empty());
}

// The other PC takes an item out of its twin and puts it back, then merges its twin into the first
// (the item goes to the first, its twin is deleted), all in one reply. The removal, passed on here
// to the first, is undone by the item put back: it must not take the item off the first on the
// server after the merge put it there, nor pass over that merge's link, since the row keeps it.
TEST(SyncPoll, AMemberTakenOutOfOneTwinAndPutBackElsewhereStaysInTheOneKept) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    TwinsFixture f;
    const int64_t first =
        db::get_remote_id(*f.state.db->lock_read(), named_kind(tag), tag ? f.tag : f.album).value();
    const int64_t theirs = tag ? f.their_tag : f.their_album;
    if (tag) {
      remove_remote_media_tag(f.other, f.remote[0], theirs);
      add_remote_media_tag(f.other, f.remote[0], theirs);
      add_remote_media_tag(f.other, f.remote[0], first);
      delete_remote_tag(f.other, theirs);
    } else {
      remove_remote_album_media(f.other, theirs, f.remote[0]);
      add_remote_album_media(f.other, theirs, f.remote[0]);
      add_remote_album_media(f.other, first, f.remote[0]);
      delete_remote_album(f.other, theirs);
    }
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.local_links(tag), 1);
    const char* owner = tag ? "tag_id" : "album_id";
    std::vector<std::pair<int64_t, int64_t>> links;  // (owner, media) on the server
    for (const Json& l : f.server_links(tag)) links.emplace_back(l[owner].get<int64_t>(), l["media_id"].get<int64_t>());
    EXPECT_EQ(links, (std::vector<std::pair<int64_t, int64_t>>{{first, f.remote[0]}}));
  }
}

// A colour or description changed here while the row had one server id, and another PC's twin of its
// name and that PC's change of the same field of the twin, which this PC meets in one reply: the
// change made here reaches the server after them (it waits in the queue, or the reply carries it
// last), so the row keeps its value here too.
TEST(SyncPoll, AFieldChangedHereWinsOverTheSameFieldOfATwinMetInTheSameReply) {
  for_tags_and_albums_queued_or_sent([](bool tag, bool still_queued) {
    LoopFixture f;
    const char* type = tag ? "tag" : "album";
    const int64_t local = f.create_named(tag, "Pets");
    f.cycle();
    const int64_t first = db::get_remote_id(*f.state.db->lock_read(), named_kind(tag), local).value();
    if (still_queued) {
      f.server.fault({{"route", fmt::format("PUT /sync/{}/{}", type, first)}, {"status", 503}, {"count", 1}});
    }
    const int64_t twin = f.create_elsewhere(tag, "Pets");
    tag ? update_remote_tag(f.other, twin, Json{{"color", "#222222"}})
        : update_remote_album(f.other, twin, Json{{"name", "Pets"}, {"description", "#222222"}});
    f.give_extra_here(tag, local, "Pets", "#111111");
    f.cycle();  // the poll brings the twin and its change
    ASSERT_EQ(db::get_local_id(*f.state.db->lock_read(), named_kind(tag), twin), local);
    for (int i = 0; i < 2; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.server_named(tag).at(0)[tag ? "color" : "description"], "#111111");
    EXPECT_EQ(f.extra_here(tag), "#111111");
  });
}

// Another PC makes a twin of an album and renames it before it meets the first; this PC writes the
// first one's name meanwhile (an album's update carries its name with its description) and meets the
// twin, its rename and that write in one reply. The write reached the first one only: the twin's
// rename is still answered, the twin given the row's name back, so the server's twins keep one name.
TEST(SyncPoll, AWriteToTheFirstTwinsNameLeavesAnotherTwinsRenameToBeAnswered) {
  LoopFixture f;
  const int64_t local = f.create_named(false, "Trip");
  f.cycle();
  const int64_t twin = f.create_elsewhere(false, "Trip");
  f.rename_elsewhere(false, twin, "Trip 2");
  f.give_extra_here(false, local, "Trip", "About the trip");
  for (int i = 0; i < 3; ++i) f.cycle();
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.local_named_count(false), 1);
  Json names = Json::array();
  for (const Json& row : f.server_named(false)) {
    if (row["is_deleted"] == 0) names.push_back(row["name"]);
  }
  EXPECT_EQ(names, Json::parse(R"(["Trip","Trip"])"));
}

// Another PC's tag or album with a colour or description, and one of its name made here without one
// before this PC met it: the row, merged with it, shows the other one's colour or description, as
// the server's one kept does.
TEST(SyncPoll, ARowWithoutAColourOrDescriptionTakesTheOneOfTheTwinItIsMergedWith) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    tag ? create_remote_tag(f.other, "Trip", "#123456") : create_remote_album(f.other, "Trip", "#123456");
    f.server.fault({{"route", "GET /sync/changes"}, {"status", 503}, {"count", 1}});
    f.create_named(tag, "Trip");
    for (int i = 0; i < 3; ++i) f.cycle();  // its create goes before the poll meets the other one
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.extra_here(tag), "#123456");
    EXPECT_EQ(f.live_server_named(tag).size(), 1u);
    EXPECT_EQ(f.server_named(tag).at(0)[tag ? "color" : "description"], "#123456");
  }
}

// A tag's update names the field it leaves alone as null, and the server keeps that field: a rename
// queued here replaces no colour, and a colour queued here no name, that another PC gave the tag;
// also while the colour waits for the reply of the tag's create, which was lost.
TEST(SyncPoll, ATagChangeQueuedHereReplacesOnlyTheFieldItWrites) {
  struct Case {
    const char* what;
    bool create_reply_lost;
    Json here;
    std::vector<Json> elsewhere;
    const char* name;
    const char* color;
  };
  const Case cases[] = {
      {"a rename here, a colour elsewhere", false, {{"name", "Dogs"}}, {{{"color", "#222222"}}}, "Dogs", "#222222"},
      {"a colour here, a rename elsewhere", false, {{"color", "#111111"}}, {{{"name", "Cats"}}}, "Cats", "#111111"},
      {"a colour here waiting for the create, renames elsewhere", true, {{"color", "#111111"}},
       {{{"name", "Dogs"}}, {{"name", "Cats"}}}, "Cats", "#111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopFixture f;
    int64_t local = 0;
    if (c.create_reply_lost) {
      local = f.create_named_losing_the_reply(true, "Pets");
    } else {
      local = f.create_named(true, "Pets");
      f.cycle();
    }
    const int64_t remote = f.server_named(true).at(0)["id"].get<int64_t>();
    for (const Json& change : c.elsewhere) update_remote_tag(f.other, remote, change);
    if (!c.create_reply_lost) {
      f.server.fault({{"route", fmt::format("PUT /sync/tag/{}", remote)}, {"status", 503}, {"count", 1}});
    }
    f.ok("update_tag", {{"tagId", local}, {"updates", c.here}});
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    const Json server = f.server_named(true);
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(server[0]["name"], c.name);
    EXPECT_EQ(server[0]["color"], c.color);
    auto conn = f.state.db->lock_read();
    EXPECT_EQ(conn->query_text("SELECT name FROM tags"), c.name);
    EXPECT_EQ(conn->query_text("SELECT color FROM tags"), c.color);
  }
}

TEST(SyncPoll, AReplyThatDoesNotMoveThePositionOrCarriesAnInsaneIdEndsThePaging) {
  LoopFixture f;
  test::LogCapture log;
  const int64_t position = f.latest_change();
  const Json tag_create = {{"device_id", f.other_device}, {"entity_type", "tag"}, {"entity_id", 77},
                           {"action", "create"}, {"changed_fields", {{"name", "Odd"}}}, {"created_at", "x"}};
  auto reply_with = [&](int64_t id, bool more) {
    Json change = tag_create;
    change["id"] = id;
    return Json{{"changes", {change}}, {"has_more", more}}.dump();
  };
  auto polls_of_cycle = [&] {
    const size_t start = f.log_size();
    f.cycle();
    int64_t polls = 0;
    for (const auto& r : f.requests(start)) polls += r.starts_with("GET /sync/changes");
    return polls;
  };
  // A server that answers the same page again and again.
  f.server.fault({{"route", "GET /sync/changes"}, {"status", 200}, {"body", reply_with(position, true)}, {"count", 200}});
  EXPECT_LE(polls_of_cycle(), 2);
  f.server.control("clear_faults");
  EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(position));
  // A change id at the end of the range would end the feed for good.
  f.server.fault({{"route", "GET /sync/changes"}, {"status", 200},
                  {"body", reply_with(std::numeric_limits<int64_t>::max(), false)}, {"count", 1}});
  polls_of_cycle();
  EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(position));
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM tags"), 0);
  // The real feed goes on from the kept position.
  create_remote_tag(f.other, "After", std::nullopt);
  polls_of_cycle();
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM tags WHERE name = 'After'"), 1);
  EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(f.latest_change()));
}

TEST(SyncPoll, ConflictingEditsOfOneAlbumConverge) {
  LoopFixture f;
  const int64_t album = f.ok("create_album", {{"name", "Trip"}});
  f.cycle();
  const int64_t remote_album = db::get_remote_id(*f.state.db->lock_read(), RecordKind::album, album).value();
  // The other PC renames it and sends first; this PC renames it before its next cycle.
  update_remote_album(f.other, remote_album, Json{{"name", "Theirs"}, {"description", nullptr}});
  f.ok("update_album", {{"albumId", album}, {"name", "Mine"}});
  f.cycle();
  EXPECT_EQ(f.server_rows("albums").at(0)["name"], "Mine");
  EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT name FROM albums"), "Mine");
  // A later change of the other PC is applied as usual.
  update_remote_album(f.other, remote_album, Json{{"name", "Later"}, {"description", nullptr}});
  f.cycle();
  EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT name FROM albums"), "Later");
}

TEST(SyncCountCheck, CatchUpAdoptsTheServersPositionOrWaitsWhenItsFeedIsEmpty) {
  {
    LoopFixture f(0);  // a server without any change
    f.set("sync_last_change_id", "0");
    const size_t start = f.log_size();
    EXPECT_EQ(f.cycle().count(), kStep.count());  // a normal wait, not an immediate next cycle
    EXPECT_THAT(f.requests(start), ElementsAre("GET /sync/count", "GET /sync/changes"));
    EXPECT_EQ(f.setting("sync_last_change_id"), "0");
  }
  {
    LoopFixture f(2);  // both media paired: the counts match
    f.set("sync_last_change_id", "0");
    const size_t start = f.log_size();
    EXPECT_EQ(f.cycle().count(), 0);
    EXPECT_THAT(f.requests(start), ElementsAre("GET /sync/count"));
    EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(f.latest_change()));
  }
}

TEST(SyncCountCheck, APCThatKnowsFewerMediaThanTheServerPullsTheLibrary) {
  const MediaUploadItem item = LoopFixture::photo_item("new.jpg", 100);
  {
    LoopFixture f(2);  // position 0: the count-based catch-up
    push_media_batch(f.other, {item});
    f.set("sync_last_change_id", "0");
    EXPECT_EQ(f.cycle().count(), 0);  // pulled; the next cycle starts at once
    EXPECT_EQ(f.query("SELECT COUNT(*) FROM media WHERE file_name = 'new.jpg'"), 1);
    EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(f.latest_change()));
  }
  {
    LoopFixture f(2);  // a position: the safety-net check, once per task
    push_media_batch(f.other, {item});
    size_t start = f.log_size();
    EXPECT_EQ(f.cycle().count(), 0);
    EXPECT_THAT(f.requests(start), ElementsAre("GET /sync/count", "GET /sync/full-state"));  // no poll
    EXPECT_EQ(f.query("SELECT COUNT(*) FROM media WHERE file_name = 'new.jpg'"), 1);
    start = f.log_size();
    f.cycle();
    EXPECT_THAT(f.requests(start), ElementsAre("GET /sync/changes"));
  }
}

// The safety-net pull pairs a tag or album made here, whose create is still queued, with the server's
// one of that name, and writes that one's links. A link taken out here and still queued to leave the
// server is not written back.
TEST(SyncCountCheck, TheSafetyNetPullDoesNotPutBackALinkWhoseRemovalIsQueued) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    f.add_and_take_out_item_1(tag, f.create_named(tag, "Trip"));
    f.add_item_1_elsewhere(tag, f.create_elsewhere(tag, "Trip"));
    push_media_batch(f.other, {LoopFixture::photo_item("new.jpg", 100)});  // the server has more: a pull
    for (int i = 0; i < 3; ++i) f.cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.local_links(tag), 0);
    EXPECT_EQ(f.server_links(tag).size(), 0u);
  }
}

// While this PC is closed, another PC deletes a tag or album that holds an item this PC put in, and
// makes a new one of its name: the safety-net pull pairs the row with the new one, which the row
// then stands for alone. The item left the server with the deleted one, so it leaves the row too
// (as the feed's delete would have taken it), and the new one's items come.
TEST(SyncCountCheck, ARowAPullPairsWithANewOneOfItsNameInPlaceOfOneDeletedHoldsOnlyTheNewOnesItems) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    LoopFixture f;
    const int64_t old_one = f.create_elsewhere(tag, "Pets");
    f.cycle();
    const int64_t local = f.query(tag ? "SELECT id FROM tags" : "SELECT id FROM albums");
    tag ? f.ok("add_tags_to_media", {{"mediaId", 1}, {"tagIds", {local}}})
        : f.ok("add_to_album", {{"albumId", local}, {"mediaIds", {1}}});
    f.cycle();
    ASSERT_EQ(f.server_links(tag).size(), 1u);

    tag ? delete_remote_tag(f.other, old_one) : delete_remote_album(f.other, old_one);
    const int64_t new_one = f.create_elsewhere(tag, "Pets");
    tag ? add_remote_media_tag(f.other, f.remote[1], new_one) : add_remote_album_media(f.other, new_one, f.remote[1]);
    push_media_batch(f.other, {LoopFixture::photo_item("new.jpg", 100)});  // the server has more: a pull
    SyncLoop restarted{f.state, *f.state.jobs, SyncWaits{kStep, kStep, kStep}};
    for (int i = 0; i < 3; ++i) restarted.run_cycle();
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.live_server_named(tag), Json::array({new_one}));
    EXPECT_EQ(f.local_named_count(tag), 1);
    EXPECT_EQ(f.state.db->lock_read()->query_text(tag ? "SELECT group_concat(media_id) FROM media_tags"
                                                      : "SELECT group_concat(media_id) FROM album_media"),
              "2");
  }
}

TEST(SyncCountCheck, ChangesMadeWhileThisPCWasClosedAreAllAppliedAfterTheSafetyNetPull) {
  LoopFixture f(3);
  const int64_t remote_album = create_remote_album(f.other, "Old", std::nullopt);
  f.execute("INSERT INTO albums (id, name) VALUES (1, 'Old')");
  db::set_remote_id(*f.state.db->lock_write(), RecordKind::album, 1, remote_album);
  f.set("sync_last_change_id", std::to_string(f.latest_change()));
  // While this PC is closed the other one favourites an item, trashes one, renames the album and adds a photo.
  set_remote_favorite(f.other, f.remote[0], true);
  delete_remote_media(f.other, f.remote[1]);
  update_remote_album(f.other, remote_album, Json{{"name", "New"}, {"description", nullptr}});
  push_media_batch(f.other, {LoopFixture::photo_item("new.jpg", 100)});

  EXPECT_EQ(f.cycle().count(), 0);  // the safety-net pull
  f.cycle();                        // the poll from the position this PC had
  EXPECT_EQ(f.query("SELECT is_favorite FROM media WHERE id = 1"), 1);
  EXPECT_EQ(f.query("SELECT is_deleted FROM media WHERE id = 2"), 1);
  EXPECT_EQ(f.state.db->lock_read()->query_text("SELECT group_concat(name) FROM albums"), "New");
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM media"), 4);  // the known items were not pulled a second time
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM media WHERE file_name = 'new.jpg'"), 1);
  EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(f.latest_change()));
}

TEST(SyncCountCheck, ServerRecordsThisPCRefusesAreRememberedAndNotPulledAtEveryStart) {
  LoopFixture f(2);
  // The paired items lie under the shared root, where the pull finds them by their paths.
  f.execute("UPDATE media SET file_path = '" + (f.dir / "Shared").string() + "/' || file_name");
  MediaUploadItem odd_type, outside;
  odd_type.file_name = odd_type.relative_path = "odd.bin";
  odd_type.media_type = "other";
  outside.relative_path = "../outside.jpg";
  outside.file_name = "outside.jpg";
  outside.media_type = "photo";
  push_media_batch(f.other, {odd_type, outside});
  f.set("sync_last_change_id", std::to_string(f.latest_change()));

  EXPECT_EQ(f.cycle().count(), 0);  // the safety-net pull meets the two records and refuses them
  // A new task (a restart) counts them with the pairs and pulls nothing.
  SyncLoop restarted{f.state, *f.state.jobs, SyncWaits{kStep, kStep, kStep}};
  const size_t start = f.log_size();
  restarted.run_cycle();
  EXPECT_THAT(f.requests(start), ElementsAre("GET /sync/count", "GET /sync/changes"));
}

TEST(SyncCountCheck, APullCutOffBeforeItsLinksIsFinishedAfterARestart) {
  for (const bool has_position : {false, true}) {
    SCOPED_TRACE(has_position ? "safety-net pull" : "catch-up pull");
    LoopFixture f(0);
    std::vector<MediaUploadItem> items;
    for (int i = 1; i <= 3; ++i) {
      items.push_back(LoopFixture::photo_item(std::to_string(i) + ".jpg", 100));
    }
    const auto ids = server_ids_of_batch(push_media_batch(f.other, items), items.size());
    const int64_t tag = create_remote_tag(f.other, "Red", std::nullopt);
    const int64_t album = create_remote_album(f.other, "Trip", std::nullopt);
    for (const auto& id : ids) add_remote_media_tag(f.other, *id, tag);
    add_remote_album_media(f.other, album, *ids[0]);
    add_remote_album_media(f.other, album, *ids[2]);
    const int64_t before_pull = has_position ? f.latest_change() : 0;
    f.set("sync_last_change_id", std::to_string(before_pull));
    // The process dies after the media pages, while the pull writes the links.
    f.execute("CREATE TRIGGER die BEFORE INSERT ON media_tags BEGIN SELECT RAISE(ABORT, 'killed'); END");
    f.cycle();
    EXPECT_EQ(f.query("SELECT COUNT(*) FROM media"), 3);
    EXPECT_EQ(f.query("SELECT COUNT(*) FROM media_tags"), 0);
    f.execute("DROP TRIGGER die");

    SyncLoop restarted{f.state, *f.state.jobs, SyncWaits{kStep, kStep, kStep}};
    restarted.run_cycle();
    restarted.run_cycle();
    EXPECT_EQ(f.query("SELECT COUNT(*) FROM media"), 3);
    EXPECT_EQ(f.query("SELECT COUNT(*) FROM media_tags"), 3);
    EXPECT_EQ(f.query("SELECT COUNT(*) FROM album_media"), 2);
    EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(has_position ? before_pull : f.latest_change()));
  }
}

// Closing the application stops the sync task wherever it is and joins it: before its first
// cycle, in its wait between cycles, or while a poll request is in flight.
TEST(SyncTask, ClosingTheApplicationStopsAndJoinsTheTask) {
  for (const char* moment : {"at start", "after a poll", "during a poll"}) {
    SCOPED_TRACE(moment);
    LoopFixture f;
    f.state.sync_state->running->store(false);
    if (std::string_view(moment) == "during a poll") {
      f.server.fault({{"route", "GET /sync/changes"}, {"status", 503}, {"body", "down"}, {"delay", 1}, {"count", 1}});
    }
    ASSERT_TRUE(start_sync_task(f.state, SyncWaits{1h, 1h, 1h}));
    if (std::string_view(moment) != "at start") {
      ASSERT_TRUE(test::wait_until(
          [&] { return std::ranges::count(f.requests(), std::string("GET /sync/changes")) > 0; }, 20s));
    }
    f.state.jobs->stop_all();
    EXPECT_FALSE(f.state.sync_state->running->load());
    std::lock_guard lock(f.state.sync_state->task->mutex);
    EXPECT_FALSE(f.state.sync_state->task->alive);
    EXPECT_EQ(f.state.sync_state->task->live, 0);
  }
}

TEST(SyncTask, RunsCyclesUntilStopped) {
  LoopFixture f;
  f.favorite(1, true);
  f.state.sync_state->running->store(false);
  ASSERT_TRUE(start_sync_task(f.state, SyncWaits{kStep, kStep, 5ms}));
  EXPECT_TRUE(test::wait_until([&] { return f.queued().empty(); }, 20s));
  f.favorite(2, true);
  EXPECT_TRUE(test::wait_until([&] { return f.queued().empty(); }, 20s));
  stop_sync_task(*f.state.sync_state);
  EXPECT_TRUE(wait_for_sync_task_end(*f.state.sync_state, 20s));
  EXPECT_EQ(f.server_media(2)["is_favorite"], 1);
  EXPECT_TRUE(f.ok("get_sync_status")["connected"]);
}

// A reset or a re-pull clears what sync cycles write. A cycle under way when one arrives (here a
// poll whose reply is slow and moves the feed position) ends before the clearing: nothing it
// writes survives the reset, and the re-pull's library holds only what the re-pull brought.
TEST(SyncTask, AResetOrARepullWaitsForTheCycleUnderWay) {
  for (const char* command : {"reset_sync_state", "force_repull"}) {
    SCOPED_TRACE(command);
    LoopFixture f;
    f.state.sync_state->running->store(false);
    const Json feed = {{"changes",
                        {{{"id", 999},
                          {"device_id", f.other_device},
                          {"entity_type", "media"},
                          {"entity_id", f.remote[0]},
                          {"action", "update"},
                          {"changed_fields", {{"is_favorite", 1}}},
                          {"created_at", "2026-01-01 00:00:00"}}}},
                       {"has_more", false}};
    f.server.fault({{"route", "GET /sync/changes"}, {"status", 200}, {"body", feed.dump()}, {"delay", 1}, {"count", 1}});
    ASSERT_TRUE(start_sync_task(f.state, SyncWaits{1h, 1h, 1h}));
    ASSERT_TRUE(test::wait_until(
        [&] { return std::ranges::count(f.requests(), std::string("GET /sync/changes")) > 0; }, 20s));
    f.ok(command);
    const bool repull = std::string_view(command) == "force_repull";
    // The re-pull's own feed position: the server's latest change.
    const std::string position = repull ? std::to_string(f.latest_change()) : "0";
    if (repull) {
      ASSERT_TRUE(test::wait_until([&] { return f.query("SELECT COUNT(*) FROM media") == 3 && f.setting("sync_last_change_id") == position; }, 20s));
    }
    ASSERT_TRUE(wait_for_sync_task_end(*f.state.sync_state, 20s));
    f.state.jobs->stop_all();
    EXPECT_EQ(f.setting("sync_last_change_id"), position);
    EXPECT_EQ(f.setting("sync_enabled"), "false");
    if (!repull) { EXPECT_EQ(f.query("SELECT COUNT(*) FROM sync_id_map"), 0); }
  }
}
