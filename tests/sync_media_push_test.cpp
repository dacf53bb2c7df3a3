// The media push against the stand-in server: the relative path a row is sent under, the first
// full push that pairs what the server already holds and uploads the rest, and the incremental
// push of new rows, with the server refusing items, failing or answering without ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "support/media_rows.h"
#include "support/sync_fixture.h"
#include "sync/media_push.h"
#include "sync/outbox.h"
#include "sync/protocol.h"

using namespace velvio;
using namespace velvio::sync;
using ::testing::HasSubstr;

TEST(SyncRelativePath, UnderTheRootOrParentFolderAndName) {
  struct Case {
    const char* path;
    const char* name;
    std::optional<std::string> root;
    const char* expected;
  };
  const Case cases[] = {
      {"/d/shared/2020/a.jpg", "a.jpg", "/D/Shared", "2020/a.jpg"},  // letter case of the root ignored
      {"/D/Shared/2020/Trip/A.JPG", "A.JPG", "/d/shared/", "2020/Trip/A.JPG"},  // the path keeps its own case
      {"/E/Camera/b.jpg", "b.jpg", "/D/Shared", "Camera/b.jpg"},              // outside the root
      {"/D/Shared2/e.jpg", "e.jpg", "/D/Shared", "Shared2/e.jpg"},            // a sibling is not under the root
      {"\\D\\Shared\\x\\c.jpg", "c.jpg", "/D/Shared", "x/c.jpg"},             // "\" read as "/"
      {"\\\\?\\D:\\Shared\\c.jpg", "c.jpg", "D:\\Shared", "c.jpg"},          // long-path prefix removed
      {"/D/Shared//c.jpg", "c.jpg", "/D/Shared", "c.jpg"},                    // no leading "/" left
      {"/D/Shared/été/Ä.jpg", "Ä.jpg", "/d/SHARED", "été/Ä.jpg"},
      {"/home/u/Pictures/img.jpg", "img.jpg", std::nullopt, "Pictures/img.jpg"},
      {"/home/u/Pictures/img.jpg", "other name.jpg", std::nullopt, "Pictures/other name.jpg"},  // the name column
      {"/img.jpg", "img.jpg", std::nullopt, "img.jpg"},  // no named parent folder
      {"/img.jpg", "img.jpg", "/D/Shared", "img.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync_relative_path(c.path, c.name, c.root), c.expected) << c.path << " under " << c.root.value_or("-");
  }
}

namespace {

MediaUploadItem remote_item(const std::string& path, int64_t size, std::optional<std::string> hash = std::nullopt) {
  MediaUploadItem item;
  item.relative_path = path;
  item.file_name = path.substr(path.rfind('/') + 1);
  item.file_size = size;
  item.file_hash = std::move(hash);
  item.media_type = "photo";
  return item;
}

struct PushFixture : test::SyncServerFixture {
  PushFixture() { config.device_remote_id = server.register_device("uuid-this"); }

  // A media row under the shared root; its file name is the last part of `relative`.
  int64_t add(const std::string& relative, int64_t size = 100, std::optional<std::string> hash = std::nullopt,
              bool deleted = false) {
    auto conn = state.db->lock_write();
    int64_t id = test::add_media_row(*conn, {.path = (dir / "Shared").string() + "/" + relative, .size = size,
                                             .deleted = deleted});
    if (hash) conn->prepare("UPDATE media SET file_hash = ?1 WHERE id = ?2").bind_all(*hash, id).execute();
    return id;
  }
  void exec(const std::string& sql) { state.db->lock_write()->prepare(sql).execute(); }

  void push() { push_initial_state(*events, config, client, running, *state.db); }
  void push_new() { push_new_media(*events, client, config, *state.db->open_job_connection()); }

  std::optional<int64_t> server_id(int64_t local) { return db::get_remote_id(*state.db->lock_read(), RecordKind::media, local); }
  std::optional<std::string> setting(const std::string& key) { return db::get_setting(*state.db->lock_read(), key); }
  Json server_rows(const std::string& table) { return server.state()[table]; }

  // The local ids of every media batch request this device sent, in order.
  std::vector<std::vector<std::string>> batches() {
    std::vector<std::vector<std::string>> out;
    for (const Json& entry : server.log()) {
      if (entry["route"] != "/sync/media/batch" || entry["uuid"] != "uuid-this") continue;
      std::vector<std::string> paths;
      for (const Json& item : entry["body"]["items"]) paths.push_back(item["relative_path"]);
      out.push_back(paths);
    }
    return out;
  }
};

}  // namespace

TEST(SyncInitialPush, PairsWhatTheServerKnowsAndUploadsTheRestWithTagsAlbumsAndMemberships) {
  PushFixture f;
  f.server.control("config", {{"page_size", 2}});  // the snapshot spans several pages
  auto remote = f.seed({
      remote_item("Trips/IMG_1.JPG", 100),                     // path and size (letter case apart)
      remote_item("Elsewhere/moved.jpg", 200, "ABCDEF"),       // content hash
      remote_item("Other/IMG_3.jpg", 300),                     // name and size
      remote_item("Gone/IMG_4.jpg", 400, "feed"),              // deleted on the server: never paired
      remote_item("OnlyRemote/x.jpg", 500),                    // nothing local: stays as it is
      remote_item("Twins/dup.jpg", 600), remote_item("Twins2/dup.jpg", 600), remote_item("Twins3/dup.jpg", 600),
      remote_item("Binned/IMG_5.jpg", 450),                    // in the server's trash: paired by its path
  });
  delete_remote_media(f.seeder, remote[3]);
  delete_remote_media(f.seeder, remote[8]);
  const int64_t remote_red = create_remote_tag(f.seeder, "red", std::nullopt);
  const int64_t remote_holiday = create_remote_album(f.seeder, "Holiday", std::nullopt);
  create_remote_album(f.seeder, "FRESH ALBUM", std::nullopt);  // album names compare exactly: not paired

  const int64_t by_path = f.add("trips/img_1.jpg", 100);
  const int64_t by_hash = f.add("Local/renamed.jpg", 200, "abcdef");
  const int64_t by_name = f.add("Mine/IMG_3.jpg", 300);
  const int64_t not_deleted = f.add("Here/IMG_4.jpg", 400, "feed");
  const int64_t fresh = f.add("New/fresh.jpg", 700);
  const int64_t twin_low = f.add("A/dup.jpg", 600);
  const int64_t twin_high = f.add("B/dup.jpg", 600);
  const int64_t trashed = f.add("Trash/old.jpg", 800, std::nullopt, /*deleted=*/true);
  const int64_t binned = f.add("binned/IMG_5.jpg", 450);
  f.exec("INSERT INTO tags (id, name) VALUES (1, 'Red'), (2, 'Blue')");
  f.exec("INSERT INTO albums (id, name) VALUES (1, 'Holiday'), (2, 'Fresh album')");
  f.exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(by_path) + ", 2), (" +
         std::to_string(fresh) + ", 1), (" + std::to_string(trashed) + ", 2)");
  f.exec("INSERT INTO album_media (album_id, media_id, sort_order) VALUES (2, " + std::to_string(fresh) + ", 0), (1, " +
         std::to_string(by_hash) + ", 1)");
  // The feed position the snapshot is read at: what other PCs change during the push lies after it.
  const int64_t position_at_start = f.server.state()["changes"].back()["id"].get<int64_t>();

  f.push();

  EXPECT_EQ(f.server_id(by_path), remote[0]);
  EXPECT_EQ(f.server_id(by_hash), remote[1]);
  EXPECT_EQ(f.server_id(by_name), remote[2]);
  EXPECT_EQ(f.server_id(twin_low), remote[5]);  // the first record takes the lower id, the second the higher
  EXPECT_EQ(f.server_id(twin_high), remote[6]);
  EXPECT_EQ(f.server_id(trashed), std::nullopt);
  ASSERT_TRUE(f.server_id(not_deleted) && f.server_id(fresh));
  EXPECT_NE(f.server_id(not_deleted), remote[3]);
  // Uploading it would take the server's record out of the trash; it follows the trash instead.
  EXPECT_EQ(f.server_id(binned), remote[8]);
  EXPECT_EQ(f.state.db->lock_read()->query_text(fmt::format("SELECT is_deleted FROM media WHERE id = {}", binned)), "1");

  // Two uploads: the row the deleted record resembled and the new one; the third twin stays remote only.
  EXPECT_EQ(f.batches(), (std::vector<std::vector<std::string>>{{"Here/IMG_4.jpg", "New/fresh.jpg"}}));
  EXPECT_EQ(f.server_rows("media").size(), 11u);

  // "red" (tag names compare without letter case) and "Holiday" were paired by name, "Blue" and
  // "Fresh album" created.
  EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), RecordKind::tag, 1), remote_red);
  EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), RecordKind::album, 1), remote_holiday);
  EXPECT_EQ(f.server_rows("tags").size(), 2u);
  EXPECT_EQ(f.server_rows("albums").size(), 3u);
  const int64_t remote_blue = *db::get_remote_id(*f.state.db->lock_read(), RecordKind::tag, 2);
  const int64_t remote_fresh_album = *db::get_remote_id(*f.state.db->lock_read(), RecordKind::album, 2);

  // Memberships of synced media go up; the trashed row's tag does not.
  auto links = [&](const char* table, const char* a, const char* b) {
    std::set<std::pair<int64_t, int64_t>> out;
    for (const Json& row : f.server_rows(table)) out.emplace(row[a].get<int64_t>(), row[b].get<int64_t>());
    return out;
  };
  EXPECT_EQ(links("media_tags", "media_id", "tag_id"),
            (std::set<std::pair<int64_t, int64_t>>{{remote[0], remote_blue}, {*f.server_id(fresh), remote_red}}));
  EXPECT_EQ(links("album_media", "album_id", "media_id"),
            (std::set<std::pair<int64_t, int64_t>>{{remote_fresh_album, *f.server_id(fresh)},
                                                   {remote_holiday, remote[1]}}));

  EXPECT_EQ(f.setting("sync_initial_push_done"), "true");
  EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(position_at_start));
  EXPECT_GT(f.server.state()["changes"].back()["id"].get<int64_t>(), position_at_start);
  EXPECT_EQ(f.events->payloads("sync-update").back(),
            (Json{{"initial_sync_complete", true}, {"items_pushed", 2}, {"items_reconciled", 6}}));

  // A second run finds nothing unsynced and sends nothing.
  const size_t requests = f.server.log().size();
  f.push();
  EXPECT_EQ(f.server.log().size(), requests);
}

