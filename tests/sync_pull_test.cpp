// The initial pull against the stand-in server: paging (forced pages included), the shared-root
// source, server input that would leave the root, and the catalogue a pull leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "db/settings.h"
#include "db/sync_pull.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "support/media_rows.h"
#include "support/sync_fixture.h"
#include "sync/protocol.h"
#include "sync/apply_changes.h"
#include "sync/pull.h"
#include "sync/remote_input.h"

using namespace velvio;
using namespace velvio::sync;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SyncSharedRootJoin, JoinsOnlyPathsThatStayUnderTheRoot) {
  struct Case {
    const char* root;
    std::string_view relative;
    std::optional<std::string> joined;
  };
  const Case cases[] = {
      {"/srv/Shared", "Trips/Beach/IMG_1.jpg", "/srv/Shared/Trips/Beach/IMG_1.jpg"},
      {"/srv/Shared/", "Trips\\Beach\\IMG_1.jpg", "/srv/Shared/Trips/Beach/IMG_1.jpg"},  // separators unified
      {"\\srv\\Shared", "a.jpg", "/srv/Shared/a.jpg"},
      {"/srv/Shared", "/a.jpg", "/srv/Shared//a.jpg"},  // a leading "/" never replaces the root
      {"/srv/Shared", "..a/b..c/x..jpg", "/srv/Shared/..a/b..c/x..jpg"},  // dots inside a name are fine
      {"/srv/Shared", "../outside.jpg", std::nullopt},
      {"/srv/Shared", "a/../../outside.jpg", std::nullopt},
      {"/srv/Shared", "a\\..\\..\\outside.jpg", std::nullopt},
      {"/srv/Shared", "a/./b.jpg", std::nullopt},
      {"/srv/Shared", "a/..", std::nullopt},
      {"/srv/Shared", "C:/Windows/a.jpg", std::nullopt},  // a drive prefix
      {"/srv/Shared", "C:a.jpg", std::nullopt},
      {"/srv/Shared", "a:b.jpg", std::nullopt},
      {"/srv/Shared", std::string_view("a\0b.jpg", 7), std::nullopt},
      {"/srv/Shared", "a\nb.jpg", std::nullopt},
      {"/srv/Shared", "a\x7f.jpg", std::nullopt},
      {"/srv/Shared", "", std::nullopt},  // the root itself is not a file under it
      {"/srv/Shared", "/", std::nullopt},
      {"relative/root", "a.jpg", std::nullopt},
      {"", "a.jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_under_shared_root(c.root, c.relative), c.joined) << c.root << " + " << c.relative;
  }
}

TEST(SyncRemoteEdits, KeepsOnlyRecordsTheStrictReaderAccepts) {
  test::LogCapture log;
  const Json record = Json::parse(
      R"({"version":1,"rotate":90,"flip_h":false,"flip_v":false,"crop":null,"brightness":0,"contrast":0,)"
      R"("saturation":0,"sharpen":0})");
  EXPECT_EQ(checked_edits_text(record, "x"), record.dump());
  EXPECT_EQ(checked_edits_text(Json(record.dump(2)), "x"), record.dump(2));  // a text is kept as it stands
  EXPECT_EQ(checked_edits_text(Json{{"version", 1}}, "x"), std::nullopt);
  EXPECT_EQ(checked_edits_text(Json("not json"), "x"), std::nullopt);
  EXPECT_EQ(checked_edits_text(Json(42), "media 7"), std::nullopt);
  EXPECT_THAT(log.text(), HasSubstr("ignoring invalid edits of media 7"));
}

namespace {

const char* kTurnedEdits =
    R"({"version":1,"rotate":180,"flip_h":true,"flip_v":false,"crop":null,"brightness":5,"contrast":0,)"
    R"("saturation":0,"sharpen":0})";

MediaUploadItem upload(const std::string& path, bool favorite = false) {
  MediaUploadItem item;
  item.relative_path = path;
  item.file_name = path.substr(path.rfind('/') + 1);
  item.file_size = 1000;
  item.media_type = path.ends_with(".mp4") ? "video" : "photo";
  item.width = 640;
  item.date_taken = "2024-05-01 10:00:00";
  item.is_favorite = favorite;
  return item;
}

struct PullFixture : test::SyncServerFixture {
  int64_t pull() { return pull_full_state(*events, client, config, running, *state.sync_state->pulls, *state.db); }
  bool pulling() const { return initial_pull_in_progress(*state.sync_state); }

  Json rows(const std::string& sql) { return test::query_rows(*state.db->lock_read(), sql); }
  std::string shared(const std::string& relative) { return (dir / "Shared").string() + "/" + relative; }
  // A tag or album another PC makes, or deletes, on the server.
  int64_t create_named(bool tag, const std::string& name) {
    return tag ? create_remote_tag(seeder, name, std::nullopt) : create_remote_album(seeder, name, std::nullopt);
  }
  void delete_named(bool tag, int64_t id) { tag ? delete_remote_tag(seeder, id) : delete_remote_album(seeder, id); }
};

}  // namespace

TEST(SyncPull, StoredNamesAreOneComponentOfTheirPaths) {
  // A server's file name that is a path is not stored as it came: the file's own name is.
  PullFixture f;
  auto hostile = upload("Trips/a.jpg");
  hostile.file_name = "chosen/../../ESCAPED_EXPORT.jpg";
  auto absolute = upload("b.jpg");
  absolute.file_name = "/etc/b.jpg";
  auto plain = upload("c.jpg");
  f.seed({hostile, absolute, plain, upload("d.jpg")});
  // The server sends the names as the pushing PC gave them.
  EXPECT_EQ(f.pull(), 4);
  EXPECT_EQ(f.rows("SELECT file_name FROM media ORDER BY file_path"),
            Json::parse(R"([["a.jpg"],["b.jpg"],["c.jpg"],["d.jpg"]])"));
}

TEST(SyncPull, EmptyCatalogueGetsExactlyTheServersLiveMediaWithTagsAndAlbums) {
  PullFixture f;
  f.server.control("config", {{"page_size", 2}});
  auto ids = f.seed({upload("Trips/Beach/IMG_1.jpg", true), upload("Trips/IMG_2.jpg"), upload("clip.mp4"),
                     upload("gone.jpg"), upload("IMG_5.jpg")});
  delete_remote_media(f.seeder, ids[3]);
  save_remote_edits(f.seeder, ids[4], Json::parse(kTurnedEdits));
  const int64_t red = create_remote_tag(f.seeder, "Red", "#ff0000");
  const int64_t blue = create_remote_tag(f.seeder, "Blue", std::nullopt);
  delete_remote_tag(f.seeder, blue);
  const int64_t trip = create_remote_album(f.seeder, "Trip", "summer");
  add_remote_media_tag(f.seeder, ids[0], red);
  add_remote_media_tag(f.seeder, ids[2], red);
  add_remote_album_media(f.seeder, trip, ids[1]);
  add_remote_album_media(f.seeder, trip, ids[0]);

  EXPECT_EQ(f.pull(), 5);

  // Five rows under the shared root, one of them in the trash, each paired with its server record.
  EXPECT_EQ(f.rows("SELECT file_path, is_favorite, is_deleted, media_type, metadata_extracted, thumbnail_generated "
                   "FROM media WHERE is_deleted = FALSE ORDER BY file_path"),
            Json::parse(R"([[")" + f.shared("IMG_5.jpg") + R"(",0,0,"photo",1,0],[")" + f.shared("Trips/Beach/IMG_1.jpg") +
                        R"(",1,0,"photo",1,0],[")" + f.shared("Trips/IMG_2.jpg") + R"(",0,0,"photo",1,0],[")" +
                        f.shared("clip.mp4") + R"(",0,0,"video",1,0]])"));
  EXPECT_EQ(f.rows("SELECT file_path, deleted_at FROM media WHERE is_deleted = TRUE"),
            Json::parse(R"([[")" + f.shared("gone.jpg") + R"(",null]])"));
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM sync_id_map m JOIN media ON media.id = m.local_id WHERE m.entity_type = "
                   "'media'"),
            Json::parse("[[5]]"));
  // Stored as the compact text of the record (key order as the server kept it).
  EXPECT_EQ(nlohmann::json::parse(f.rows("SELECT edits_json FROM media WHERE file_name = 'IMG_5.jpg'")[0][0]
                                      .get<std::string>()),
            nlohmann::json::parse(kTurnedEdits));
  // Only the live tag; its assignments and the album's members follow the server ids.
  EXPECT_EQ(f.rows("SELECT name, color FROM tags"), Json::parse(R"([["Red","#ff0000"]])"));
  EXPECT_EQ(f.rows("SELECT m.file_name FROM media_tags mt JOIN media m ON m.id = mt.media_id ORDER BY 1"),
            Json::parse(R"([["IMG_1.jpg"],["clip.mp4"]])"));
  EXPECT_EQ(f.rows("SELECT a.name, a.description, m.file_name, am.sort_order FROM album_media am JOIN albums a ON "
                   "a.id = am.album_id JOIN media m ON m.id = am.media_id ORDER BY am.sort_order"),
            Json::parse(R"([["Trip","summer","IMG_2.jpg",0],["Trip","summer","IMG_1.jpg",1]])"));
  // Every row belongs to the one shared-root source, named after the root's folder.
  EXPECT_EQ(f.rows("SELECT s.path, s.display_name, s.source_type, COUNT(m.id) FROM sources s JOIN media m ON "
                   "m.source_id = s.id GROUP BY s.id"),
            Json::array({Json::array({*f.config.shared_root, "Shared", "local", 5})}));

  // Three pages of two, with progress after each and the completion last.
  int pages = 0;
  for (const auto& entry : f.server.log()) pages += entry["route"] == "/sync/full-state";
  EXPECT_EQ(pages, 3);
  auto progress = f.events->payloads("sync-progress");
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[0]["message"], "Downloading library from cloud...");
  EXPECT_EQ(progress[1]["message"], "Downloaded 2 / 5 items");
  EXPECT_EQ(progress[3]["current"], 5);
  EXPECT_EQ(progress[4]["phase"], "initial_pull_complete");
  EXPECT_EQ(f.events->payloads("sync-update"), std::vector<Json>{Json::parse(
                                                   R"({"initial_pull_complete":true,"items_pulled":5})")});
  auto conn = f.state.db->lock_read();
  EXPECT_EQ(db::get_setting(*conn, "sync_initial_push_done"), "true");
  EXPECT_EQ(db::get_setting(*conn, "sync_last_change_id"),
            std::to_string(f.server.state()["changes"].size()));
  EXPECT_FALSE(f.pulling());
}

