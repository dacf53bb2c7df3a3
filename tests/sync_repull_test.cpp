// The sync commands around the shared root and the reset of sync, driven as the page drives them,
// against the stand-in server: the force re-pull (wiped and refilled, or left whole when the wipe
// fails), the pull onto a new PC, stopping a pull with stop_sync, the three ways of choosing a
// shared root, the synced counts and the pin of the shared cache folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>

#include "db/database.h"
#include "db/settings.h"
#include "platform/cloud_pin.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/cache_paths.h"
#include "support/app_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/media_rows.h"
#include "support/sync_stand_in.h"
#include "sync/loop.h"
#include "sync/protocol.h"

using namespace velvio;
using namespace velvio::sync;
using test::write_file;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

MediaUploadItem sized_upload(const std::string& path, int64_t size = 1000) {
  MediaUploadItem item;
  item.relative_path = path;
  item.file_name = path.substr(path.rfind('/') + 1);
  item.file_size = size;
  item.media_type = "photo";
  return item;
}

struct SyncRootFixture : test::AppFixture {
  test::SyncStandIn server;
  SyncClient seeder = create_sync_client(server.url(), "uuid-other");
  std::filesystem::path root = dir / "Shared";

  SyncRootFixture() { std::filesystem::create_directories(root); }

  void configure(bool enabled = true) {
    auto conn = state.db->lock_write();
    db::set_setting(*conn, "sync_server_url", server.url());
    db::set_setting(*conn, "device_uuid", "uuid-this");
    db::set_setting(*conn, "sync_enabled", enabled ? "true" : "false");
  }
  void seed(const std::vector<MediaUploadItem>& items) { push_media_batch(seeder, items); }

  Json rows(const std::string& sql) { return test::query_rows(*state.db->lock_read(), sql); }
  int64_t count(const std::string& table) { return rows("SELECT COUNT(*) FROM " + table)[0][0]; }
  std::optional<std::string> setting(const std::string& key) { return db::get_setting(*state.db->lock_read(), key); }
  void write(const std::string& sql) { state.db->lock_write()->execute_batch(sql); }

  // Waits for the end of a pull job: "Sync complete!" or a sync error.
  std::string wait_for_pull_end() {
    bool ended = test::wait_until(
        [&] {
          for (const auto& p : events->payloads("sync-progress")) {
            if (p["phase"] == "post_pull_complete") return true;
          }
          return !events->payloads("sync-error").empty();
        },
        std::chrono::seconds(30));
    if (!ended) return "timed out";
    auto errors = events->payloads("sync-error");
    return errors.empty() ? "complete" : errors.front()["error"].get<std::string>();
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events->events()) {
      out.push_back(e.name == "sync-progress" ? e.payload["phase"].get<std::string>() : e.name);
    }
    return out;
  }
  int64_t server_roots() { return server.state()["device_roots"].size(); }

  // A library the re-pull must forget: two items, a tag, an album, a duplicate group, id pairs
  // and an unsent change.
  void local_library() {
    auto conn = state.db->lock_write();
    const int64_t a = test::add_media_row(*conn, {.path = "/old/a.jpg"});
    const int64_t b = test::add_media_row(*conn, {.path = "/old/b.jpg"});
    conn->execute_batch(fmt::format(
        "INSERT INTO tags (name) VALUES ('Local'); INSERT INTO media_tags (media_id, tag_id) VALUES ({0}, 1);"
        "INSERT INTO albums (name) VALUES ('Mine'); INSERT INTO album_media (album_id, media_id) VALUES (1, {1});"
        "INSERT INTO duplicate_groups (match_type) VALUES ('exact');"
        "INSERT INTO duplicate_members (group_id, media_id) VALUES (1, {0}), (1, {1});"
        "INSERT INTO sync_id_map (entity_type, local_id, remote_id) VALUES ('media', {0}, 900), ('tag', 1, 901);"
        "INSERT INTO sync_outbox (action_type, payload_json) VALUES ('media_favorite', '{{}}');"
        "INSERT INTO settings (key, value) VALUES ('sync_initial_push_done', 'true'), ('sync_last_change_id', '7');",
        a, b));
  }
  // A server library of two items, an album holding both and a tag on one, and a re-pull that
  // dies after the last page, while it writes the memberships: sync stays off.
  void cut_off_repull_before_memberships() {
    configure();
    write("INSERT INTO settings (key, value) VALUES ('sync_shared_root', '" + root.string() + "')");
    seed({sized_upload("a.jpg"), sized_upload("b.jpg")});
    const int64_t album = create_remote_album(seeder, "Trip", std::nullopt);
    const int64_t tag = create_remote_tag(seeder, "Red", std::nullopt);
    add_remote_album_media(seeder, album, 1);
    add_remote_album_media(seeder, album, 2);
    add_remote_media_tag(seeder, 2, tag);
    write("CREATE TRIGGER die BEFORE INSERT ON album_media BEGIN SELECT RAISE(ABORT, 'killed'); END");
    EXPECT_TRUE(ok("force_repull").is_null());
    EXPECT_THAT(wait_for_pull_end(), HasSubstr("Force re-pull failed: DB error: "));
    EXPECT_EQ(count("media"), 2);
    EXPECT_EQ(count("album_media"), 0);
    write("DROP TRIGGER die");
  }
  Json library_counts() {
    return rows(
        "SELECT (SELECT COUNT(*) FROM media), (SELECT COUNT(*) FROM tags), (SELECT COUNT(*) FROM media_tags),"
        " (SELECT COUNT(*) FROM albums), (SELECT COUNT(*) FROM album_media), (SELECT COUNT(*) FROM duplicate_groups),"
        " (SELECT COUNT(*) FROM duplicate_members), (SELECT COUNT(*) FROM sync_id_map),"
        " (SELECT COUNT(*) FROM sync_outbox)")[0];
  }
};

}  // namespace