TEST(SyncInitialPush, ARefusedItemIsPassedOverAndTheOthersGoUp) {
  PushFixture f;
  test::LogCapture log;
  std::vector<int64_t> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(f.add("Batch/img" + std::to_string(i) + ".jpg"));
  f.server.fault({{"route", "POST /sync/media/batch"}, {"status", 400}, {"body", "Bad item"}, {"count", 1000},
                  {"match", "Batch/img7.jpg"}});

  f.push();

  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(f.server_id(rows[i]).has_value(), i != 7) << i;
  EXPECT_EQ(f.setting("sync_initial_push_done"), "true");
  EXPECT_THAT(log.text(), HasSubstr("server refused media " + std::to_string(rows[7]) +
                                    " (\"Batch/img7.jpg\"), passed over: Batch push failed: Bad item"));
  EXPECT_EQ(f.server_rows("media").size(), 29u);
  // The refused row was sent alone once in this run, not again with the following batch.
  int alone = 0;
  for (const auto& batch : f.batches()) alone += batch == std::vector<std::string>{"Batch/img7.jpg"};
  EXPECT_EQ(alone, 1);
}

TEST(SyncInitialPush, AnUnreachableServerEndsTheRunWithNothingCounted) {
  for (int status : {503, 429}) {
    PushFixture f;
    const int64_t row = f.add("a.jpg");
    f.server.fault({{"route", "POST /sync/media/batch"}, {"status", status}, {"body", "Busy"}, {"count", 1}});
    try {
      f.push();
      ADD_FAILURE() << "no error for " << status;
    } catch (const SyncError& e) {
      EXPECT_STREQ(e.what(), "Batch push failed: Batch push failed: Busy");
    }
    EXPECT_EQ(f.batches().size(), 1u) << status;  // not split: the server was not refusing the items
    EXPECT_EQ(f.server_id(row), std::nullopt);
    EXPECT_EQ(f.setting("sync_initial_push_done"), std::nullopt);
    f.push();  // the next cycle runs it again
    EXPECT_TRUE(f.server_id(row));
  }
}