TEST(SyncPull, TwoServerTagsOrAlbumsOfOneNameBecomeOneLocalRowWithTheMembersOfBoth) {
  PullFixture f;
  auto ids = f.seed({upload("a.jpg"), upload("b.jpg")});
  // Made on two PCs before either saw the other's: tags compare without letter case, albums exactly.
  const int64_t pets = create_remote_tag(f.seeder, "Pets", std::nullopt);
  const int64_t pets_too = create_remote_tag(f.seeder, "PETS", std::nullopt);
  const int64_t trip = create_remote_album(f.seeder, "Trip", std::nullopt);
  const int64_t trip_too = create_remote_album(f.seeder, "Trip", std::nullopt);
  const int64_t trip_upper = create_remote_album(f.seeder, "TRIP", std::nullopt);
  add_remote_media_tag(f.seeder, ids[0], pets);
  add_remote_media_tag(f.seeder, ids[1], pets_too);
  add_remote_album_media(f.seeder, trip, ids[0]);
  add_remote_album_media(f.seeder, trip_too, ids[1]);
  add_remote_album_media(f.seeder, trip_upper, ids[1]);
  f.pull();
  EXPECT_EQ(f.rows("SELECT t.name, COUNT(*) FROM tags t JOIN media_tags mt ON mt.tag_id = t.id GROUP BY t.id"),
            Json::parse(R"([["Pets",2]])"));
  EXPECT_EQ(f.rows("SELECT a.name, COUNT(*) FROM albums a JOIN album_media am ON am.album_id = a.id GROUP BY a.id "
                   "ORDER BY a.name"),
            Json::parse(R"([["TRIP",1],["Trip",2]])"));
  auto conn = f.state.db->lock_read();
  EXPECT_EQ(db::get_local_id(*conn, RecordKind::tag, pets), db::get_local_id(*conn, RecordKind::tag, pets_too));
  EXPECT_EQ(db::get_local_id(*conn, RecordKind::album, trip), db::get_local_id(*conn, RecordKind::album, trip_too));
}