TEST(ForceRepull, EmptiesTheLibraryRefillsItFromTheServerAndFindsMovedFiles) {
  SyncRootFixture f;
  f.configure();
  f.write("INSERT INTO settings (key, value) VALUES ('sync_shared_root', '" + f.root.string() + "')");
  f.local_library();
  // The server counts a record the pull refuses, so one page is forced after the last: it brings
  // nothing and the job goes on to its end.
  f.seed({sized_upload("Trips/IMG_1.jpg"), sized_upload("IMG_2.jpg", 2000), sized_upload("../escape.jpg")});
  const int64_t red = create_remote_tag(f.seeder, "Red", std::nullopt);
  add_remote_media_tag(f.seeder, 1, red);
  write_file(f.root / "Moved" / "IMG_1.jpg", 1000);  // the cloud client put it elsewhere
  write_file(f.root / "IMG_2.jpg", 2000);

  EXPECT_TRUE(f.ok("force_repull").is_null());
  EXPECT_EQ(f.setting("sync_enabled"), "false");
  EXPECT_EQ(f.wait_for_pull_end(), "complete");

  int pages = 0;
  for (const auto& entry : f.server.log()) pages += entry["route"] == "/sync/full-state";
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(f.rows("SELECT file_path FROM media ORDER BY file_name"),
            Json::array({Json::array({(f.root / "Moved" / "IMG_1.jpg").string()}),
                         Json::array({(f.root / "IMG_2.jpg").string()})}));
  EXPECT_EQ(f.rows("SELECT name FROM tags"), Json::parse(R"([["Red"]])"));
  EXPECT_EQ(f.count("albums") + f.count("duplicate_groups") + f.count("sync_outbox"), 0);
  EXPECT_EQ(f.rows("SELECT entity_type, COUNT(*) FROM sync_id_map GROUP BY 1 ORDER BY 1"),
            Json::parse(R"([["media",2],["tag",1]])"));
  EXPECT_EQ(f.setting("sync_initial_push_done"), "true");
  EXPECT_EQ(f.setting("sync_enabled"), "false");  // sync stays off until the user starts it
  EXPECT_EQ(f.events->payloads("reconcile-complete"),
            std::vector<Json>{Json::parse(R"({"fixed":1,"still_missing":0,"total":2})")});
  const auto phases = f.phases();
  const auto at = [&](const std::string& name) { return std::find(phases.begin(), phases.end(), name) - phases.begin(); };
  EXPECT_LT(at("initial_pull_complete"), at("reconciling"));
  EXPECT_LT(at("reconciling"), at("reconcile-complete"));
  EXPECT_EQ(phases.back(), "post_pull_complete");
}