TEST(SyncInitialPush, AnOutageWhileTheLinksGoUpIsFinishedByTheNextRunWithEveryLinkSentOnceMore) {
  PushFixture f;
  std::vector<int64_t> rows;
  for (int i = 0; i < 6; ++i) rows.push_back(f.add("L/" + std::to_string(i) + ".jpg"));
  f.exec("INSERT INTO tags (id, name) VALUES (1, 'Red'), (2, 'Blue')");
  f.exec("INSERT INTO albums (id, name) VALUES (1, 'Trip')");
  for (int64_t id : rows) {
    f.exec(fmt::format("INSERT INTO media_tags (media_id, tag_id) VALUES ({0}, 1), ({0}, 2)", id));
    f.exec(fmt::format("INSERT INTO album_media (album_id, media_id, sort_order) VALUES (1, {0}, {0})", id));
  }
  f.seed({remote_item("Other/x.jpg", 5)});
  const int64_t first_snapshot = f.server.state()["changes"].back()["id"].get<int64_t>();
  // The server goes away after five tag links and stays away for the rest of this run.
  f.server.fault({{"route", "POST /sync/media-tag"}, {"status", 503}, {"body", "Busy"}, {"count", 1000}, {"after", 5}});
  EXPECT_THROW(f.push(), SyncError);
  EXPECT_EQ(f.setting("sync_initial_push_done"), std::nullopt);  // not done while links are missing
  EXPECT_EQ(f.server_rows("media_tags").size(), 5u);
  // Meanwhile another PC changes something this PC has not seen yet.
  create_remote_tag(f.seeder, "Later", std::nullopt);

  f.server.control("clear_faults");
  const size_t before = f.server.log().size();
  f.push();
  EXPECT_EQ(f.setting("sync_initial_push_done"), "true");
  EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(first_snapshot));  // "Later" is still polled
  EXPECT_EQ(f.server_rows("media_tags").size(), 12u);
  EXPECT_EQ(f.server_rows("album_media").size(), 6u);
  std::map<std::string, int> sent;  // each link at most once in the second run
  const Json log = f.server.log();
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i]["route"] == "/sync/media-tag" || log[i]["route"] == "/sync/album-media") ++sent[log[i]["body"].dump()];
  }
  EXPECT_EQ(sent.size(), 18u);
  for (const auto& [body, times] : sent) EXPECT_EQ(times, 1) << body;
  EXPECT_EQ(f.batches().size(), 1u);  // the media went up once, in the first run

  // A link the server refuses is passed over and does not hold the push back.
  PushFixture g;
  const int64_t row = g.add("a.jpg");
  g.exec("INSERT INTO tags (id, name) VALUES (1, 'Red')");
  g.exec(fmt::format("INSERT INTO media_tags (media_id, tag_id) VALUES ({}, 1)", row));
  g.server.fault({{"route", "POST /sync/media-tag"}, {"status", 404}, {"body", "Not found"}, {"count", 1}});
  g.push();
  EXPECT_EQ(g.setting("sync_initial_push_done"), "true");

  // A tag that cannot go up for an outage ends the run too: its links could not follow it.
  PushFixture h;
  const int64_t item = h.add("b.jpg");
  h.exec("INSERT INTO tags (id, name) VALUES (1, 'Red')");
  h.exec(fmt::format("INSERT INTO media_tags (media_id, tag_id) VALUES ({}, 1)", item));
  h.server.fault({{"route", "POST /sync/tag"}, {"status", 503}, {"body", "Busy"}, {"count", 1}});
  EXPECT_THROW(h.push(), SyncError);
  EXPECT_EQ(h.setting("sync_initial_push_done"), std::nullopt);
  h.push();
  EXPECT_EQ(h.server_rows("media_tags").size(), 1u);
  EXPECT_EQ(h.setting("sync_initial_push_done"), "true");
}

