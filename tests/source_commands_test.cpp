#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/registry.h"
#include "db/database.h"
#include "db/queries.h"
#include "db/settings.h"
#include "db/sources.h"
#include "services/watcher.h"
#include "support/app_fixture.h"
#include "support/wait.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "utils/path_text.h"

using namespace velvio;
using namespace std::chrono_literals;
using velvio::test::TempDir;
using velvio::test::write_file;
namespace fs = std::filesystem;

namespace {

// The source commands on a private catalogue, with watcher delays of a few milliseconds.
struct Commands : test::AppFixture {
  fs::path root = dir / "photos";

  Commands() {
    WatcherConfig config;
    config.settle_delay = 20ms;
    config.poll_interval = 5ms;
    config.catalogue_path = dir / "velvio.db";
    state.watcher = std::make_shared<WatcherState>(config);
    write_file(root / "a.jpg", 10);
    write_file(root / "sub" / "b.mov", 20);
  }
  ~Commands() { state.watcher.reset(); }  // watchers stop before the catalogue goes

  int64_t count(const std::string& sql) { return state.db->lock_read()->query_int(sql).value_or(-1); }
  void execute_write(const std::string& sql) { state.db->lock_write()->execute_batch(sql); }
  // The scans whose walk reached the end (their last progress event says "Complete").
  size_t finished_scans() const {
    size_t n = 0;
    for (const Json& p : events->payloads("scan-progress")) n += p["current_folder"] == "Complete";
    return n;
  }
  std::optional<std::string> push_done() { return db::get_setting(*state.db->lock_read(), "sync_initial_push_done"); }
  bool watching(int64_t id) {
    std::lock_guard lock(state.watcher->mutex);
    return state.watcher->watchers.count(id) == 1;
  }
};

Json scan_result(int64_t source, uint64_t found, uint64_t added, uint64_t skipped) {
  return Json{{"source_id", source},
              {"files_found", found},
              {"files_added", added},
              {"files_skipped", skipped},
              {"errors", Json::array()}};
}

}  // namespace

TEST(SourceCommands, AddSourceScansNewAndExistingFolders) {
  Commands c;
  const std::string path = c.root.string();
  Json first = c.ok("add_source", {{"path", path}, {"displayName", "Photos"}});
  int64_t id = first["source_id"];
  EXPECT_EQ(first, scan_result(id, 2, 2, 0));
  EXPECT_EQ(c.push_done(), "false");
  EXPECT_FALSE(c.events->payloads("scan-progress").empty());
  EXPECT_TRUE(c.events->payloads("scan-complete").empty());

  // The same path again: no new row, the name ignored, the existing source scanned.
  db::set_setting(*c.state.db->lock_write(), "sync_initial_push_done", "true");
  EXPECT_EQ(c.ok("add_source", {{"path", path}, {"displayName", "Other"}}), scan_result(id, 2, 0, 2));
  EXPECT_EQ(c.push_done(), "true");  // nothing added: left as it was
  Json sources = c.ok("get_sources", Json::object());
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["display_name"], "Photos");
  EXPECT_EQ(sources[0]["item_count"], 2);
  EXPECT_FALSE(sources[0]["last_scanned_at"].is_null());

  // A trailing separator names the same folder, so the same source.
  EXPECT_EQ(c.ok("add_source", {{"path", path + "/"}}), scan_result(id, 2, 0, 2));

  // A missing folder: the source stays, the scan fails.
  const std::string missing = (c.dir / "missing").string();
  EXPECT_EQ(c.error("add_source", {{"path", missing}}), "Scan error: Path does not exist: " + missing);
  Json listed = c.ok("get_sources", Json::object());
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const Json& s) { return s["path"] == missing; }));
  EXPECT_EQ(c.error("add_source", Json::object()),
            "invalid args `path` for command `add_source`: command add_source missing required key path");
}