TEST(ForceRepull, APullCutOffBeforeItsMembershipsIsFinishedByTheSyncLoopAfterARestart) {
  SyncRootFixture f;
  f.cut_off_repull_before_memberships();

  // After the restart the user starts sync again.
  f.write("UPDATE settings SET value = 'true' WHERE key = 'sync_enabled'");
  f.state.sync_state->running->store(true);
  SyncLoop loop{f.state, *f.state.jobs, SyncWaits{1ms, 1ms, 1ms}};
  loop.run_cycle();
  loop.run_cycle();
  EXPECT_EQ(f.count("media"), 2);
  EXPECT_EQ(f.count("album_media"), 2);
  EXPECT_EQ(f.count("media_tags"), 1);
  EXPECT_EQ(f.setting("sync_initial_push_done"), "true");
}

// The re-pull is cut off before the memberships and the program is closed with sync still off;
// the next start finishes it.
TEST(ForceRepull, APullCutOffIsFinishedAtTheNextStartWithSyncOff) {
  SyncRootFixture f;
  f.cut_off_repull_before_memberships();
  // The catalogue as the closed program left it, where the program keeps it.
  const test::TempDir home;
  std::filesystem::create_directories(home / "Velvio");
  const std::string catalogue = (home / "Velvio" / "velvio.db").string();
  f.write("VACUUM INTO '" + catalogue + "'");

  test::ChildProcess program(VELVIO_BINARY, {"--headless"},
                             {{"LOCALAPPDATA", home.path().string()}, {"VELVIO_LOG", std::nullopt},
                              {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
                             home / "out.txt", home / "err.txt");
  // Read on a plain connection: opening the catalogue as the program does writes to it (its side
  // tables), which would meet the program's own writes.
  const auto counts = [&] {
    auto conn = db::open_connection(catalogue);
    return test::query_rows(*conn,
                            "SELECT (SELECT COUNT(*) FROM album_media), (SELECT COUNT(*) FROM media_tags),"
                            " (SELECT value FROM settings WHERE key = 'sync_enabled')")[0];
  };
  EXPECT_TRUE(test::wait_until([&] { return counts() == Json::parse(R"([2, 1, "false"])"); }))
      << counts() << test::read_text(home / "err.txt");
  EXPECT_TRUE(program.running());
}

TEST(ForceRepull, AWipeThatFailsHalfWayLeavesEverythingAsItWas) {
  SyncRootFixture f;
  f.configure();
  f.write("INSERT INTO settings (key, value) VALUES ('sync_shared_root', '" + f.root.string() + "')");
  f.local_library();
  const Json before = f.library_counts();
  // The library tables are emptied by then; the failure comes with the sync bookkeeping.
  f.write("CREATE TEMP TRIGGER refuse BEFORE DELETE ON sync_outbox BEGIN SELECT RAISE(ABORT, 'disk gone'); END;");

  EXPECT_THAT(f.error("force_repull"), HasSubstr("DB error: "));
  EXPECT_EQ(f.library_counts(), before);
  EXPECT_EQ(f.setting("sync_initial_push_done"), "true");
  EXPECT_EQ(f.setting("sync_last_change_id"), "7");
  EXPECT_EQ(f.setting("sync_enabled"), "false");  // the stop stays in effect
  for (const auto& entry : f.server.log()) EXPECT_NE(entry["route"], "/sync/full-state");  // no job was started
}

TEST(ForceRepull, WithoutASharedRootNothingIsTouched) {
  SyncRootFixture f;
  f.configure();
  f.local_library();
  const Json before = f.library_counts();
  EXPECT_EQ(f.error("force_repull"), "No shared root configured");
  EXPECT_EQ(f.library_counts(), before);
  EXPECT_EQ(f.setting("sync_enabled"), "false");
}

// A re-pull refills the library from the server: without one that answers, it clears nothing,
// starts no pull and says why.
TEST(ForceRepull, WithoutAServerThatAnswersNothingIsCleared) {
  struct Case {
    std::string name;
    std::function<void(SyncRootFixture&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no server configured", [](SyncRootFixture&) {},
       "Sync is not configured: no sync server to pull the library from; nothing was cleared."},
      {"the server fails its counts",
       [](SyncRootFixture& f) {
         f.configure();
         f.server.fault({{"route", "GET /sync/count"}, {"status", 503}, {"body", "down"}, {"count", 1}});
       },
       "The sync server cannot give the library (Sync counts failed: down); nothing was cleared."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRootFixture f;
    f.write("INSERT INTO settings (key, value) VALUES ('sync_shared_root', '" + f.root.string() + "')");
    f.seed({sized_upload("a.jpg")});  // what a pull would bring, were one started
    f.local_library();
    c.arrange(f);
    const Json before = f.library_counts();
    const auto enabled = f.setting("sync_enabled");

    EXPECT_EQ(f.error("force_repull"), c.error);
    EXPECT_EQ(f.setting("sync_enabled"), enabled);  // sync was not even stopped
    f.state.jobs->stop_all();  // any job started has ended
    EXPECT_EQ(f.library_counts(), before);
    EXPECT_EQ(f.setting("sync_initial_push_done"), "true");
    EXPECT_EQ(f.setting("sync_last_change_id"), "7");
    for (const auto& entry : f.server.log()) EXPECT_NE(entry["route"], "/sync/full-state");
    EXPECT_TRUE(f.events->events().empty());
  }
}

TEST(ResetSyncState, ForgetsPairsAndQueuedChangesAndKeepsTheLibrary) {
  SyncRootFixture f;
  f.configure();
  f.local_library();
  f.write("INSERT INTO sync_refused_media (remote_id) VALUES (902)");  // a server record refused here
  EXPECT_TRUE(f.ok("reset_sync_state").is_null());
  EXPECT_EQ(f.library_counts(), Json::parse("[2,1,1,1,1,1,2,0,0]"));
  EXPECT_EQ(f.count("sync_refused_media"), 0);
  EXPECT_EQ(f.setting("sync_initial_push_done"), "false");
  EXPECT_EQ(f.setting("sync_last_change_id"), "0");
  EXPECT_EQ(f.setting("sync_enabled"), "false");
}

TEST(ForceRepull, StopSyncEndsThePullBeforeItsNextPage) {
  SyncRootFixture f;
  f.configure();
  f.write("INSERT INTO settings (key, value) VALUES ('sync_shared_root', '" + f.root.string() + "')");
  f.server.control("config", {{"page_size", 1}});
  f.seed({sized_upload("a.jpg"), sized_upload("b.jpg"), sized_upload("c.jpg"), sized_upload("d.jpg")});
  // Page 1 is in: the user stops sync, from another thread, while the job goes on.
  std::future<commands::Reply> stop;
  f.events->set_hook([&](const std::string& name) {
    if (name != "sync-progress" || stop.valid()) return;
    auto progress = f.events->payloads("sync-progress");
    if (progress.back()["current"] == 1) stop = std::async(std::launch::async, [&] { return f.invoke("stop_sync"); });
    if (stop.valid()) stop.wait();
  });

  f.ok("force_repull");
  EXPECT_EQ(f.wait_for_pull_end(), "Force re-pull failed: Sync stopped");
  EXPECT_TRUE(stop.get().ok);
  EXPECT_EQ(f.count("media"), 1);
  int pages = 0;
  for (const auto& entry : f.server.log()) pages += entry["route"] == "/sync/full-state";
  EXPECT_EQ(pages, 1);
  f.state.jobs->stop_all();
  EXPECT_TRUE(f.state.sync_state->pull_jobs->flags.empty());  // an ended job leaves no flag behind
}

TEST(ResetSyncState, StopsAPullJobUnderWayAndClearsOnlyAfterItHasEnded) {
  SyncRootFixture f;
  f.configure();
  f.write("INSERT INTO settings (key, value) VALUES ('sync_shared_root', '" + f.root.string() + "')");
  f.server.control("config", {{"page_size", 1}});
  f.seed({sized_upload("a.jpg"), sized_upload("b.jpg"), sized_upload("c.jpg"), sized_upload("d.jpg")});
  // Page 1 of the re-pull is in: the user resets sync from another thread. The job goes on once
  // the reset has either told it to stop or finished without doing so.
  std::future<commands::Reply> reset;
  const auto told_to_stop = [&] {
    std::lock_guard lock(f.state.sync_state->pull_jobs->mutex);
    for (const auto& flag : f.state.sync_state->pull_jobs->flags) {
      if (!flag->load()) return true;
    }
    return false;
  };
  f.events->set_hook([&](const std::string& name) {
    if (name != "sync-progress" || reset.valid() || f.events->payloads("sync-progress").back()["current"] != 1) return;
    reset = std::async(std::launch::async, [&] { return f.invoke("reset_sync_state"); });
    test::wait_until([&] { return told_to_stop() || reset.wait_for(0s) == std::future_status::ready; });
  });

  f.ok("force_repull");
  EXPECT_EQ(f.wait_for_pull_end(), "Force re-pull failed: Sync stopped");
  ASSERT_TRUE(test::wait_until([&] { return reset.valid(); }));
  EXPECT_TRUE(reset.get().ok);
  f.state.jobs->stop_all();
  // Nothing the pull wrote outlives the reset: no pairs, no feed position, no pull left to finish.
  EXPECT_EQ(f.count("sync_id_map"), 0);
  EXPECT_EQ(f.setting("sync_last_change_id"), "0");
  EXPECT_EQ(f.setting("sync_pull_unfinished"), std::nullopt);
  EXPECT_EQ(f.setting("sync_enabled"), "false");
  EXPECT_LE(f.count("media"), 1);
}

TEST(SetSharedRoot, NewPcWithAnEmptyServerPullsThenScansTheRoot) {
  SyncRootFixture f;
  f.configure(/*enabled=*/true);
  write_file(f.root / "Trips" / "IMG_1.jpg", 100);
  write_file(f.root / "IMG_2.jpg", 200);

  EXPECT_TRUE(f.ok("set_shared_root", {{"path", f.root.string()}}).is_null());
  EXPECT_EQ(f.wait_for_pull_end(), "complete");

  auto scan = f.events->payloads("scan-complete");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0]["files_added"], 2);
  EXPECT_EQ(f.rows("SELECT s.path, COUNT(m.id) FROM sources s JOIN media m ON m.source_id = s.id GROUP BY s.id"),
            Json::array({Json::array({f.root.string(), 2})}));
  EXPECT_EQ(f.setting("sync_initial_push_done"), "false");  // the scanned files are pushed next
  EXPECT_EQ(f.setting("sync_shared_root"), f.root.string());
  EXPECT_EQ(f.phases().back(), "post_pull_complete");
  // The server learns the root.
  EXPECT_TRUE(test::wait_until([&] { return f.server_roots() == 1; }));
  EXPECT_EQ(f.server.state()["device_roots"][0]["local_path"], f.root.string());
}

TEST(SetSharedRoot, NewPcWhosePullFailsReportsIt) {
  SyncRootFixture f;
  f.configure(/*enabled=*/true);
  f.server.fault({{"route", "GET /sync/full-state"}, {"status", 500}, {"body", "boom"}, {"count", 1}});
  f.ok("set_shared_root", {{"path", f.root.string()}});
  EXPECT_THAT(f.wait_for_pull_end(), HasSubstr("Initial pull failed: "));
  EXPECT_EQ(f.phases().back(), "sync-error");
}

TEST(SetSharedRoot, AnExistingLibraryAddsTheRootAsASourceOnceAndScansIt) {
  SyncRootFixture f;  // sync not configured: the server is never told
  test::add_media_row(*f.state.db->lock_write(), {.path = "/elsewhere/x.jpg"});
  write_file(f.root / "a.jpg", 10);

  f.ok("set_shared_root", {{"path", f.root.string()}});
  ASSERT_TRUE(f.events->wait_for("scan-complete"));
  f.ok("set_shared_root", {{"path", f.root.string()}});  // the source exists: nothing more
  f.state.jobs->stop_all();                                 // every started job has ended

  EXPECT_EQ(f.events->payloads("scan-complete").size(), 1u);
  EXPECT_EQ(f.rows("SELECT path, display_name, source_type FROM sources"),
            Json::array({Json::array({f.root.string(), "Shared", "local"})}));
  EXPECT_EQ(f.setting("sync_initial_push_done"), "false");
  EXPECT_EQ(f.server.log().size(), 0u);
}

// The library's thumbnails and previews made before the root was chosen move to the root's
// shared cache; one that cannot be found there is marked as not made, and so made again. At no
// moment does the catalogue call a thumbnail made that is not where the lookups find it.
TEST(SetSharedRoot, TheLibrarysCacheFilesMoveUnderTheNewRoot) {
  SyncRootFixture f;
  const std::filesystem::path local_thumbs = f.dir / "Velvio" / "thumbnails", local_previews = f.dir / "Velvio" / "previews";
  const std::filesystem::path shared_thumbs = f.root / ".velvio" / "thumbnails";
  struct Case {
    std::string path;
    bool deleted = false;
    bool local_file = true;      // the local cache holds its thumbnail and preview
    bool shared_file = false;    // another PC has made its thumbnail in the shared cache already
    bool made_after;             // thumbnail_generated once the move is over
    std::filesystem::path thumbnail;  // where its thumbnail lies then (relative to the fixture's folder)
  };
  std::vector<Case> cases = {
      {.path = (f.root / "Trips" / "a.jpg").string(), .made_after = true, .thumbnail = "Shared/.velvio/thumbnails/Trips/a.jpg.jpg"},
      {.path = (f.root / "trashed.jpg").string(), .deleted = true, .made_after = true, .thumbnail = "Shared/.velvio/thumbnails/trashed.jpg.jpg"},
      {.path = (f.root / "lost.jpg").string(), .local_file = false, .made_after = false},
      {.path = (f.root / "twin.jpg").string(), .shared_file = true, .made_after = true, .thumbnail = "Shared/.velvio/thumbnails/twin.jpg.jpg"},
      {.path = (f.dir / "Elsewhere" / "b.jpg").string(), .made_after = true},
  };
  std::vector<int64_t> ids;
  {
    auto conn = f.state.db->lock_write();
    for (auto& c : cases) {
      const int64_t id = test::add_media_row(*conn, {.path = c.path, .thumbnail = true, .deleted = c.deleted});
      ids.push_back(id);
      if (c.local_file) {
        write_file(local_thumbs / fmt::format("{}.jpg", id), 10);
        write_file(local_previews / fmt::format("{}.jpg", id), 20);
      }
      if (c.shared_file) write_file(shared_thumbs / "twin.jpg.jpg", 30);
      if (c.thumbnail.empty() && c.made_after) c.thumbnail = fmt::format("Velvio/thumbnails/{}.jpg", id);
    }
  }
  const std::optional<std::string> root = f.root.string();
  auto made_but_missing = [&] {
    std::vector<std::string> wrong;
    const Json rows = f.rows("SELECT id, file_path FROM media WHERE thumbnail_generated = TRUE");
    for (const auto& row : rows) {
      const auto path = services::thumbnail_path(services::cache_location(row[1].get<std::string>(), root), row[0].get<int64_t>());
      if (!std::filesystem::exists(path)) wrong.push_back(row[1]);
    }
    return wrong;
  };

  f.ok("set_shared_root", {{"path", f.root.string()}});
  EXPECT_THAT(made_but_missing(), ::testing::IsEmpty());
  ASSERT_TRUE(test::wait_until([&] { return f.rows("SELECT COUNT(*) FROM media WHERE thumbnail_generated = TRUE")[0][0] == 4; }));
  EXPECT_THAT(made_but_missing(), ::testing::IsEmpty());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    EXPECT_EQ(f.rows(fmt::format("SELECT thumbnail_generated FROM media WHERE id = {}", ids[i]))[0][0], c.made_after ? 1 : 0);
    if (!c.thumbnail.empty()) EXPECT_TRUE(std::filesystem::exists(f.dir / c.thumbnail));
    const bool under_root = c.path.starts_with(f.root.string());
    // A file under the root keeps no copy in the local cache; its preview moves with it.
    EXPECT_EQ(std::filesystem::exists(local_thumbs / fmt::format("{}.jpg", ids[i])), c.local_file && !under_root);
    if (under_root && c.local_file) {
      EXPECT_FALSE(std::filesystem::exists(local_previews / fmt::format("{}.jpg", ids[i])));
      EXPECT_TRUE(std::filesystem::exists(services::preview_path(services::cache_location(c.path, root), ids[i])));
    }
  }
  // The shared cache's own thumbnail wins over the local copy.
  EXPECT_EQ(std::filesystem::file_size(shared_thumbs / "twin.jpg.jpg"), 30u);
  f.state.jobs->stop_all();
}