TEST(SyncInitialPush, APCThatFollowsTheFeedKeepsItsPositionWhenThePushRunsAgain) {
  PushFixture f;
  const std::vector<int64_t> remote = f.seed({remote_item("a.jpg", 100)});
  const int64_t seen = f.server.state()["changes"].back()["id"].get<int64_t>();
  db::set_setting(*f.state.db->lock_write(), "sync_last_change_id", std::to_string(seen));
  // Another PC trashes the item this PC already knows; then a scan here adds a file, so the
  // initial push runs again.
  delete_remote_media(f.seeder, remote[0]);
  f.add("new.jpg");
  f.push();
  EXPECT_EQ(f.setting("sync_initial_push_done"), "true");
  // The trash lies after the stored position, so the poll still brings it.
  EXPECT_EQ(f.setting("sync_last_change_id"), std::to_string(seen));

  // A PC without a position takes the one its snapshot was read at.
  PushFixture fresh;
  fresh.seed({remote_item("a.jpg", 100)});
  fresh.add("b.jpg");
  const int64_t newest = fresh.server.state()["changes"].back()["id"].get<int64_t>();
  fresh.push();
  EXPECT_EQ(fresh.setting("sync_last_change_id"), std::to_string(newest));
}

TEST(SyncInitialPush, ARowPairedWithARecordAnotherPCUploadedTakesItsValuesButKeepsWhatThisPCQueued) {
  PushFixture f;
  // Another PC uploaded two files and organised them; the cloud client brought the files here too.
  auto a = remote_item("a.jpg", 100);
  a.is_favorite = true;
  a.date_taken = "2020-01-02 03:04:05";
  const std::vector<int64_t> remote = f.seed({a, remote_item("b.jpg", 100)});
  update_remote_media(f.seeder, remote[1], Json{{"date_taken", "2021-06-07 08:09:10"}});
  // This PC's scan found them before it learnt of the records; the user starred b here meanwhile.
  const int64_t local_a = f.add("a.jpg");
  const int64_t local_b = f.add("b.jpg");
  db::set_setting(*f.state.db->lock_write(), "sync_enabled", "true");
  f.ok("set_media_favorite", {{"mediaId", local_b}, {"isFavorite", true}});

  f.push();

  auto row = [&](int64_t id, const char* column) {
    return f.state.db->lock_read()->query_text(fmt::format("SELECT {} FROM media WHERE id = {}", column, id));
  };
  EXPECT_EQ(f.server_id(local_a), remote[0]);
  EXPECT_EQ(row(local_a, "is_favorite"), "1");
  EXPECT_EQ(row(local_a, "date_taken"), "2020-01-02 03:04:05");
  // b takes the other PC's date; its star, still queued here, stays and then reaches the server.
  EXPECT_EQ(f.server_id(local_b), remote[1]);
  EXPECT_EQ(row(local_b, "date_taken"), "2021-06-07 08:09:10");
  EXPECT_EQ(row(local_b, "is_favorite"), "1");
  process_outbox(*f.state.db->open_job_connection(), f.client);
  for (const Json& m : f.server_rows("media")) {
    if (m["id"] == remote[1]) { EXPECT_EQ(m["is_favorite"], 1); }
  }
}