// A row paired here with a server tag or album that was deleted there since (this PC's feed position
// is behind the pull's state), under whose name another one was made after: the pull pairs the row
// with the live one and no longer with the deleted one, so the delete, when the feed brings it, is
// not taken for a delete of the row and of the live one with it.
TEST(SyncPull, ARowPairedWithOneDeletedSinceKeepsOnlyTheLiveOneOfItsName) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    PullFixture f;
    f.seed({upload("a.jpg")});
    const RecordKind kind = tag ? RecordKind::tag : RecordKind::album;
    const int64_t gone = f.create_named(tag, "Pets");
    const int64_t local = f.ok(tag ? "create_tag" : "create_album",
                               tag ? Json{{"tag", {{"name", "Pets"}}}} : Json{{"name", "Pets"}});
    db::set_remote_id(*f.state.db->lock_write(), kind, local, gone);
    f.delete_named(tag, gone);
    const int64_t live = f.create_named(tag, "Pets");
    f.pull();
    EXPECT_THAT(db::get_remote_ids(*f.state.db->lock_read(), kind, local), ElementsAre(live));
  }
}

// A PC whose feed position is behind the pull's state meets the create of a server tag or album that
// the pull found deleted, of the name of a live one it pulled: the create is of something gone, not
// of a twin of that row (whose merge would then keep the deleted one), and its delete leaves the row.
TEST(SyncPull, TheFeedsCreateOfOneThePullFoundDeletedDoesNotJoinTheRowOfItsName) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    PullFixture f;
    f.seed({upload("a.jpg")});
    const RecordKind kind = tag ? RecordKind::tag : RecordKind::album;
    const int64_t gone = f.create_named(tag, "Pets");
    f.delete_named(tag, gone);
    const int64_t live = f.create_named(tag, "Pets");
    f.pull();
    auto conn = f.state.db->open_job_connection();
    test::poll_feed(f, f.config, f.client, *conn);
    const int64_t local = db::get_local_id(*conn, kind, live).value();
    EXPECT_THAT(db::get_remote_ids(*conn, kind, local), ElementsAre(live));
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sync_outbox"), 0);
  }
}