TEST(SetSharedRoot, SyncOffOnAnEmptyLibraryScansAndTellsAConfiguredServer) {
  SyncRootFixture f;
  f.configure(/*enabled=*/false);
  write_file(f.root / "a.jpg", 10);
  f.ok("set_shared_root", {{"path", f.root.string()}});
  ASSERT_TRUE(f.events->wait_for("scan-complete"));
  f.state.jobs->stop_all();
  EXPECT_EQ(f.count("media"), 1);
  EXPECT_EQ(f.server_roots(), 1);
  EXPECT_TRUE(f.events->payloads("sync-progress").empty());  // no pull
}

TEST(SetSharedRoot, AFolderThatIsNotThereIsRefusedAndNotMade) {
  SyncRootFixture f;
  f.configure();
  const std::string missing = (f.dir / "Offered by the server").string();
  write_file(f.dir / "file.jpg", 1);
  for (const std::string& path : {missing, (f.dir / "file.jpg").string(), std::string("Shared"), std::string()}) {
    EXPECT_EQ(f.error("set_shared_root", {{"path", path}}), "Shared root folder does not exist: " + path);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(f.setting("sync_shared_root"), std::nullopt);
  EXPECT_EQ(f.count("sources"), 0);
  f.state.jobs->stop_all();
  EXPECT_EQ(f.server.log().size(), 0u);
}

TEST(SharedRootCommands, RootAndSyncedCounts) {
  test::AppFixture f;
  EXPECT_TRUE(f.ok("get_shared_root").is_null());
  {
    auto conn = f.state.db->lock_write();
    db::set_setting(*conn, "sync_shared_root", "/home/u/Shared/");
    const int64_t live = test::add_media_row(*conn, {.path = "/a.jpg"});
    const int64_t empty = test::add_media_row(*conn, {.path = "/b.jpg", .size = 0});
    const int64_t trashed = test::add_media_row(*conn, {.path = "/c.jpg", .deleted = true});
    test::add_media_row(*conn, {.path = "/d.jpg"});  // never synced
    conn->execute_batch(fmt::format(
        "INSERT INTO sync_id_map (entity_type, local_id, remote_id) VALUES ('media', {}, 1), ('media', {}, 2),"
        " ('media', {}, 3), ('tag', 50, 4), ('tag', 51, 5), ('album', 60, 6);"
        "INSERT INTO sync_outbox (action_type, payload_json) VALUES ('a', '{{}}'), ('b', '{{}}'), ('c', '{{}}');",
        live, empty, trashed));
  }
  EXPECT_EQ(f.ok("get_shared_root"), "/home/u/Shared/");
  EXPECT_EQ(f.ok("get_sync_stats").dump(),
            R"({"total_media":2,"synced_media":1,"synced_tags":2,"synced_albums":1,"unsent_changes":3})");
}

TEST(SharedRootCommands, PinMakesTheCacheFolderAndHoldsNoCatalogueLockMeanwhile) {
  test::AppFixture f;
  EXPECT_EQ(f.error("pin_shared_folder"), "No shared root configured");

  const auto root = f.dir / "Shared";
  std::filesystem::create_directories(root);
  db::set_setting(*f.state.db->lock_write(), "sync_shared_root", root.string());
  std::vector<std::string> pinned;
  bool locks_free = false;
  platform::ScopedPinFolderHook hook([&](const std::string& folder) -> std::optional<std::string> {
    pinned.push_back(folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Another thread can take both catalogue locks while the tree is walked.
    auto other = std::async(std::launch::async, [&] {
      auto read = f.state.db->lock_read();
      auto write = f.state.db->lock_write();
    });
    locks_free = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return std::nullopt;
  });
  EXPECT_TRUE(f.ok("pin_shared_folder").is_null());
  EXPECT_EQ(pinned, std::vector<std::string>{(root / ".velvio").string()});
  EXPECT_TRUE(locks_free);
}