// The push runs again on a PC that follows the feed (a scan added a file) before it polled another
// PC's removal of a tag and an album membership: sending its links again would undo the removals.
TEST(SyncInitialPush, ARunOnAPCThatFollowsTheFeedDoesNotSendAgainLinksRemovedSinceItsPosition) {
  PushFixture f;
  const std::vector<int64_t> remote = f.seed({remote_item("a.jpg", 100), remote_item("b.jpg", 100)});
  const int64_t tag = create_remote_tag(f.seeder, "Red", std::nullopt);
  const int64_t album = create_remote_album(f.seeder, "Trip", std::nullopt);
  for (int64_t m : remote) {
    add_remote_media_tag(f.seeder, m, tag);
    add_remote_album_media(f.seeder, album, m);
  }
  const int64_t seen = f.server.state()["changes"].back()["id"].get<int64_t>();
  const int64_t a = f.add("a.jpg"), b = f.add("b.jpg");
  f.exec("INSERT INTO tags (id, name) VALUES (1, 'Red')");
  f.exec("INSERT INTO albums (id, name) VALUES (1, 'Trip')");
  f.exec(fmt::format("INSERT INTO media_tags (media_id, tag_id) VALUES ({0}, 1), ({1}, 1)", a, b));
  f.exec(fmt::format("INSERT INTO album_media (album_id, media_id, sort_order) VALUES (1, {0}, 0), (1, {1}, 1)", a, b));
  {
    auto conn = f.state.db->lock_write();
    db::set_remote_id(*conn, RecordKind::media, a, remote[0]);
    db::set_remote_id(*conn, RecordKind::media, b, remote[1]);
    db::set_remote_id(*conn, RecordKind::tag, 1, tag);
    db::set_remote_id(*conn, RecordKind::album, 1, album);
    db::set_setting(*conn, "sync_last_change_id", std::to_string(seen));
  }
  remove_remote_media_tag(f.seeder, remote[0], tag);
  remove_remote_album_media(f.seeder, album, remote[0]);
  f.add("new.jpg");
  f.push();
  EXPECT_EQ(f.setting("sync_initial_push_done"), "true");
  auto pairs = [&](const char* table, const char* a_key, const char* b_key) {
    std::set<std::pair<int64_t, int64_t>> out;
    for (const Json& l : f.server_rows(table)) out.insert({l[a_key].get<int64_t>(), l[b_key].get<int64_t>()});
    return out;
  };
  EXPECT_EQ(pairs("media_tags", "media_id", "tag_id"), (std::set<std::pair<int64_t, int64_t>>{{remote[1], tag}}));
  EXPECT_EQ(pairs("album_media", "album_id", "media_id"), (std::set<std::pair<int64_t, int64_t>>{{album, remote[1]}}));
}