// Folder paths from the page are absolute and without NUL bytes, and are kept in their lexical
// normal form: every spelling of a folder adds, and finds again, the one source.
TEST(SourceCommands, SourcePathsAreAbsoluteAndNormalised) {
  Commands c;
  const std::string path = c.root.string();
  const std::string nul(1, '\0');
  for (const std::string& bad : {std::string("photos"), std::string("./photos"), std::string("../photos"),
                                 std::string(""), std::string("~/photos"), path + nul + "/sub", nul + path,
                                 path + nul}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_EQ(c.error("add_source", {{"path", bad}}), "Path must be absolute: " + bad);
  }
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM sources"), 0);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM media"), 0);

  const std::string parent = c.root.parent_path().string();
  const std::string spellings[] = {path + "/", path + "//", path + "/.", path + "/./", path + "/sub/..",
                                   parent + "//photos", "/" + path, parent + "/./photos/", parent + "/x/../photos",
                                   path};
  int64_t id = 0;
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    Json reply = c.ok("add_source", {{"path", spelling}});
    if (id == 0) id = reply["source_id"];
    EXPECT_EQ(reply["source_id"], id);
  }
  Json sources = c.ok("get_sources", Json::object());
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["path"], path);
  EXPECT_EQ(sources[0]["item_count"], 2);

  // A source stored in another spelling before is found by its folder too.
  const std::string other = (c.dir / "other").string();
  write_file(c.dir / "other" / "c.jpg", 10);
  int64_t stored = db::insert_source(*c.state.db->lock_write(), other + "//./", std::nullopt);
  EXPECT_EQ(c.ok("add_source", {{"path", other}})["source_id"], stored);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM sources"), 2);

  // The root itself keeps its separator.
  EXPECT_EQ(utils::normal_absolute_path("/"), "/");
  EXPECT_EQ(utils::normal_absolute_path("//"), "/");
  EXPECT_EQ(utils::normal_absolute_path("/.."), "/");
  EXPECT_EQ(utils::normal_absolute_path("/a/b/../../.."), "/");
}

