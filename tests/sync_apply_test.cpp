// Applying the change feed: changes are written into the stand-in's feed as another PC would
// leave them, read back through the real poll and applied to a fresh catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/purge.h"
#include "db/settings.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "support/media_rows.h"
#include "support/sync_fixture.h"
#include "support/wait.h"
#include "support/sync_stand_in.h"
#include "sync/apply_changes.h"
#include "sync/protocol.h"

using namespace velvio;
using namespace velvio::sync;
using ::testing::HasSubstr;

namespace {

const char* kEdits =
    R"({"version":1,"rotate":90,"flip_h":false,"flip_v":false,"crop":null,"brightness":0,"contrast":0,)"
    R"("saturation":0,"sharpen":0})";

// What a poll applied: the position it reached, the changes of other PCs applied, and whether it
// stopped at a change that failed to apply.
struct Applied {
  int64_t position = 0;
  int64_t applied = 0;
  bool failed = false;
};

struct ApplyFixture : test::AppFixture {
  test::SyncStandIn server;
  SyncClient client = create_sync_client(server.url(), "uuid-this");
  SyncConfig config;
  std::unique_ptr<db::Connection> conn = state.db->open_job_connection();

  ApplyFixture() {
    config.shared_root = (dir / "Shared").string();
    config.device_remote_id = 9;
  }

  // Appends the entries to the feed and applies everything after `since`, as a sync cycle's poll.
  Applied apply(const Json& entries, int64_t since = 0) {
    server.control("feed", {{"entries", entries}});
    return poll(since);
  }
  Applied poll(int64_t since) {
    config.last_change_id = since;
    const PollOutcome out = test::poll_feed(*this, config, client, *conn);
    return {out.position, out.handled, out.stuck_change.has_value()};
  }

  Json rows(const std::string& sql) { return test::query_rows(*conn, sql); }
  std::string shared(const std::string& relative) { return *config.shared_root + "/" + relative; }
};

Json change(const char* type, int64_t id, const char* action, const Json& fields = nullptr) {
  return {{"entity_type", type}, {"entity_id", id}, {"action", action}, {"changed_fields", fields}, {"device_id", 3}};
}

}  // namespace