TEST(SyncInitialPush, ABatchWithoutIdsEndsTheMediaStepAndLeavesThePushToRunAgain) {
  PushFixture f;
  test::LogCapture log;
  for (int i = 0; i < 60; ++i) f.add("many/" + std::to_string(i) + ".jpg");
  f.server.fault({{"route", "POST /sync/media/batch"}, {"status", 200}, {"body", "{\"ok\":true}"}, {"count", 1000}});

  EXPECT_THROW(f.push(), SyncError);

  EXPECT_EQ(f.batches().size(), 1u);
  EXPECT_THAT(log.text(), HasSubstr("Initial sync: unexpected batch response: {\"ok\":true}"));
  EXPECT_NE(f.setting("sync_initial_push_done"), "true");
  EXPECT_TRUE(f.events->payloads("sync-update").empty());

  f.server.control("clear_faults");
  f.push();
  EXPECT_EQ(f.setting("sync_initial_push_done"), "true");
  EXPECT_EQ(db::count_unsynced_media(*f.state.db->lock_read()), 0);
}

TEST(SyncInitialPush, StoppingDuringTheDownloadEndsBeforeAnyUpload) {
  PushFixture f;
  f.add("a.jpg");
  f.running = false;
  EXPECT_THROW(
      {
        try {
          f.push();
        } catch (const SyncError& e) {
          EXPECT_STREQ(e.what(), "Sync stopped");
          throw;
        }
      },
      SyncError);
  EXPECT_TRUE(f.batches().empty());
}

// A server that keeps saying more pages follow while it sends nothing new: the download ends with
// an error at the first such page instead of asking for page after page, and nothing goes up.
TEST(SyncInitialPush, ADownloadEndsAtAPageThatBringsNothingNew) {
  PushFixture f;
  f.seed({remote_item("a.jpg", 100)});
  f.add("local.jpg");
  f.repeat_first_page(20);
  const size_t requests_before = f.server.log().size();
  try {
    f.push();
    FAIL() << "the push should fail on page 2";
  } catch (const SyncError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to download remote state page 2: "));
  }
  EXPECT_EQ(f.server.log().size() - requests_before, 2u);
  EXPECT_TRUE(f.batches().empty());
}

TEST(SyncIncrementalPush, SendsTheOldestTwentyFiveEachStepAndNeverMovesTheFeedPosition) {
  PushFixture f;
  f.exec("INSERT INTO settings (key, value) VALUES ('sync_last_change_id', '3')");
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    paths.push_back(fmt::format("inc/{:02}.jpg", i));
    f.add(paths.back());
  }
  f.push_new();
  f.push_new();
  f.push_new();
  f.push_new();  // nothing left: no request

  const auto batches = f.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], std::vector<std::string>(paths.begin(), paths.begin() + 25));
  EXPECT_EQ(batches[1], std::vector<std::string>(paths.begin() + 25, paths.begin() + 50));
  EXPECT_EQ(batches[2], std::vector<std::string>(paths.begin() + 50, paths.end()));
  EXPECT_EQ(f.setting("sync_last_change_id"), "3");
  EXPECT_EQ(f.events->payloads("sync-update"),
            (std::vector<Json>{{{"incremental_push", true}, {"items_pushed", 25}},
                               {{"incremental_push", true}, {"items_pushed", 25}},
                               {{"incremental_push", true}, {"items_pushed", 10}}}));
}