// A failed insert keeps SQLite's reason; a full catalogue stops a scan at its first insert, and
// the command answers with that failure rather than with one error per file.
TEST(SourceCommands, DatabaseFailuresKeepTheirCauseAndAFullCatalogueStopsTheScan) {
  Commands c;
  c.execute_write(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON sources BEGIN SELECT RAISE(ABORT, 'no more sources'); END;");
  EXPECT_EQ(c.error("add_source", {{"path", c.root.string()}}),
            "Failed to add source: Failed to insert source: no more sources");
  c.execute_write("DROP TRIGGER refuse");

  int64_t id = c.ok("add_source", {{"path", c.root.string()}})["source_id"];
  const size_t files = 300;
  for (size_t i = 0; i < files; ++i) write_file(c.root / (std::string(150, 'x') + std::to_string(i) + ".jpg"), 10);
  // The scan writes on a connection of its own: the catalogue's files may not grow past 64 KiB (the
  // write-ahead log starts empty), for this process as a whole.
  c.execute_write("PRAGMA wal_checkpoint(TRUNCATE)");
  const size_t finished_before = c.finished_scans();
  const std::string error = [&] {
    test::FileSizeLimit limit(64 * 1024);
    return c.error("rescan_source", {{"sourceId", id}});
  }();

  EXPECT_EQ(error, "Scan error: Failed to insert media: disk I/O error");
  EXPECT_EQ(c.finished_scans(), finished_before);  // stopped: no walk reached its end
  EXPECT_LT(c.count("SELECT COUNT(*) FROM media"), int64_t(files + 2));
}

TEST(SourceCommands, ScanRescanAndReadSources) {
  Commands c;
  int64_t id = c.ok("add_source", {{"path", c.root.string()}})["source_id"];
  // Scans follow the stored scan_subfolders; a new source was scanned recursively regardless.
  EXPECT_EQ(c.ok("update_source", {{"sourceId", id}, {"scanSubfolders", false}}), nullptr);
  write_file(c.root / "c.png", 5);
  write_file(c.root / "sub" / "d.png", 5);
  EXPECT_EQ(c.ok("scan_source", {{"sourceId", id}}), scan_result(id, 2, 1, 1));
  EXPECT_EQ(c.ok("rescan_source", {{"sourceId", id}}), scan_result(id, 2, 0, 2));
  EXPECT_EQ(c.ok("update_source", {{"sourceId", id}, {"scanSubfolders", true}}), nullptr);
  EXPECT_EQ(c.ok("rescan_source", {{"sourceId", id}}), scan_result(id, 4, 1, 3));

  for (const char* command : {"scan_source", "rescan_source", "start_watching_source"}) {
    EXPECT_EQ(c.error(command, {{"sourceId", 99}}), "Source not found: 99") << command;
  }
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM sources"), 1);

  Json source = c.ok("get_source", {{"sourceId", id}});
  EXPECT_EQ(source["id"], id);
  EXPECT_EQ(source["source_type"], "local");
  EXPECT_EQ(source["item_count"], 4);
  EXPECT_EQ(c.ok("get_source", {{"sourceId", 99}}), nullptr);
  EXPECT_EQ(c.error("get_source", {{"sourceId", "1"}}),
            "invalid args `sourceId` for command `get_source`: invalid type: string \"1\", expected i64");

  fs::remove_all(c.root);
  EXPECT_EQ(c.error("scan_source", {{"sourceId", id}}), "Scan error: Path does not exist: " + c.root.string());
}

TEST(SourceCommands, UpdateSourceWritesOnlyWhatIsGivenAndDrivesTheWatcher) {
  Commands c;
  int64_t id = c.ok("add_source", {{"path", c.root.string()}, {"displayName", "Name"}})["source_id"];
  auto name = [&] { return c.ok("get_source", {{"sourceId", id}})["display_name"]; };

  EXPECT_EQ(c.ok("update_source", {{"sourceId", 99}}), nullptr);  // nothing given: no statement at all
  EXPECT_EQ(c.ok("update_source", {{"sourceId", id}, {"displayName", nullptr}}), nullptr);
  EXPECT_EQ(name(), "Name");
  EXPECT_EQ(c.ok("update_source", {{"sourceId", id}, {"displayName", ""}}), nullptr);
  EXPECT_EQ(name(), "");

  EXPECT_EQ(c.ok("update_source", {{"sourceId", 99}, {"watchEnabled", true}}), nullptr);
  EXPECT_FALSE(c.watching(99));

  EXPECT_EQ(c.ok("update_source", {{"sourceId", id}, {"watchEnabled", true}}), nullptr);
  EXPECT_TRUE(c.watching(id));
  EXPECT_EQ(c.ok("get_source", {{"sourceId", id}})["watch_enabled"], true);
  write_file(c.root / "watched.jpg", 7);
  ASSERT_TRUE(test::wait_until([&] { return c.count("SELECT COUNT(*) FROM media WHERE file_name = 'watched.jpg'") == 1; }));

  EXPECT_EQ(c.ok("update_source", {{"sourceId", id}, {"watchEnabled", false}}), nullptr);
  EXPECT_FALSE(c.watching(id));
  EXPECT_EQ(c.ok("get_source", {{"sourceId", id}})["watch_enabled"], false);

  // A folder that cannot be watched: the switch is written, the reply names the failure.
  fs::remove_all(c.root);
  EXPECT_EQ(c.error("update_source", {{"sourceId", id}, {"watchEnabled", true}}),
            "Failed to start file watcher: Failed to watch path: \"" + c.root.string() + "\"");
  EXPECT_EQ(c.ok("get_source", {{"sourceId", id}})["watch_enabled"], true);
  EXPECT_FALSE(c.watching(id));
  EXPECT_EQ(c.error("update_source", {{"sourceId", id}, {"watchEnabled", "yes"}}),
            "invalid args `watchEnabled` for command `update_source`: invalid type: string \"yes\", expected a boolean");
}

TEST(SourceCommands, StartAndStopWatching) {
  Commands c;
  int64_t id = c.ok("add_source", {{"path", c.root.string()}})["source_id"];
  EXPECT_EQ(c.ok("stop_watching_source", {{"sourceId", id}}), nullptr);  // no watcher running: fine
  EXPECT_EQ(c.ok("get_source", {{"sourceId", id}})["watch_enabled"], false);
  EXPECT_EQ(c.ok("start_watching_source", {{"sourceId", id}}), nullptr);
  EXPECT_TRUE(c.watching(id));
  EXPECT_EQ(c.ok("get_source", {{"sourceId", id}})["watch_enabled"], true);
  EXPECT_EQ(c.ok("start_watching_source", {{"sourceId", id}}), nullptr);  // restarted, still one
  EXPECT_EQ(c.state.watcher->watchers.size(), 1u);
  EXPECT_EQ(c.ok("stop_watching_source", {{"sourceId", id}}), nullptr);
  EXPECT_FALSE(c.watching(id));
  EXPECT_EQ(c.ok("get_source", {{"sourceId", id}})["watch_enabled"], false);
  EXPECT_EQ(c.ok("stop_watching_source", {{"sourceId", 99}}), nullptr);  // no check that it exists

  fs::remove_all(c.root);
  EXPECT_EQ(c.error("start_watching_source", {{"sourceId", id}}),
            "Failed to start file watcher: Failed to watch path: \"" + c.root.string() + "\"");
  EXPECT_EQ(c.ok("get_source", {{"sourceId", id}})["watch_enabled"], true);  // tried again at the next start
}

TEST(SourceCommands, DeleteSourceRemovesItsRowsTogetherOrNotAtAll) {
  Commands c;
  write_file(c.root / "c.png", 5);
  int64_t id = c.ok("add_source", {{"path", c.root.string()}})["source_id"];
  write_file(c.dir / "kept" / "k.jpg", 5);
  int64_t kept = c.ok("add_source", {{"path", (c.dir / "kept").string()}})["source_id"];
  {
    auto conn = c.state.db->lock_write();
    conn->execute_batch(
        "UPDATE media SET is_deleted = TRUE WHERE file_name = 'c.png';"
        "INSERT INTO tags (name) VALUES ('t');"
        "INSERT INTO albums (name) VALUES ('a');"
        "INSERT INTO duplicate_groups (match_type) VALUES ('exact');"
        "INSERT INTO media_tags (media_id, tag_id) SELECT id, 1 FROM media;"
        "INSERT INTO album_media (album_id, media_id) SELECT 1, id FROM media;"
        "INSERT INTO duplicate_members (group_id, media_id) SELECT 1, id FROM media;");
  }
  EXPECT_EQ(c.ok("start_watching_source", {{"sourceId", id}}), nullptr);

  // A statement that fails part-way leaves everything as it was.
  c.state.db->lock_write()->execute_batch(
      "CREATE TEMP TRIGGER refuse BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(c.error("delete_source", {{"sourceId", id}}), "Database error: refused");
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM media"), 4);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM media_tags"), 4);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM album_media"), 4);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM duplicate_members"), 4);
  EXPECT_FALSE(c.watching(id));  // the watcher is stopped before anything is deleted
  c.state.db->lock_write()->execute_batch("DROP TRIGGER refuse;");

  EXPECT_EQ(c.ok("delete_source", {{"sourceId", id}}), 3);  // the row in the trash counts too
  for (const char* table : {"media", "media_tags", "album_media", "duplicate_members"}) {
    EXPECT_EQ(c.count(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM sources WHERE id = " + std::to_string(id)), 0);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM media WHERE source_id = " + std::to_string(kept)), 1);
  EXPECT_TRUE(fs::exists(c.root / "a.jpg"));  // files on disk are not touched
  EXPECT_EQ(c.ok("delete_source", {{"sourceId", 99}}), 0);
}
