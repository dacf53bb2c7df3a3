/*
 * Runs the maintenance commands of the application against a real database and real files in
 * temporary folders: removal of rows whose files are gone, of cloud temporary rows and of stale
 * cache files, and the diagnosis of items without thumbnails. A test usually inserts catalogue
 * rows and writes files, invokes a command by name, then compares the JSON reply with the rows,
 * files and log lines left behind. The fixtures build on one another, the base one supplying the
 * row helpers and the others the cache or diagnosis folders. Many expectations are exact counts,
 * so adding a row or file to a test means recounting them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "db/purge.h"
#include "db/queries.h"
#include "db/sources.h"
#include "db/settings.h"
#include "image/jpeg.h"
#include "services/thumbnails/cache_paths.h"
#include "services/maintenance.h"
#include "support/app_fixture.h"
#include "support/files.h"
#include "support/image_fixtures.h"
#include "support/log_capture.h"

using namespace velvio;
using velvio::test::LogCapture;
using velvio::test::write_file;
namespace fs = std::filesystem;

namespace {

// Tests create this as a local variable, which lets a loop build a fresh application in every
// round. The helpers take a database connection for the length of one call and keep none.
struct Maintenance : test::AppFixture {
  int64_t add_source(const fs::path& folder) {
    return db::insert_source(*state.db->lock_write(), folder.string(), std::nullopt);
  }
  // A live row; no source when `source` is 0.
  int64_t add_media(int64_t source, const fs::path& file, int64_t size = 10, const std::string& type = "photo") {
    // The insert and the row id are read under one lock on one connection. last_insert_rowid
    // belongs to the connection, so an insert by someone else in between would give the wrong id.
    auto conn = state.db->lock_write();
    conn->prepare("INSERT INTO media (source_id, file_path, file_name, file_size, media_type) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(source == 0 ? std::nullopt : std::optional(source), file.string(), file.filename().string(), size, type)
        .execute();
    return conn->last_insert_rowid();
  }
  void sql(const std::string& statements) { state.db->lock_write()->execute_batch(statements); }
  // A query without a value gives -1, which cannot be mistaken for a true count of 0.
  int64_t count(const std::string& query) { return state.db->lock_read()->query_int(query).value_or(-1); }
  bool row_exists(int64_t id) { return count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(id)) == 1; }
  // One tag, album and duplicate group holding each of the items.
  void link(const std::vector<int64_t>& ids) {
    // The parent rows take the fixed id 1, which the statements in the loop refer to, so call this
    // once per catalogue and pass all ids together.
    sql("INSERT INTO tags (id, name) VALUES (1, 't'); INSERT INTO albums (id, name) VALUES (1, 'a');"
        "INSERT INTO duplicate_groups (id, match_type) VALUES (1, 'exact');");
    for (int64_t id : ids) {
      const std::string m = std::to_string(id);
      sql("INSERT INTO media_tags (media_id, tag_id) VALUES (" + m + ", 1);" +
          "INSERT INTO album_media (album_id, media_id) VALUES (1, " + m + ");" +
          "INSERT INTO duplicate_members (group_id, media_id) VALUES (1, " + m + ");");
    }
  }
  // Adds up the rows in the three link tables without joining media, so links left behind by a
  // deleted item are still found. An item passed to link() gives 3, a fully purged one 0.
  int64_t links_of(int64_t id) {
    const std::string m = std::to_string(id);
    return count("SELECT (SELECT COUNT(*) FROM media_tags WHERE media_id = " + m +
                 ") + (SELECT COUNT(*) FROM album_media WHERE media_id = " + m +
                 ") + (SELECT COUNT(*) FROM duplicate_members WHERE media_id = " + m + ")");
  }
};

}  // namespace

TEST(OrphanCleanup, RemovesOnlyRowsWhoseFilesAreReallyGone) {
  Maintenance app;
  const fs::path photos = app.dir / "photos";
  write_file(photos / "kept.jpg", 10);
  fs::create_directories(app.dir / "loose");
  const int64_t source = app.add_source(photos);
  // With the source folder itself absent, nothing can be concluded about the files in it, so its
  // row must survive. A detached drive would otherwise empty the catalogue.
  const int64_t unplugged = app.add_source(app.dir / "drive" / "Pictures");  // its folder is not there

  const int64_t kept = app.add_media(source, photos / "kept.jpg");
  const int64_t gone = app.add_media(source, photos / "gone.jpg");
  // The folder 2019 does not exist either, but the source folder above it does, and that is enough
  // to call the file gone.
  const int64_t gone_with_subfolder = app.add_media(source, photos / "2019" / "gone.jpg");
  const int64_t on_unplugged_drive = app.add_media(unplugged, app.dir / "drive" / "Pictures" / "a.jpg");
  // Without a source, the file's own folder decides: "loose" exists, so x.jpg counts as gone,
  // while "vanished" does not exist, so the row of y.jpg stays.
  const int64_t loose_gone = app.add_media(0, app.dir / "loose" / "x.jpg");
  const int64_t loose_folder_gone = app.add_media(0, app.dir / "vanished" / "y.jpg");
  // A folder on the way that is now a file: the file cannot be there either.
  write_file(photos / "was-a-folder", 1);
  const int64_t through_a_file = app.add_media(source, photos / "was-a-folder" / "z.jpg");
  // A file whose metadata cannot be read, though it is there: a link that loops.
  fs::create_symlink(photos / "loop.jpg", photos / "loop.jpg");
  const int64_t unreadable = app.add_media(source, photos / "loop.jpg");
  const int64_t trashed = app.add_media(source, photos / "trashed.jpg");
  // Its file does not exist either, yet a row in the trash is neither checked nor removed.
  app.sql("UPDATE media SET is_deleted = TRUE WHERE id = " + std::to_string(trashed));
  app.link({kept, gone, on_unplugged_drive});

  LogCapture logs;
  // Nine rows were added and the trashed one is skipped, which leaves 8 to check. Four of those
  // are gone, so the second run at the end checks the remaining 4 and finds nothing.
  EXPECT_EQ(app.ok("cleanup_orphaned_media").dump(), R"({"total_checked":8,"orphans_found":4,"orphans_removed":4})");
  for (int64_t id : {gone, gone_with_subfolder, loose_gone, through_a_file}) EXPECT_FALSE(app.row_exists(id)) << id;
  for (int64_t id : {kept, on_unplugged_drive, loose_folder_gone, unreadable, trashed}) EXPECT_TRUE(app.row_exists(id)) << id;
  EXPECT_EQ(app.links_of(gone), 0);
  EXPECT_EQ(app.links_of(kept), 3);
  EXPECT_EQ(app.links_of(on_unplugged_drive), 3);
  // The purge must not queue anything for synchronisation.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM sync_outbox"), 0);
  const std::string log = logs.text();
  EXPECT_NE(log.find("Found 4 orphaned media entries, removing..."), std::string::npos) << log;
  EXPECT_NE(log.find("Removed 4 orphaned entries"), std::string::npos) << log;

  // Nothing left to remove: the same counts without a purge.
  EXPECT_EQ(app.ok("cleanup_orphaned_media").dump(), R"({"total_checked":4,"orphans_found":0,"orphans_removed":0})");
}

TEST(OrphanCleanup, AccessRefusedIsNotGone) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  Maintenance app;
  const fs::path photos = app.dir / "photos";
  write_file(photos / "locked" / "c.jpg", 10);
  const int64_t id = app.add_media(app.add_source(photos), photos / "locked" / "c.jpg");
  // Without permissions on the folder, looking up c.jpg fails with "permission denied" instead of
  // "not found". Only the second may count as gone.
  fs::permissions(photos / "locked", fs::perms::none);
  // The reply is kept and checked after the permissions are back. A failed ASSERT in between would
  // leave a locked folder that the temporary folder's removal could not empty.
  auto reply = app.invoke("cleanup_orphaned_media");
  fs::permissions(photos / "locked", fs::perms::owner_all);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["orphans_found"], 0);
  EXPECT_TRUE(app.row_exists(id));
}

TEST(OrphanCleanup, EmptyCatalogueAndAllFilesPresent) {
  Maintenance app;
  EXPECT_EQ(app.ok("cleanup_orphaned_media").dump(), R"({"total_checked":0,"orphans_found":0,"orphans_removed":0})");
  write_file(app.dir / "p" / "a.jpg", 1);
  app.add_media(app.add_source(app.dir / "p"), app.dir / "p" / "a.jpg");
  EXPECT_EQ(app.ok("cleanup_orphaned_media").dump(), R"({"total_checked":1,"orphans_found":0,"orphans_removed":0})");
}

TEST(PurgeMediaRows, AllOrNothing) {
  Maintenance app;
  fs::create_directories(app.dir / "p");
  const int64_t source = app.add_source(app.dir / "p");
  const int64_t a = app.add_media(source, app.dir / "p" / "a.jpg");
  const int64_t b = app.add_media(source, app.dir / "p" / "b.jpg");
  app.link({a, b});

  // A refusal at the last statement rolls back the link deletions before it.
  app.sql("CREATE TEMP TRIGGER refuse BEFORE DELETE ON media BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(app.error("cleanup_orphaned_media"), "Failed to delete orphans: refused");
  EXPECT_EQ(app.links_of(a), 3);
  {
    auto conn = app.state.db->lock_write();
    // sqlite3_get_autocommit gives 0 while a transaction is open. One left open after the refusal
    // would swallow later writes and make the next BEGIN fail.
    EXPECT_NE(sqlite3_get_autocommit(conn->handle()), 0) << "left inside a transaction";
    conn->execute_batch("DROP TRIGGER refuse");
    EXPECT_EQ(db::purge_media_rows(*conn, {}), 0);
    // The result counts rows really deleted, not ids passed in: 424242 does not exist, so two ids
    // give 1. An empty list is accepted and gives 0.
    EXPECT_EQ(db::purge_media_rows(*conn, {a, 424242}), 1);
  }
  EXPECT_FALSE(app.row_exists(a));
  EXPECT_EQ(app.links_of(a), 0);
  EXPECT_EQ(app.links_of(b), 3);
}

// A clean-up may end more rows than one statement binds (32,766): all of them go, with their links.
TEST(OrphanCleanup, RemovesMoreOrphansThanOneStatementBinds) {
  Maintenance app;
  fs::create_directories(app.dir / "p");
  const int64_t source = app.add_source(app.dir / "p");
  // One recursive statement creates all rows, which is far quicker than 40,000 separate inserts.
  // The table is empty before it, so the ids run from 1 to 40000 and can be used as plain numbers
  // below.
  app.sql(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
                      "INSERT INTO media (source_id, file_path, file_name, file_size, media_type) "
                      "SELECT {}, '{}/' || i || '.jpg', i || '.jpg', 10, 'photo' FROM n",
                      source, (app.dir / "p").string()));
  // The first and the last row carry links, so a purge that stops after its first batch of ids, or
  // clears links for that batch alone, is noticed.
  app.link({1, 40000});
  EXPECT_EQ(app.ok("cleanup_orphaned_media").dump(),
            R"({"total_checked":40000,"orphans_found":40000,"orphans_removed":40000})");
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM media"), 0);
  EXPECT_EQ(app.links_of(1) + app.links_of(40000), 0);
}

TEST(CloudPlaceholderCleanup, RemovesRowsInCloudTemporaryFolders) {
  Maintenance app;
  LogCapture logs;
  // The reply is a pair, rows found and rows deleted, not an object with names.
  EXPECT_EQ(app.ok("cleanup_cloud_placeholders"), Json::array({0, 0}));
  EXPECT_NE(logs.text().find("Cloud placeholder cleanup complete: found 0, deleted 0"), std::string::npos);
  EXPECT_NE(logs.text().find("Current missing thumbnails: 0"), std::string::npos);

  // None of these paths exists on disk, so the choice rests on the text of the path alone. One
  // folder name is in capitals and the other in lower case, and both match.
  const int64_t temp_parent = app.add_media(0, "/c/OneDrive/TEMPPARENT/a.jpg");
  const int64_t temporary = app.add_media(0, "/c/x/temporary folder/b.jpg");
  const int64_t ordinary = app.add_media(0, "/c/Pictures/c.jpg");
  // Unlike the orphan clean-up, this one takes rows in the trash as well, which makes the expected
  // pair 2 and 2.
  app.sql("UPDATE media SET is_deleted = TRUE WHERE id = " + std::to_string(temporary));
  app.link({temp_parent});
  EXPECT_EQ(app.ok("cleanup_cloud_placeholders"), Json::array({2, 2}));
  EXPECT_FALSE(app.row_exists(temp_parent));
  EXPECT_FALSE(app.row_exists(temporary));
  EXPECT_TRUE(app.row_exists(ordinary));
  EXPECT_EQ(app.links_of(temp_parent), 0);
  // The captured text grows over both calls. The ordinary row is the one left without a thumbnail,
  // hence 1 after the 0 logged by the first call.
  EXPECT_NE(logs.text().find("Current missing thumbnails: 1"), std::string::npos);
}

namespace {

// The initialisers may use dir because the base class is fully constructed before these members.
struct CacheFixture : Maintenance {
  fs::path thumbs = dir / "Velvio" / "thumbnails";
  fs::path previews = dir / "Velvio" / "previews";
};

}  // namespace

TEST(ThumbnailCleanup, DeletesLocalCacheFilesOfNoLiveItem) {
  CacheFixture app;
  const int64_t live = app.add_media(0, "/pictures/a.jpg");
  const int64_t trashed = app.add_media(0, "/pictures/b.jpg");
  app.sql("UPDATE media SET is_deleted = TRUE WHERE id = " + std::to_string(trashed));
  const std::string live_name = std::to_string(live) + ".jpg";
  write_file(app.thumbs / live_name, 100);
  write_file(app.thumbs / (std::to_string(trashed) + ".jpg"), 7);
  write_file(app.thumbs / (std::to_string(live) + ".JPG"), 5);  // letter case counts
  write_file(app.thumbs / "sub" / live_name, 3);                   // the right name in the wrong folder
  // The sweep neither counts nor deletes a symbolic link, although the name link.jpg belongs to no
  // item.
  fs::create_symlink(app.thumbs / live_name, app.thumbs / "link.jpg");
  write_file(app.previews / live_name, 50);
  write_file(app.previews / "999.jpg", 20);

  LogCapture logs;
  // Four regular thumbnails are checked: the live one stays, and the trashed item's, the .JPG and
  // the one in "sub" go. With 999.jpg from the previews that frees 7 + 5 + 3 + 20 = 35 bytes.
  EXPECT_EQ(app.ok("cleanup_orphaned_thumbnails").dump(),
            R"({"thumbnails_checked":4,"thumbnails_deleted":3,"previews_checked":2,"previews_deleted":1,"bytes_freed":35})");
  EXPECT_TRUE(fs::exists(app.thumbs / live_name));
  EXPECT_TRUE(fs::is_symlink(app.thumbs / "link.jpg"));
  EXPECT_FALSE(fs::exists(app.thumbs / "sub" / live_name));
  EXPECT_TRUE(fs::exists(app.previews / live_name));
  EXPECT_FALSE(fs::exists(app.previews / "999.jpg"));
  const std::string log = logs.text();
  EXPECT_NE(log.find("Cleanup: 1 media items \u2192 1 expected thumbs, 1 expected previews"), std::string::npos) << log;
  EXPECT_NE(log.find("Cleanup complete: deleted 3 thumbnails + 1 previews, freed 35 bytes"), std::string::npos) << log;
}

TEST(ThumbnailCleanup, SharedRootFilesKeptWhateverTheSeparatorsOfTheStoredPaths) {
  CacheFixture app;
  const fs::path root = app.dir / "share";
  // The root stored with a trailing separator, an item stored with a doubled one.
  db::set_setting(*app.state.db->lock_write(), "sync_shared_root", root.string() + "/");
  // Cache files under the shared root are named after the item's path below the root plus ".jpg",
  // so this item owns 2024/a.jpg.jpg. If the stored path were compared as it stands, the doubled
  // separator would make that file look like an orphan.
  const int64_t doubled = app.add_media(0, root.string() + "/2024//a.jpg");
  app.add_media(0, root / "b.jpg");
  const int64_t outside = app.add_media(0, "/elsewhere/c.jpg");  // outside the root: local cache by id
  const fs::path shared = root / ".velvio";
  write_file(shared / "thumbnails" / "2024" / "a.jpg.jpg", 10);
  write_file(shared / "thumbnails" / "b.jpg.jpg", 10);
  write_file(shared / "thumbnails" / "gone.jpg.jpg", 10);
  write_file(shared / "previews" / "2024" / "a.jpg.jpg", 10);
  write_file(app.thumbs / (std::to_string(outside) + ".jpg"), 10);
  write_file(app.thumbs / (std::to_string(doubled) + ".jpg"), 10);  // the item now lives under the root

  // Three shared and two local thumbnails give 5 checked. The ones deleted are gone.jpg.jpg and
  // the local copy named after the id of the item under the root, 10 bytes each, hence 20.
  EXPECT_EQ(app.ok("cleanup_orphaned_thumbnails").dump(),
            R"({"thumbnails_checked":5,"thumbnails_deleted":2,"previews_checked":1,"previews_deleted":0,"bytes_freed":20})");
  EXPECT_TRUE(fs::exists(shared / "thumbnails" / "2024" / "a.jpg.jpg"));
  EXPECT_TRUE(fs::exists(shared / "thumbnails" / "b.jpg.jpg"));
  EXPECT_TRUE(fs::exists(shared / "previews" / "2024" / "a.jpg.jpg"));
  EXPECT_TRUE(fs::exists(app.thumbs / (std::to_string(outside) + ".jpg")));
  EXPECT_FALSE(fs::exists(shared / "thumbnails" / "gone.jpg.jpg"));
}

// Doubled separators, "." parts and a trailing separator are levelled out, but letter case is
// kept, since two names that differ in case can be two different files.
TEST(ThumbnailCleanup, ComparablePaths) {
  using services::comparable_path;
  EXPECT_EQ(comparable_path("/a//b/./c.jpg"), "/a/b/c.jpg");
  EXPECT_EQ(comparable_path("/a/b/"), "/a/b");
  EXPECT_NE(comparable_path("/a/B.jpg"), comparable_path("/a/b.jpg"));
}

namespace {

// Gives the diagnosis a temporary directory of its own, so a test can list what was left in it.
// Members are initialised in the order written, so tmp must stay above tmpdir, which reads its
// path.
struct DiagnosisFixture : Maintenance {
  test::TempDir tmp;
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  fs::path photos = dir / "photos";
};

}  // namespace

TEST(Diagnosis, FiguresSamplesAndTestLines) {
  DiagnosisFixture app;
  fs::create_directories(app.photos);
  test::write_bytes(app.photos / "good.jpg", image::encode_jpeg(test::quadrant_picture(64, 48), 80));
  // The stored size of 1234 is deliberately not the real one: the report must show the catalogue's
  // figure after db= and the file's own after disk=.
  const int64_t good = app.add_media(0, app.photos / "good.jpg", 1234);
  const int64_t missing = app.add_media(0, app.photos / "missing.JPG", 99);
  // The catalogue still counts bytes the file no longer has; a test file planted under the name
  // the diagnosis uses must not make its test pass.
  write_file(app.photos / "emptied.png", 0);
  const int64_t emptied = app.add_media(0, app.photos / "emptied.png", 50);
  write_file(app.tmp / ("diag_thumb_" + std::to_string(emptied) + ".jpg"), 10);
  app.add_media(0, app.photos / "clip.mp4", 10, "video");
  app.add_media(0, "/u/OneDrive/x.heic", 10);
  app.add_media(0, "/u/TempParent/y.jpg", 0);
  app.add_media(0, "/u/other.jpg", 10);
  const int64_t done = app.add_media(0, "/u/done.jpg", 10);
  // The failed mark does not take an item out of the report: it comes back as the second test line
  // with failed=true. The item marked as generated belongs to those that already have a thumbnail.
  app.sql("UPDATE media SET thumbnail_generated = TRUE WHERE id = " + std::to_string(done) +
          "; UPDATE media SET thumbnail_failed = TRUE WHERE id = " + std::to_string(missing));

  LogCapture logs;
  Json d = app.ok("diagnose_missing_thumbnails");
  EXPECT_EQ(d["total_missing"], 6);
  EXPECT_EQ(d["by_type"], Json::parse(R"([["photo",5],["video",1]])"));
  EXPECT_EQ(d["by_extension"][0], Json::parse(R"(["jpg",3])"));
  EXPECT_EQ(d["zero_size_count"], 1);
  EXPECT_EQ(d["temp_folder_count"], 1);
  EXPECT_EQ(d["onedrive_count"], 1);
  EXPECT_EQ(d["duplicate_paths"], 0);  // paths are unique in the catalogue
  ASSERT_EQ(d["samples"].size(), 6u);
  EXPECT_EQ(d["samples"][0].dump(),
            fmt::format(R"({{"id":{},"file_path":"{}","file_name":"good.jpg","file_size":1234,"media_type":"photo"}})",
                        good, (app.photos / "good.jpg").string()));
  // The keys are compared as a list, so their order in the reply is fixed as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total_missing", "by_type", "by_extension", "zero_size_count",
                                            "temp_folder_count", "onedrive_count", "duplicate_paths", "samples",
                                            "test_results"}));

  const auto& tests = d["test_results"];
  // Six samples are reported but only the first five are tried out, in the order of the samples.
  ASSERT_EQ(tests.size(), 5u);
  EXPECT_EQ(tests[0], fmt::format("[{}] exists=true, db=1234B, disk={}B, failed=false, header=[ff d8 ff e0 00 10 4a 46 "
                                  "49 46 00 01 01 00 00 01], thumb=OK: generated successfully",
                                  good, fs::file_size(app.photos / "good.jpg")))
      << tests[0];
  // rfind with position 0 looks for the text at the very start, so this asks whether the line
  // begins with it. The wording after FAIL is left open, since it can come from a lower layer.
  EXPECT_EQ(tests[1].get<std::string>().rfind(
                fmt::format("[{}] exists=false, db=99B, disk=0B, failed=true, header=[], thumb=FAIL: ", missing), 0),
            0u)
      << tests[1];
  EXPECT_EQ(tests[2].get<std::string>().rfind(fmt::format("[{}] exists=true, db=50B, disk=0B, failed=false, header=[], "
                                                          "thumb=FAIL: File is 0 bytes",
                                                          emptied),
                                              0),
            0u)
      << tests[2];

  // The tests ran in a private folder that is gone again; the planted file is untouched.
  for (const auto& entry : fs::directory_iterator(app.tmp.path())) {
    EXPECT_EQ(entry.path().filename().string().find("velvio-diag"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(fs::file_size(app.tmp / ("diag_thumb_" + std::to_string(emptied) + ".jpg")), 10u);

  const std::string log = logs.text();
  for (const char* line : {"=== MISSING THUMBNAIL DIAGNOSIS ===", "Total missing: 6",
                           "By type: [(\"photo\", 5), (\"video\", 1)]", "By extension: [(\"jpg\", 3), ",
                           "Zero-size files: 1", "In TempParent folders: 1", "In OneDrive: 1", "Duplicate file paths: 0",
                           "  Test: ["}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(Diagnosis, SampleLimit) {
  DiagnosisFixture app;
  for (int i = 0; i < 8; ++i) app.add_media(0, app.photos / fmt::format("m{}.jpg", i));
  struct Case {
    Json limit;
    size_t samples, tests;
  };
  // null leaves the argument out, and -1 acts the same: all 8 rows are listed. 0 is a real limit
  // and lists none. The number of tests is the smaller of the sample count and 5, so 8 gives 5 and
  // 3 gives 3.
  for (const Case& c : {Case{nullptr, 8, 5}, Case{3, 3, 3}, Case{0, 0, 0}, Case{-1, 8, 5}}) {
    Json args = Json::object();
    if (!c.limit.is_null()) args["sampleLimit"] = c.limit;
    Json d = app.ok("diagnose_missing_thumbnails", args);
    EXPECT_EQ(d["samples"].size(), c.samples) << c.limit;
    EXPECT_EQ(d["test_results"].size(), c.tests) << c.limit;
  }
}

TEST(Diagnosis, DatabaseErrorBeforeAnyReportLine) {
  DiagnosisFixture app;
  // Renaming the column makes the query fail. No heading may have been logged by then, so the
  // figures have to be read before the first report line is written.
  app.sql("ALTER TABLE media RENAME COLUMN thumbnail_generated TO thumb_done");
  LogCapture logs;
  EXPECT_EQ(app.error("diagnose_missing_thumbnails").rfind("Database error: ", 0), 0u);
  EXPECT_EQ(logs.text().find("MISSING THUMBNAIL"), std::string::npos);
}

TEST(ThumbnailCleanup, RefusesCacheFoldersThatAreLinks) {
  // A shared `thumbnails` or `previews` folder (or `.velvio` itself) that is a link leads out of
  // the root: nothing in the folder it names is touched, subfolders included.
  for (const char* linked : {".velvio/thumbnails", ".velvio/previews", ".velvio"}) {
    // Built anew in each round, so that the link and the local files of one case cannot affect the
    // next.
    CacheFixture app;
    const fs::path root = app.dir / "share";
    db::set_setting(*app.state.db->lock_write(), "sync_shared_root", root.string());
    const fs::path elsewhere = app.dir / "elsewhere";
    write_file(elsewhere / "keep.jpg", 10);
    write_file(elsewhere / "thumbnails" / "keep.jpg", 10);
    write_file(elsewhere / "previews" / "deep" / "keep.jpg", 10);
    // Only the parent is created, because the link itself must take the last name: that is the
    // root for ".velvio" and root/.velvio for the other two.
    fs::create_directories((root / linked).parent_path());
    // For ".velvio" the link names the folder that holds thumbnails and previews, so a sweep that
    // followed it would find files in both. The other two name "deep", which does not exist until
    // the next line writes into it.
    fs::create_directory_symlink(std::string(linked) == ".velvio" ? elsewhere : elsewhere / "deep", root / linked);
    write_file(elsewhere / "deep" / "keep.jpg", 10);
    write_file(app.thumbs / "orphan.jpg", 4);  // the local cache is still swept

    LogCapture logs;
    const Json result = app.ok("cleanup_orphaned_thumbnails");
    // The single deletion is orphan.jpg in the local cache. It shows that the command went on
    // after refusing the linked folder.
    EXPECT_EQ(result["thumbnails_deleted"], 1) << linked << result.dump();
    for (const char* kept : {"keep.jpg", "thumbnails/keep.jpg", "previews/deep/keep.jpg", "deep/keep.jpg"})
      EXPECT_TRUE(fs::exists(elsewhere / kept)) << linked << ": " << kept;
    EXPECT_NE(logs.text().find("is not a real folder"), std::string::npos) << logs.text();
  }
}

TEST(ThumbnailCleanup, ScratchFoldersOfAKilledJobGoAtStartAndInTheCleanUpButNotThoseInUse) {
  CacheFixture app;
  const fs::path root = app.dir / "share";
  db::set_setting(*app.state.db->lock_write(), "sync_shared_root", root.string());
  const fs::path shared_thumbs = root / ".velvio" / "thumbnails";
  const fs::path killed_at_start = app.thumbs / ".velvio-making-Ab12Cd";
  const fs::path killed_later = app.previews / ".velvio-making-Ef34Gh";
  const fs::path old_in_root = shared_thumbs / ".velvio-making-Ij56Kl";
  const fs::path fresh_in_root = shared_thumbs / ".velvio-making-Mn78Op";  // another PC's job may use it
  // Every scratch folder holds a file, so removing one has to include its contents.
  for (const fs::path& folder : {killed_at_start, old_in_root, fresh_in_root}) write_file(folder / "0.jpg", 10);
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // This has to come after the file is written, because creating an entry in a folder renews the
  // folder's modification time.
  fs::last_write_time(old_in_root, two_hours_ago);
  write_file(app.thumbs / ".velvio-making-notes", 1);  // a file of that name is no scratch folder

  // Age matters only under the shared root: the folder of two hours ago goes and the fresh one
  // stays. In the local cache a folder that no running job uses goes at once, however new it is.
  services::remove_abandoned_scratch_folders(root.string());
  EXPECT_FALSE(fs::exists(killed_at_start));
  EXPECT_FALSE(fs::exists(old_in_root));
  EXPECT_TRUE(fs::exists(fresh_in_root / "0.jpg"));
  EXPECT_TRUE(fs::exists(app.thumbs / ".velvio-making-notes"));

  // A later kill leaves one more; the clean-up runs while a job of this program makes a thumbnail.
  write_file(killed_later / "7.jpg", 10);
  const int64_t live = app.add_media(0, "/pictures/a.jpg");
  services::CacheFolders job(std::nullopt, true);
  const platform::FileBelow target = job.file(services::CacheKind::Thumbnail, {"/pictures/a.jpg", std::nullopt}, live);
  // The command is invoked from inside the callback, while the job's scratch folder exists and is
  // in use. If the clean-up removed that folder, the stream could not create its file, and the
  // thumbnail expected below would not appear.
  job.store(target, [&](const fs::path& fresh) {
    app.ok("cleanup_orphaned_thumbnails");
    std::ofstream(fresh) << "made";  // into the job's scratch folder, which must still be there
  });
  EXPECT_TRUE(fs::exists(app.thumbs / (std::to_string(live) + ".jpg")));
  EXPECT_FALSE(fs::exists(killed_later));
}