TEST(SyncIncrementalPush, AnItemAnsweredWithNullIsSentAgainAndTheOthersArePaired) {
  PushFixture f;
  test::LogCapture log;
  const int64_t first = f.add("n/1.jpg");
  const int64_t second = f.add("n/2.jpg");
  const int64_t third = f.add("n/3.jpg");
  f.exec("UPDATE media SET file_name = '' WHERE id = " + std::to_string(second));  // the server gives it no id
  f.exec("UPDATE media SET edits_json = 'not json' WHERE id = " + std::to_string(third));

  f.push_new();

  EXPECT_TRUE(f.server_id(first));
  EXPECT_EQ(f.server_id(second), std::nullopt);
  EXPECT_TRUE(f.server_id(third));
  EXPECT_THAT(log.text(), HasSubstr("Incremental push: pushed 3 items, mapped 2 IDs"));
  EXPECT_EQ(f.events->payloads("sync-update").back()["items_pushed"], 3);
  EXPECT_EQ(f.server.log().back()["body"]["items"][2]["edits_json"], nullptr);

  f.push_new();
  EXPECT_EQ(f.batches().back(), std::vector<std::string>{"n/2.jpg"});
}

TEST(SyncIncrementalPush, ARefusedItemDoesNotBlockTheRowsAfterIt) {
  PushFixture f;
  test::LogCapture log;
  std::vector<int64_t> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(f.add("r/" + std::to_string(i) + ".jpg"));
  f.server.fault({{"route", "POST /sync/media/batch"}, {"status", 400}, {"body", "No"}, {"count", 1000},
                  {"match", "r/0.jpg"}});

  f.push_new();
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(f.server_id(rows[i])) << i;
  EXPECT_EQ(f.server_id(rows[0]), std::nullopt);
  EXPECT_EQ(f.events->payloads("sync-update").back()["items_pushed"], 4);

  // Later rows still go up while the refused one stays first among the unsynced.
  const int64_t later = f.add("r/later.jpg");
  f.push_new();
  EXPECT_TRUE(f.server_id(later));
  EXPECT_EQ(f.server_id(rows[0]), std::nullopt);
}

TEST(SyncIncrementalPush, AnUnreachableServerEndsTheStepQuietly) {
  PushFixture f;
  test::LogCapture log;
  const int64_t row = f.add("u.jpg");
  f.server.fault({{"route", "POST /sync/media/batch"}, {"status", 500}, {"body", "Down"}, {"count", 1}});
  f.push_new();
  EXPECT_EQ(f.server_id(row), std::nullopt);
  EXPECT_TRUE(f.events->payloads("sync-update").empty());
  EXPECT_THAT(log.text(), HasSubstr("Incremental push: batch push failed: Batch push failed: Down"));
  f.push_new();
  EXPECT_TRUE(f.server_id(row));
}

// A change the server took whose pairing cannot be stored stays unpaired, and the log does not say
// it was stored.
TEST(SyncOutbox, APairingThatCannotBeStoredIsNotLoggedAsStored) {
  PushFixture f;
  db::set_setting(*f.state.db->lock_write(), "sync_enabled", "true");
  const int64_t album = f.ok("create_album", {{"name", "Trip"}}).get<int64_t>();
  f.exec("CREATE TRIGGER refuse_pairing BEFORE INSERT ON sync_id_map BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  test::LogCapture log;
  process_outbox(*f.state.db->open_job_connection(), f.client);
  EXPECT_EQ(f.server_rows("albums").size(), 1u);  // the change reached the server
  EXPECT_EQ(db::get_remote_id(*f.state.db->lock_read(), RecordKind::album, album), std::nullopt);
  EXPECT_EQ(log.text().find("Stored album ID mapping"), std::string::npos) << log.text();
}