TEST(SyncApplyChanges, TagsAndAlbumsOfEveryAction) {
  ApplyFixture f;
  f.conn->execute_batch("INSERT INTO tags (name) VALUES ('Blue'), ('Green'); INSERT INTO albums (name, description) "
                        "VALUES ('Trip', 'mine');");
  db::set_remote_id(*f.conn, RecordKind::tag, 2, 105);
  auto out = f.apply(Json::array({
      change("tag", 100, "create", {{"name", "Red"}, {"color", "#f00"}}),
      change("tag", 101, "create", {{"name", "BLUE"}}),  // tag names compare without letter case: paired
      change("tag", 100, "update", {{"name", "Crimson"}, {"color", nullptr}}),
      change("tag", 101, "update", {{"name", "Navy"}}),
      change("album", 200, "create", {{"name", "trip"}, {"description", "theirs"}}),  // album names exactly: new
      change("album", 202, "create", {{"name", "Trip"}, {"description", "theirs"}}),  // pairs the local album
      change("album", 201, "create", {{"name", "Party"}, {"description", "new"}}),
      change("album", 200, "update", {{"description", "edited"}}),
      change("album", 201, "delete"),
      change("tag", 102, "create"),  // no changed fields: nothing
      // One row for several server tags of one name takes the name of the first server id and is
      // paired with it (what this PC sent to its own one goes there).
      change("tag", 104, "create", {{"name", "GREEN"}}),
      change("tag", 106, "create", {{"name", "green"}}),
  }));
  EXPECT_EQ(out.applied, 12);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.position, 12);
  EXPECT_EQ(f.rows("SELECT name, color FROM tags ORDER BY id"),
            Json::parse(R"([["Navy",null],["GREEN",null],["Crimson","#f00"]])"));
  EXPECT_EQ(f.rows("SELECT name, description FROM albums ORDER BY id"),
            Json::parse(R"([["Trip","mine"],["trip","edited"]])"));
  EXPECT_EQ(f.rows("SELECT entity_type, remote_id, local_id FROM sync_id_map ORDER BY 1, 2"),
            Json::parse(R"([["album",200,2],["album",201,3],["album",202,1],["tag",100,3],["tag",101,1],)"
                        R"(["tag",104,2]])"));
  EXPECT_EQ(f.rows("SELECT entity_type, remote_id, local_id FROM sync_id_extra ORDER BY 1, 2"),
            Json::parse(R"([["tag",105,2],["tag",106,2]])"));

  f.apply(Json::array({change("tag", 100, "delete")}), 12);
  EXPECT_EQ(f.rows("SELECT name FROM tags ORDER BY id"), Json::parse(R"([["Navy"],["GREEN"]])"));
}

TEST(SyncApplyChanges, MediaCreateUpdateDeleteAndLinks) {
  test::LogCapture log;
  ApplyFixture f;
  const Json created = {{"relative_path", "Trips\\IMG_1.jpg"}, {"file_name", "IMG_1.jpg"}, {"file_size", 5},
                        {"media_type", "photo"}, {"is_favorite", true}, {"edits_json", Json::parse(kEdits)},
                        {"width", 640}, {"iso", "100"}};
  auto out = f.apply(Json::array({
      change("media", 300, "create", created),
      change("media", 301, "create", {{"relative_path", "../escape.jpg"}, {"file_name", "escape.jpg"}}),
      change("media", 302, "create", {{"relative_path", "D:/Photos/x.jpg"}, {"file_name", "x.jpg"}}),
      change("media", 303, "create", {{"file_name", "nopath.jpg"}}),
      change("media", 304, "update", {{"relative_path", "other.jpg"}}),  // an unpaired update does nothing
      change("tag", 400, "create", {{"name", "Red"}}),
      change("album", 500, "create", {{"name", "Trip"}}),
      change("media_tag", 300, "create", {{"tag_id", 400}}),
      change("album_media", 500, "create", {{"media_id", 300}}),
  }));
  EXPECT_EQ(out.applied, 9);
  // The create from the feed reads its favourite and its edit object as the update does.
  EXPECT_EQ(f.rows("SELECT file_path, is_favorite, edits_json, width, iso FROM media"),
            Json::array({Json::array({f.shared("Trips/IMG_1.jpg"), 1, Json::parse(kEdits).dump(), 640, nullptr})}));
  EXPECT_EQ(f.rows("SELECT path, display_name FROM sources"),
            Json::array({Json::array({*f.config.shared_root, "Shared"})}));
  EXPECT_THAT(log.text(), HasSubstr(R"(media create 301 has an unsafe relative path "../escape.jpg")"));
  EXPECT_THAT(log.text(), HasSubstr(R"(media create 302 has an unsafe relative path "D:/Photos/x.jpg")"));
  EXPECT_THAT(log.text(), HasSubstr("media create 303 has no relative_path, skipping"));
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM media_tags"), Json::parse("[[1]]"));
  EXPECT_EQ(f.rows("SELECT sort_order FROM album_media"), Json::parse("[[0]]"));

  // Updates of the paired row: flags, edits (a refused record is left out), date, thumbnail.
  out = f.apply(Json::array({
                    change("media", 300, "update",
                           {{"is_favorite", "1"}, {"is_deleted", 1}, {"edits_json", R"({"version":1})"},
                            {"date_taken", "2020-01-02 03:04:05"}, {"thumbnail_regenerated", true}}),
                }),
                out.position);
  EXPECT_EQ(f.rows("SELECT is_favorite, is_deleted, deleted_at IS NOT NULL, edits_json, date_taken FROM media"),
            Json::array({Json::array({0, 1, 1, Json::parse(kEdits).dump(), "2020-01-02 03:04:05"})}));
  EXPECT_THAT(log.text(), HasSubstr("ignoring invalid edits of media 300"));
  // The thumbnail is made again in the background, of that one file (not on disk here).
  ASSERT_TRUE(test::wait_until([&] {
    for (const Json& update : f.events->payloads("sync-update")) {
      if (update.contains("thumbnails_regenerated")) return true;
    }
    return false;
  }));
  EXPECT_THAT(log.text(), HasSubstr("Batching 1 thumbnail regeneration(s)"));
  EXPECT_THAT(log.text(), HasSubstr("Failed to regenerate thumbnail for media 1: Source file does not exist: " +
                                    f.shared("Trips/IMG_1.jpg")));

  out = f.apply(Json::array({
                    change("media", 300, "update", {{"is_deleted", nullptr}, {"edits_json", nullptr}}),
                    change("media_tag", 300, "delete", {{"tag_id", 400}}),
                    change("album_media", 500, "delete", {{"media_id", 300}}),
                    change("media_tag", 300, "update", {{"tag_id", 400}}),  // unknown pair: warned, applied
                    change("widget", 1, "create", {{"name", "x"}}),
                    change("media", 300, "remove"),
                }),
                out.position);
  EXPECT_EQ(out.applied, 6);
  EXPECT_EQ(f.rows("SELECT is_deleted, edits_json FROM media"), Json::parse("[[0,null]]"));
  EXPECT_EQ(f.rows("SELECT (SELECT COUNT(*) FROM media_tags) + (SELECT COUNT(*) FROM album_media)"),
            Json::parse("[[0]]"));
  EXPECT_THAT(log.text(), HasSubstr("Sync: unknown change type: media_tag/update"));
  EXPECT_THAT(log.text(), HasSubstr("Sync: unknown change type: widget/create"));
  EXPECT_THAT(log.text(), HasSubstr("Sync: unknown change type: media/remove"));

  f.apply(Json::array({change("media", 300, "delete"), change("media", 999, "delete")}), out.position);
  EXPECT_EQ(f.rows("SELECT is_deleted FROM media"), Json::parse("[[1]]"));
}

TEST(SyncApplyChanges, ANameThatIsAPathIsStoredAsTheFilesOwnName) {
  ApplyFixture f;
  f.apply(Json::array({change("media", 305, "create", {{"relative_path", "Trips/IMG_9.jpg"}, {"file_name", "../../x.jpg"}}),
                       change("media", 306, "create", {{"relative_path", "IMG_10.jpg"}, {"file_name", "/etc/x.jpg"}})}));
  EXPECT_EQ(f.rows("SELECT file_name FROM media ORDER BY id"), Json::parse(R"([["IMG_9.jpg"],["IMG_10.jpg"]])"));
}

TEST(SyncApplyChanges, StringsModeReadsChangedFieldsFromTheirText) {
  ApplyFixture f;
  f.server.control("config", {{"strings", true}});
  f.apply(Json::array({change("media", 300, "create",
                              {{"relative_path", "a.jpg"}, {"file_name", "a.jpg"}, {"is_favorite", 1},
                               {"edits_json", kEdits}})}));
  EXPECT_EQ(f.rows("SELECT file_path, is_favorite, edits_json FROM media"),
            Json::array({Json::array({f.shared("a.jpg"), 1, kEdits})}));
}

TEST(SyncApplyChanges, OwnChangesArePassedOverAndOnlyAFailureThatMayPassHoldsThePosition) {
  test::LogCapture log;
  ApplyFixture f;
  f.conn->execute_batch("INSERT INTO tags (name) VALUES ('Blue'), ('Green');");
  db::set_remote_id(*f.conn, RecordKind::tag, 1, 100);
  db::set_remote_id(*f.conn, RecordKind::tag, 2, 101);
  f.conn->execute_batch("INSERT INTO media (id, file_path, file_name, file_size, media_type) "
                        "VALUES (1, '/a.jpg', 'a.jpg', 1, 'photo'), (2, '/b.jpg', 'b.jpg', 1, 'photo');"
                        "INSERT INTO media_tags (media_id, tag_id) VALUES (1, 2), (2, 2), (2, 1);");
  db::set_remote_id(*f.conn, RecordKind::media, 1, 300);
  // This PC's own rename (an own create that this PC did not pair is taken as a create whose reply
  // was lost, and applied).
  Json own = change("tag", 100, "update", {{"name", "Mine"}});
  own["device_id"] = 9;
  auto out = f.apply(Json::array({
      own,
      change("tag", 102, "create", {{"name", "Red"}}),
      change("tag", 101, "update", {{"name", "blue"}}),  // the name "Blue" has here: merged into it
      change("media_tag", 300, "delete", {{"tag_id", 101}}),  // through the merged tag's server id
  }));
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.applied, 3);
  EXPECT_EQ(out.position, 4);
  EXPECT_EQ(f.rows("SELECT name FROM tags ORDER BY id"), Json::parse(R"([["Blue"],["Red"]])"));
  EXPECT_EQ(f.rows("SELECT media_id, tag_id FROM media_tags ORDER BY 1"), Json::parse("[[2,1]]"));
  EXPECT_EQ(db::get_local_id(*f.conn, RecordKind::tag, 100), 1);
  EXPECT_EQ(db::get_local_id(*f.conn, RecordKind::tag, 101), 1);

  // A change the catalogue refuses (here a trigger's constraint) would be refused on every retry:
  // passed over. A busy catalogue may take it later: the position stays before it.
  f.conn->execute_batch(
      "CREATE TRIGGER refuse_red BEFORE UPDATE OF color ON tags BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "PRAGMA busy_timeout = 0");
  out = f.apply(Json::array({change("tag", 102, "update", {{"color", "#f00"}})}), out.position);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.position, 5);
  EXPECT_THAT(log.text(), HasSubstr("Sync: change 5 passed over: refused"));
  {
    auto other = f.state.db->lock_write();
    other->execute_batch("BEGIN IMMEDIATE");
    out = f.apply(Json::array({change("tag", 103, "create", {{"name", "Later"}})}), out.position);
    other->execute_batch("ROLLBACK");
  }
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.position, 5);
  EXPECT_THAT(log.text(), HasSubstr("Sync: failed to apply change 6: DB error: "));
  out = f.poll(out.position);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.position, 6);
  EXPECT_EQ(f.rows("SELECT name FROM tags ORDER BY id"), Json::parse(R"([["Blue"],["Red"],["Later"]])"));
}