TEST(SyncPull, StringsModeAndASecondPullChangeNothing) {
  PullFixture f;
  f.server.control("config", {{"page_size", 2}, {"strings", true}});
  auto ids = f.seed({upload("a.jpg", true), upload("b.jpg"), upload("c.jpg")});
  save_remote_edits(f.seeder, ids[1], Json::parse(kTurnedEdits));
  const int64_t album = create_remote_album(f.seeder, "Trip", std::nullopt);
  add_remote_album_media(f.seeder, album, ids[2]);
  {
    // A local tag of the same name in another letter case and a local album of the same name are reused.
    auto conn = f.state.db->lock_write();
    conn->execute_batch("INSERT INTO tags (name) VALUES ('RED'); INSERT INTO albums (name) VALUES ('Trip');");
  }
  create_remote_tag(f.seeder, "red", std::nullopt);

  EXPECT_EQ(f.pull(), 3);
  EXPECT_EQ(f.pull(), 3);  // found by path, paired again, counted
  EXPECT_EQ(f.rows("SELECT file_name, is_favorite, edits_json IS NOT NULL FROM media ORDER BY id"),
            Json::parse(R"([["a.jpg",1,0],["b.jpg",0,1],["c.jpg",0,0]])"));
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM tags"), Json::parse("[[1]]"));
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM albums"), Json::parse("[[1]]"));
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM album_media"), Json::parse("[[1]]"));
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM sources"), Json::parse("[[1]]"));
}