TEST(SyncApplyChanges, HugeTextsFromTheServerReachTheLogCutShort) {
  ApplyFixture f;
  test::LogCapture log;
  const std::string huge(1'000'000, 'x');
  f.apply(Json::array({
      change(huge.c_str(), 1, "create", {{"name", "a"}}),
      change("media", 2, "create", {{"relative_path", "../" + huge}, {"file_name", huge}}),
  }));
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("unknown change type"));
  EXPECT_THAT(text, HasSubstr("unsafe relative path"));
  EXPECT_LT(text.size(), 20'000u);
}

// An item purged here while another PC restored it: the restore comes after this PC's delete in the
// feed, so the server holds the item live, and so must this PC. The file stayed on disk.
TEST(SyncApplyChanges, ARestoreFromTheFeedBringsBackAnItemPurgedHere) {
  ApplyFixture f;
  auto out = f.apply(Json::array({change("media", 300, "create",
                                         {{"relative_path", "a.jpg"}, {"file_name", "a.jpg"}, {"file_size", 5}})}));
  db::purge_media(*f.conn, {1});
  ASSERT_EQ(f.rows("SELECT is_deleted, is_purged FROM media"), Json::parse("[[1,1]]"));
  f.apply(Json::array({change("media", 300, "update", {{"is_deleted", false}})}), out.position);
  EXPECT_EQ(f.rows("SELECT is_deleted, is_purged, deleted_at FROM media"), Json::parse("[[0,0,null]]"));
}