TEST(SyncPull, RefusesRecordsOutsideTheRootAndEditsTheReaderRefuses) {
  test::LogCapture log;
  PullFixture f;
  MediaUploadItem odd_type = upload("odd.bin");
  odd_type.media_type = "other";
  auto ids = f.seed({upload("ok.jpg"), upload("../escape.jpg"), upload("C:/Windows/evil.jpg"),
                     upload("a/../../b.jpg"), upload("bad-edits.jpg"), odd_type});
  save_remote_edits(f.seeder, ids[4], Json{{"version", 1}, {"rotate", "ninety"}});

  // The three records outside the root and the one of a type the catalogue does not keep are
  // neither counted nor paired; they are remembered as refused.
  EXPECT_EQ(f.pull(), 2);
  EXPECT_EQ(f.rows("SELECT file_path, edits_json FROM media ORDER BY id"),
            Json::parse(R"([[")" + f.shared("ok.jpg") + R"(",null],[")" + f.shared("bad-edits.jpg") + R"(",null]])"));
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM sync_id_map"), Json::parse("[[2]]"));
  EXPECT_EQ(f.rows("SELECT remote_id FROM sync_refused_media ORDER BY 1"),
            Json::parse(fmt::format("[[{}],[{}],[{}],[{}]]", ids[1], ids[2], ids[3], ids[5])));
  EXPECT_THAT(log.text(), HasSubstr(R"(refusing media 2 with unsafe relative path "../escape.jpg")"));
  EXPECT_THAT(log.text(), HasSubstr(R"(unsafe relative path "C:/Windows/evil.jpg")"));
  EXPECT_THAT(log.text(), HasSubstr("ignoring invalid edits of bad-edits.jpg"));
  // Forced paging: the server counts five, four pages bring two; the first forced page that brings
  // nothing ends the paging and the pull finishes as after its last page.
  EXPECT_THAT(log.text(), HasSubstr("forced page brought no media"));
  EXPECT_EQ(f.events->payloads("sync-update").size(), 1u);
}

TEST(SyncPull, ALinkToAnItemDeletedHereIsLeftOutAndALinkThatCannotBeWrittenLeavesThePullUnfinished) {
  PullFixture f;
  f.seed({upload("a.jpg")});
  const int64_t red = create_remote_tag(f.seeder, "Red", std::nullopt);
  add_remote_media_tag(f.seeder, 1, red);
  {
    // The tag was paired, then deleted here: its pair is left behind.
    auto conn = f.state.db->lock_write();
    conn->execute_batch("INSERT INTO tags (id, name) VALUES (7, 'Red')");
    db::set_remote_id(*conn, RecordKind::tag, 7, red);
    conn->execute_batch("DELETE FROM tags WHERE id = 7");
  }
  EXPECT_EQ(f.pull(), 1);
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM media_tags"), Json::parse("[[0]]"));
  EXPECT_FALSE(pull_unfinished(*f.state.db->open_job_connection()));

  // A link that fails to be written fails the pull and leaves it unfinished; the next pull writes it.
  f.state.db->lock_write()->execute_batch(
      "DELETE FROM sync_id_map WHERE entity_type = 'tag';"
      "CREATE TRIGGER die BEFORE INSERT ON media_tags BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  EXPECT_THROW(f.pull(), SyncError);
  EXPECT_TRUE(pull_unfinished(*f.state.db->open_job_connection()));
  f.state.db->lock_write()->execute_batch("DROP TRIGGER die");
  EXPECT_EQ(f.pull(), 1);
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM media_tags"), Json::parse("[[1]]"));
  EXPECT_FALSE(pull_unfinished(*f.state.db->open_job_connection()));
}

TEST(SyncPull, EmptyServerWritesNothing) {
  PullFixture f;
  EXPECT_EQ(f.pull(), 0);
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM tags"), Json::parse("[[0]]"));
  auto conn = f.state.db->lock_read();
  EXPECT_EQ(db::get_setting(*conn, "sync_initial_push_done"), std::nullopt);
  EXPECT_TRUE(f.events->payloads("sync-update").empty());
  EXPECT_EQ(f.events->payloads("sync-progress").back()["message"], "No items to download from cloud");
}

TEST(SyncPull, AFailedPageEndsThePullAndKeepsTheCommittedPages) {
  PullFixture f;
  f.server.control("config", {{"page_size", 1}});
  f.seed({upload("a.jpg"), upload("b.jpg"), upload("c.jpg"), upload("d.jpg")});
  f.server.fault({{"route", "GET /sync/full-state"}, {"status", 500}, {"body", "boom"}, {"count", 1}});
  EXPECT_THROW(f.pull(), SyncError);  // page 1 fails with its own error text
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM media"), Json::parse("[[0]]"));

  // Page 3 fails: the start and pages 1 and 2 have sent their progress when it is fetched.
  f.events = std::make_shared<test::RecordingEventSink>();
  f.events->set_hook([&](const std::string&) {
    if (f.events->payloads("sync-progress").size() == 3) {
      f.server.fault({{"route", "GET /sync/full-state"}, {"status", 500}, {"body", "boom"}, {"count", 1}});
    }
  });
  try {
    f.pull();
    FAIL() << "the pull should fail on page 3";
  } catch (const SyncError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to pull page 3: "));
  }
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM media"), Json::parse("[[2]]"));
  auto conn = f.state.db->lock_read();
  EXPECT_EQ(db::get_setting(*conn, "sync_initial_push_done"), std::nullopt);
  EXPECT_FALSE(f.pulling());
}

TEST(SyncPull, StopsBeforeTheNextPageWhenSyncIsStopped) {
  PullFixture f;
  f.server.control("config", {{"page_size", 1}});
  f.seed({upload("a.jpg"), upload("b.jpg"), upload("c.jpg")});
  f.events->set_hook([&](const std::string&) {
    if (f.events->payloads("sync-progress").size() == 2) f.running = false;
  });
  try {
    f.pull();
    FAIL() << "the pull should stop";
  } catch (const SyncError& e) {
    EXPECT_STREQ(e.what(), "Sync stopped");
  }
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM media"), Json::parse("[[1]]"));
}

TEST(SyncPull, OverlappingPullsKeepTheFlagUntilTheLastEnds) {
  PullFixture f;
  f.seed({upload("a.jpg")});
  std::atomic<bool> inner_saw_flag{false}, outer_saw_flag_after_inner{false};
  f.events->set_hook([&](const std::string& name) {
    static thread_local bool nested = false;
    if (name != "sync-progress" || nested || f.events->payloads("sync-progress").size() != 1) return;
    nested = true;
    // A second pull runs and ends inside the first.
    test::RecordingEventSink quiet;
    pull_full_state(quiet, f.client, f.config, f.running, *f.state.sync_state->pulls, *f.state.db);
    inner_saw_flag = true;
    outer_saw_flag_after_inner = f.pulling();
    nested = false;
  });
  f.pull();
  EXPECT_TRUE(inner_saw_flag);
  EXPECT_TRUE(outer_saw_flag_after_inner);
  EXPECT_FALSE(f.pulling());
}

// A pull marks only the state it is counted in: the sync task of another application state does
// not wait for it.
TEST(SyncPull, APullMarksOnlyItsOwnState) {
  PullFixture f;
  f.seed({upload("a.jpg")});
  const SyncState other;
  std::atomic<bool> own_marked{false}, other_marked{false};
  f.events->set_hook([&](const std::string& name) {
    if (name != "sync-progress") return;
    if (f.pulling()) own_marked = true;
    if (initial_pull_in_progress(other)) other_marked = true;
  });
  f.pull();
  EXPECT_TRUE(own_marked);
  EXPECT_FALSE(other_marked);
}

TEST(SyncPull, PageCapFollowsTheServersCount) {
  EXPECT_EQ(max_pull_pages(0), 1);
  EXPECT_EQ(max_pull_pages(5), 6);
  EXPECT_EQ(max_pull_pages(int64_t{1} << 40), 1'000'000);
}

// A server that keeps saying more pages follow while it sends nothing new: the pull ends with an
// error at the first such page instead of asking for page after page, and counts no record twice.
TEST(SyncPull, APageThatSaysMoreFollowAndAddsNothingNewEndsThePullWithAnError) {
  struct Case {
    const char* what;
    bool repeat_record;  // the page holds page 1's record again; else no record at all
  };
  for (const Case c : {Case{"page 1's record again", true}, Case{"no record", false}}) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    PullFixture f;
    f.seed({upload("a.jpg")});
    f.repeat_first_page(20, !c.repeat_record);
    const size_t requests_before = f.server.log().size();
    try {
      f.pull();
      FAIL() << "the pull should fail on page 2";
    } catch (const SyncError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Failed to pull page 2: "));
    }
    EXPECT_EQ(f.server.log().size() - requests_before, 2u);
    EXPECT_THAT(log.text(), Not(HasSubstr("2/20")));
    EXPECT_TRUE(pull_unfinished(*f.state.db->open_job_connection()));
    EXPECT_FALSE(f.pulling());
  }
  // A page that says more follow, then an empty one that says it is the last: the pull ends as
  // after its last page.
  PullFixture f;
  f.seed({upload("a.jpg")});
  f.repeat_first_page(1, true, true);
  EXPECT_EQ(f.pull(), 1);
  EXPECT_FALSE(pull_unfinished(*f.state.db->open_job_connection()));
}