// An album's update from another PC carries its description as that PC's command wrote it: none
// clears it here, as on the server (a tag's null colour is one not given, and stays).
TEST(SyncApplyChanges, AnAlbumUpdateWithoutADescriptionClearsIt) {
  ApplyFixture f;
  f.conn->execute_batch("INSERT INTO albums (name, description) VALUES ('Trip', 'mine'), ('Party', 'ours');"
                        "INSERT INTO tags (name, color) VALUES ('Blue', '#00f');");
  db::set_remote_id(*f.conn, RecordKind::album, 1, 200);
  db::set_remote_id(*f.conn, RecordKind::album, 2, 201);
  db::set_remote_id(*f.conn, RecordKind::tag, 1, 100);
  f.apply(Json::array({
      change("album", 200, "update", {{"name", "Trips"}, {"description", nullptr}}),
      change("album", 201, "update", {{"name", "Party"}}),  // no description given: kept
      change("tag", 100, "update", {{"name", "Navy"}, {"color", nullptr}}),
  }));
  EXPECT_EQ(f.rows("SELECT name, description FROM albums ORDER BY id"),
            Json::parse(R"([["Trips",null],["Party","ours"]])"));
  EXPECT_EQ(f.rows("SELECT name, color FROM tags"), Json::parse(R"([["Navy","#00f"]])"));
}
