/*
 * Runs the folder scanner and the directory walker over small trees built on disk, and checks what
 * ends up in the catalogue. A scanner test writes files, registers a source, scans it, then
 * compares the returned counts and errors with the media rows, the recorded events and, in some
 * tests, the captured log. The database and event sink belong to a fixture made anew for each
 * test, so ids and counts start fresh. The fixture's helpers take the write lock for the length of
 * their own call. The walker test needs no database and watches the process's open handles
 * instead.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "services/app_state.h"
#include "db/database.h"
#include "db/queries.h"
#include "db/settings.h"
#include "db/sources.h"
#include "platform/dir_walker.h"
#include "services/scanner.h"
#include "support/app_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "core/error.h"

using namespace velvio;
using velvio::services::scan_folder;
using velvio::services::ScanResult;
using velvio::test::RecordingEventSink;
using velvio::test::TempDir;
using velvio::test::write_file;
namespace fs = std::filesystem;

namespace {

// `dir` comes first because `db` and `root` are built from it. Members are destroyed in reverse
// order, so the database goes before the folder that holds its file.
struct ScanFixture {
  TempDir dir;
  std::unique_ptr<db::Database> db = db::init_database_at(dir / "velvio.db");
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  AppState app;
  // Lies beside velvio.db and not above it, so a scan of `root` does not meet the database file.
  // Tests put whatever must stay out of the scan next to it, under `dir`.
  fs::path root = dir / "photos";

  ScanFixture() {
    app.events = events;
    fs::create_directories(root);
  }
  int64_t add_source(const fs::path& path) {
    auto conn = db->lock_write();
    return db::insert_source(*conn, path.string(), std::nullopt);
  }
  // The path is passed apart from the source id, so a test can scan a folder that the source was
  // not registered for, such as a missing one. Errors thrown by the scan reach the caller.
  ScanResult scan(int64_t source, const fs::path& path, bool recursive = true) {
    auto conn = db->lock_write();
    return scan_folder(*conn, source, path.string(), recursive, app);
  }
  // Every media row by its stored path, trashed rows included, since the query has no filter. Two
  // rows with one path would fall together here, so a size check on the map counts distinct paths.
  std::map<std::string, db::MediaDetail> rows() {
    auto conn = db->lock_write();
    std::map<std::string, db::MediaDetail> out;
    auto stmt = conn->prepare("SELECT id FROM media");
    while (stmt.step()) {
      // `value()` throws if a listed id has no detail row, which fails the test instead of leaving
      // the row out.
      auto detail = db::get_media_detail_row(*conn, stmt.get_int(0)).value();
      out[detail.file_path] = detail;
    }
    return out;
  }
};

// Stored paths have their folder resolved, so expected ones must be too. This follows a link at
// the end of the path as well, and throws if nothing is there. For a link's own row, resolve the
// folder and append the name, as done for link.jpg below.
std::string canonical_text(const fs::path& p) { return fs::canonical(p).string(); }

}  // namespace

TEST(Scanner, MixedTreeGivesTheRightRowsCountsAndErrors) {
  ScanFixture f;
  const fs::path& r = f.root;
  write_file(r / "a.jpg", 100);
  write_file(r / "B.JPG", 200);
  write_file(r / "clip.MOV", 300);
  write_file(r / ".hidden.jpg", 10);  // hidden files are not passed over
  write_file(r / "empty.png", 0);     // found, skipped
  write_file(r / "notes.txt", 10);
  write_file(r / "noext", 10);
  write_file(r / "sub" / "c.webp", 40);
  write_file(r / "sub" / "deeper" / "d.cr2", 50);
  write_file(r / "old.jpg", 60);
  write_file(r / "bad\xff" "name.jpg", 70);  // not valid UTF-8: left out
  // This t.jpg and the two after it have a supported extension, so only the folders above them
  // keep them out. They appear in none of the counts.
  write_file(r / ".velvio" / "thumbnails" / "t.jpg", 10);
  write_file(r / "x" / "TempParent" / "t.jpg", 10);
  write_file(r / "Temporary Folder" / "t.jpg", 10);
  write_file(f.dir / "outside" / "target.jpg", 80);
  fs::create_directory_symlink(r, r / "sub" / "loop");           // a link back to the top: not followed
  fs::create_symlink(f.dir / "outside" / "target.jpg", r / "link.jpg");  // stored where it lies, read through
  fs::create_symlink(r / "missing.jpg", r / "broken.jpg");      // cannot be resolved
  timespec old_times[2] = {{-315619200, 0}, {-315619200, 0}};    // 1960
  ASSERT_EQ(utimensat(AT_FDCWD, (r / "old.jpg").c_str(), old_times, 0), 0);
  // An unreadable folder is a walk error, dropped without a trace (root reads it anyway).
  write_file(r / "locked" / "inside.jpg", 90);
  fs::permissions(r / "locked", fs::perms::none);
  const bool locked_is_readable = geteuid() == 0;

  int64_t source = f.add_source(r);
  ScanResult result = f.scan(source, r);
  fs::permissions(r / "locked", fs::perms::owner_all);

  const uint64_t extra = locked_is_readable ? 1 : 0;
  // a, B, clip, hidden, empty, c, d, old, link, broken (+ locked/inside)
  EXPECT_EQ(result.source_id, source);
  EXPECT_EQ(result.files_found, 10 + extra);
  // Of the ten files found, empty.png is skipped and broken.jpg ends as an error, which leaves
  // eight added.
  EXPECT_EQ(result.files_added, 8 + extra);
  EXPECT_EQ(result.files_skipped, 1u);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0],
            "Failed to get absolute path for \"" + (r / "broken.jpg").string() + "\": No such file or directory");
  // Each file found ends in exactly one of the three tallies: 8 + 1 + 1 = 10.
  EXPECT_EQ(result.files_found, result.files_added + result.files_skipped + result.errors.size());

  auto rows = f.rows();
  EXPECT_EQ(rows.size(), 8 + extra);
  const auto& a = rows.at(canonical_text(r / "a.jpg"));
  EXPECT_EQ(a.file_name, "a.jpg");
  EXPECT_EQ(a.file_size, 100);
  EXPECT_EQ(a.media_type, "photo");
  EXPECT_TRUE(a.date_modified.has_value());
  EXPECT_EQ(rows.at(canonical_text(r / "clip.MOV")).media_type, "video");
  EXPECT_EQ(rows.at(canonical_text(r / "sub" / "deeper" / "d.cr2")).media_type, "photo");
  // A modification time before 1970 is stored as no date at all, and the file is still added.
  EXPECT_EQ(rows.at(canonical_text(r / "old.jpg")).date_modified, std::nullopt);
  // The row carries the link's own path and name but the target's size, 80 bytes. The next check
  // but one makes sure the target did not get a row under its real path.
  const auto& linked = rows.at(canonical_text(r) + "/link.jpg");
  EXPECT_EQ(linked.file_name, "link.jpg");
  EXPECT_EQ(linked.file_size, 80);
  EXPECT_EQ(rows.count(canonical_text(f.dir / "outside" / "target.jpg")), 0u);
  // The three bytes are the UTF-8 replacement character. The name must not slip in under a
  // repaired spelling, which would point to no file on disk.
  EXPECT_EQ(rows.count(canonical_text(r) + "/bad\xEF\xBF\xBDname.jpg"), 0u);
  EXPECT_EQ(rows.count(canonical_text(r / "empty.png")), 0u);
  {
    // The block gives the read connection back before the write lock is taken further down.
    auto conn = f.db->lock_read();
    // Counts rows that break either rule, so zero means that each row belongs to this source and
    // that the scan has marked none as hashed.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM media WHERE hash_computed = TRUE OR source_id <> " +
                              std::to_string(source)),
              0);
    EXPECT_TRUE(db::get_source_by_id(*conn, source)->last_scanned_at.has_value());
    // The new rows went into the name search's index at the end of the scan.
    EXPECT_EQ(conn->query_int("SELECT indexed_through FROM media_name_grams_mark"),
              conn->query_int("SELECT MAX(id) FROM media"));
  }

  auto progress = f.events->payloads("scan-progress");
  ASSERT_FALSE(progress.empty());
  // The closing event repeats the final totals, with an empty file name and "Complete" in place of
  // a folder.
  EXPECT_EQ(progress.back(), (Json{{"files_found", result.files_found},
                                   {"files_added", result.files_added},
                                   {"files_skipped", result.files_skipped},
                                   {"current_file", ""},
                                   {"current_folder", "Complete"}}));
  // The end of a scan shows only in that last progress event; `scan_folder` sends no event of this
  // name itself.
  EXPECT_TRUE(f.events->payloads("scan-complete").empty());
  for (const auto& event : f.events->events()) {
    EXPECT_NO_THROW((void)event.payload.dump());  // every text is valid UTF-8
  }

  // A rescan adds nothing; a row in the trash still counts as catalogued and stays there.
  {
    auto conn = f.db->lock_write();
    conn->prepare("UPDATE media SET is_deleted = TRUE WHERE file_path = ?1").bind(1, canonical_text(r / "a.jpg")).execute();
  }
  ScanResult again = f.scan(source, r);
  EXPECT_EQ(again.files_found, result.files_found);
  EXPECT_EQ(again.files_added, 0u);
  EXPECT_EQ(again.files_skipped, result.files_added + result.files_skipped);
  EXPECT_EQ(again.errors, result.errors);
  EXPECT_EQ(f.rows().size(), rows.size());
  EXPECT_TRUE(f.rows().at(canonical_text(r / "a.jpg")).id == a.id);
  auto conn = f.db->lock_read();
  EXPECT_EQ(conn->query_int("SELECT is_deleted FROM media WHERE id = " + std::to_string(a.id)), 1);
}

TEST(Scanner, RecursiveFlagAndFoldersThatCannotBeScanned) {
  ScanFixture f;
  write_file(f.root / "top.jpg", 5);
  write_file(f.root / "sub" / "inner.jpg", 5);
  int64_t source = f.add_source(f.root);
  ScanResult flat = f.scan(source, f.root, false);
  EXPECT_EQ(flat.files_found, 1u);
  EXPECT_EQ(flat.files_added, 1u);
  // The second scan meets top.jpg again and skips it as already catalogued, so only sub/inner.jpg
  // is new: 2 found = 1 added + 1 skipped.
  ScanResult deep = f.scan(source, f.root, true);
  EXPECT_EQ(deep.files_found, 2u);
  EXPECT_EQ(deep.files_added, 1u);
  EXPECT_EQ(deep.files_skipped, 1u);

  // A folder of unsupported files: nothing counted, one closing event, the stamp still written.
  write_file(f.dir / "docs" / "readme.txt", 5);
  int64_t docs = f.add_source(f.dir / "docs");
  size_t before = f.events->events().size();
  ScanResult empty = f.scan(docs, f.dir / "docs");
  // None of the counts can be below zero, so a sum of zero means that each one is zero.
  EXPECT_EQ(empty.files_found + empty.files_added + empty.files_skipped, 0u);
  EXPECT_EQ(f.events->events().size(), before + 1);
  EXPECT_EQ(f.events->events().back().payload["current_folder"], "Complete");

  // A source whose own path holds one of the passed-over names yields an empty scan.
  write_file(f.dir / "Temporary Folder" / "a.jpg", 5);
  EXPECT_EQ(f.scan(source, f.dir / "Temporary Folder").files_found, 0u);

  // Both bad paths must be refused before the first progress event goes out; the count is compared
  // again after the loop.
  before = f.events->events().size();
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {f.dir / "nowhere", "Path does not exist: " + (f.dir / "nowhere").string()},
      {f.root / "top.jpg", "Path is not a directory: " + (f.root / "top.jpg").string()},
  };
  for (const auto& c : cases) {
    try {
      f.scan(source, c.path);
      // Reached only if the scan did not throw. It records a failure and lets the loop go on to
      // the next case.
      ADD_FAILURE() << c.path;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(f.events->events().size(), before);
}

// The table paths do not exist, so the answer comes from the text alone. A name such as ".jpg" has
// no extension, and a dot in a folder name does not count. Unsupported paths still get "photo" as
// their type, so the type does not tell whether a file is supported.
TEST(Scanner, ExtensionsMediaTypesAndFileStat) {
  struct Case {
    const char* path;
    bool supported;
    const char* type;
  } cases[] = {
      {"/p/a.jpg", true, "photo"},     {"/p/a.JPEG", true, "photo"},   {"/p/a.png", true, "photo"},
      {"/p/a.gif", true, "photo"},     {"/p/a.webp", true, "photo"},   {"/p/a.bmp", true, "photo"},
      {"/p/a.TIFF", true, "photo"},    {"/p/a.tif", true, "photo"},    {"/p/a.heic", true, "photo"},
      {"/p/a.heif", true, "photo"},    {"/p/a.CR2", true, "photo"},    {"/p/a.nef", true, "photo"},
      {"/p/a.arw", true, "photo"},     {"/p/a.dng", true, "photo"},    {"/p/a.orf", true, "photo"},
      {"/p/a.rw2", true, "photo"},     {"/p/a.mp4", true, "video"},    {"/p/a.MOV", true, "video"},
      {"/p/a.avi", true, "video"},     {"/p/a.mkv", true, "video"},    {"/p/a.wmv", true, "video"},
      {"/p/a.webm", true, "video"},    {"/p/a.txt", false, "photo"},   {"/p/jpg", false, "photo"},
      {"/p/.jpg", false, "photo"},     {"/p/a.jpg.txt", false, "photo"}, {"/p.mp4/a", false, "photo"},
      {"/p/a.\xff", false, "photo"},   {"/p/a.m\xE2\x84\xAAv", true, "video"},  // KELVIN SIGN lower-cases to k
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::is_supported_media_file(c.path), c.supported) << c.path;
    // The type comes back as a C string, so the text is compared and not the pointers.
    EXPECT_STREQ(services::media_type_for_path(c.path), c.type) << c.path;
  }

  TempDir dir;
  write_file(dir / "f.jpg", 42);
  // One nanosecond short of the next second: rounding would give 22:13:21, cutting off gives
  // 22:13:20.
  timespec times[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f.jpg").c_str(), times, 0), 0);
  auto stat = services::get_file_stat((dir / "f.jpg").string());
  EXPECT_EQ(stat.size, 42);
  EXPECT_EQ(stat.modified, "2023-11-14 22:13:20");  // UTC, truncated to whole seconds
  try {
    services::get_file_stat((dir / "gone\".jpg").string());
    ADD_FAILURE();
  } catch (const Error& e) {
    // The quote inside the file name comes out escaped by a backslash, so the quoted path stays
    // unambiguous. The system's reason is kept apart, in `causes()`.
    EXPECT_EQ(std::string(e.what()), "Failed to get metadata for: \"" + (dir / "gone\\\".jpg").string() + "\"");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory"});
  }
}

TEST(DirWalker, KeepsAtMostTheGivenNumberOfFoldersOpenAndListsEachFolderBeforeItsContents) {
  TempDir dir;
  // Two branches, each six folders deep, with a file at every level.
  fs::path branch_a = dir.path(), branch_b = dir.path();
  // Will hold 25 paths: the root, twelve folders and twelve files.
  std::set<std::string> expected{dir.path().string()};
  for (int depth = 0; depth < 6; ++depth) {
    branch_a /= "a" + std::to_string(depth);
    branch_b /= "b" + std::to_string(depth);
    for (const auto& folder : {branch_a, branch_b}) {
      write_file(folder / "f.jpg", 1);
      expected.insert(folder.string());
      expected.insert((folder / "f.jpg").string());
    }
  }
  // Counts this process's open handles through /proc, so the test needs Linux.
  auto open_fds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // Taken before the walk, so handles that were open already do not count against the walker.
  const size_t baseline = open_fds();
  size_t most_open = 0;
  std::vector<std::string> order;
  size_t files_read = 0;
  // The options are the depth limit, here none, and the number of folders that may be open at
  // once. With branches six deep and a limit of two, the walker cannot keep a whole branch open.
  platform::walk_directory(dir.path().string(), platform::WalkOptions{std::nullopt, 2}, [&](const platform::WalkEntry& e) {
    order.push_back(e.path);
    most_open = std::max(most_open, open_fds() - baseline);
    // Each entry's metadata: through its folder's handle while it is open, else (the root, and
    // folders read ahead) by its path.
    struct stat st {};
    EXPECT_TRUE(e.metadata(st)) << e.path;
    EXPECT_EQ(S_ISDIR(st.st_mode), e.type == platform::EntryType::Directory) << e.path;
    // Adds one only when the size read is the single byte written, so metadata of the wrong file
    // would not pass unnoticed.
    if (e.type == platform::EntryType::File) files_read += st.st_size == 1;
  });
  EXPECT_EQ(files_read, 12u);
  EXPECT_LE(most_open, 2u + 1u);  // the count itself opens one handle
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), expected);
  // The set above hides repeats; equal sizes show that no path was reported twice.
  EXPECT_EQ(order.size(), expected.size());
  for (size_t i = 0; i < order.size(); ++i) {
    auto parent = fs::path(order[i]).parent_path().string();
    // The root comes first and its parent is outside the walk. For every later entry the parent
    // must stand earlier in the list.
    if (i == 0) continue;
    auto it = std::find(order.begin(), order.end(), parent);
    EXPECT_TRUE(it != order.end() && it < order.begin() + static_cast<long>(i)) << order[i];
  }

  std::vector<size_t> depths;
  platform::walk_directory(dir.path().string(), platform::WalkOptions{1, 10},
                           [&](const platform::WalkEntry& e) { depths.push_back(e.depth); });
  // The root has depth 0, and a0 and b0 have depth 1. The files inside those two would have depth
  // 2 and are not reported.
  EXPECT_EQ(depths, (std::vector<size_t>{0, 1, 1}));
}

TEST(Scanner, InsertFailuresStayPerFileAndErrorsComeInWalkOrder) {
  ScanFixture f;
  // Plenty of good files, so that rows are likely to stand in the same transaction as the one that
  // gets rolled back.
  for (int i = 0; i < 30; ++i) write_file(f.root / ("f" + std::to_string(i) + ".jpg"), 10);
  write_file(f.root / "refused.jpg", 10);
  write_file(f.root / "rolls-back.jpg", 10);
  write_file(f.dir / "outside" / "target.jpg", 10);
  // Two links to one file: each is an item of its own, where the user sees it.
  fs::create_symlink(f.dir / "outside" / "target.jpg", f.root / "link1.jpg");
  fs::create_symlink(f.dir / "outside" / "target.jpg", f.root / "link2.jpg");
  fs::create_symlink(f.root / "nothing.jpg", f.root / "broken.jpg");
  // One insert fails on its own; another one takes its whole transaction down with it.
  f.db->lock_write()->execute_batch(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON media WHEN NEW.file_name = 'refused.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TEMP TRIGGER roll_back BEFORE INSERT ON media WHEN NEW.file_name = 'rolls-back.jpg' "
      "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;");

  // ABORT undoes the failing insert alone and leaves the transaction open. ROLLBACK also throws
  // away the rows inserted before it in that transaction, so those have to be written again before
  // they may count as added.
  int64_t source = f.add_source(f.root);
  ScanResult result = f.scan(source, f.root);
  // 30 plain files, refused, rolls-back, two links and the broken link make 35. Three of them
  // fail, which leaves 32.
  EXPECT_EQ(result.files_found, 35u);
  EXPECT_EQ(result.files_added, 32u);  // 30 plain files and the two links
  EXPECT_EQ(result.files_skipped, 0u);
  EXPECT_EQ(f.rows().size(), 32u);  // every row counted as added is in the catalogue

  std::map<std::string, std::string> error_by_name{
      {"broken.jpg", "Failed to get absolute path for \"" + (f.root / "broken.jpg").string() +
                         "\": No such file or directory"},
      {"refused.jpg", "Failed to insert \"" + (f.root / "refused.jpg").string() + "\": Failed to insert media: refused"},
      {"rolls-back.jpg",
       "Failed to insert \"" + (f.root / "rolls-back.jpg").string() + "\": Failed to insert media: rolled back"},
  };
  std::vector<std::string> expected;
  // Folder listings come in no fixed order, so the expected order is taken from a walk of the same
  // unchanged tree.
  platform::walk_directory(f.root.string(), {}, [&](const platform::WalkEntry& e) {
    auto it = error_by_name.find(fs::path(e.path).filename().string());
    if (it != error_by_name.end()) expected.push_back(it->second);
  });
  // broken.jpg fails when its path is resolved, the other two only at the insert, yet the list
  // must follow the walk and not the step that failed.
  EXPECT_EQ(result.errors, expected);
}

namespace {

// Holds the catalogue's write lock on a connection of its own until the scan's connection has
// given up waiting for it `release_after` times: a busy machine where another writer holds the
// lock longer than the connection's busy wait.
struct LongWriter {
  // SQLite locks work between connections, so the writer needs one of its own to stand in the
  // scan's way.
  std::unique_ptr<db::Connection> conn;
  int give_ups = 0;
  int release_after = 0;

  LongWriter(const db::Database& database, db::Connection& scanning, int release_after_give_ups)
      : conn(database.open_job_connection()), release_after(release_after_give_ups) {
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write.
    conn->execute_batch("BEGIN IMMEDIATE");
    // This replaces the scanning connection's own busy wait and hands SQLite a bare pointer to
    // this object. The object must stay where it is until another handler is set.
    sqlite3_busy_handler(scanning.handle(), &LongWriter::give_up, this);
  }
  // The busy wait runs out at once; the writer lets go when its time has come.
  static int give_up(void* self, int) {
    auto* writer = static_cast<LongWriter*>(self);
    // Equality, so that the COMMIT runs once: a second one would find no open transaction.
    if (++writer->give_ups == writer->release_after) writer->conn->execute_batch("COMMIT");
    // Zero tells SQLite to stop waiting, and the blocked statement fails as busy. That holds for
    // the releasing call too, so only a later attempt can succeed.
    return 0;
  }
};

}  // namespace

TEST(Scanner, AFileThatFoundTheCatalogueOnlyBusyIsRetriedAndEachFileErrorIsLogged) {
  velvio::test::LogCapture log;
  ScanFixture f;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "refused.jpg"}) write_file(f.root / name, 10);
  // A TEMP trigger exists only on the connection that made it. It fires here because the scan runs
  // on the write connection as well.
  f.db->lock_write()->execute_batch(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON media WHEN NEW.file_name = 'refused.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  int64_t source = f.add_source(f.root);

  ScanResult result;
  {
    auto conn = f.db->lock_write();
    // Needs the very connection the scan will use, so `scan_folder` is called directly here and
    // not through `f.scan`. Four attempts fail as busy before the lock is free.
    LongWriter writer(*f.db, *conn, 4);
    result = scan_folder(*conn, source, f.root.string(), true, f.app);
    // Puts an ordinary timeout in place of the handler while `writer` still exists. Without it the
    // connection would keep a pointer to a destroyed object, and `rows()` below uses the database
    // again.
    sqlite3_busy_timeout(conn->handle(), 5000);
    EXPECT_GE(writer.give_ups, 4);
  }
  EXPECT_EQ(result.files_found, 4u);
  EXPECT_EQ(result.files_added, 3u);
  EXPECT_EQ(f.rows().size(), 3u);
  const std::string refused =
      "Failed to insert \"" + (f.root / "refused.jpg").string() + "\": Failed to insert media: refused";
  // Exactly one error: being busy leaves none behind, and the refused file is not listed twice.
  EXPECT_EQ(result.errors, std::vector<std::string>{refused});
  EXPECT_NE(log.text().find(refused), std::string::npos) << log.text();
}

namespace {

// Moves on by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// The shared folder is written by other people: inside it a link is followed only while its real
// target stays inside, while a link in an ordinary source is catalogued as before. A path that is
// not UTF-8 is left out everywhere, with one log line per folder.
TEST(Scanner, InTheSharedFolderOnlyLinksThatStayInsideAreCataloguedAndNamesNotTextAreLeftOut) {
  velvio::test::LogCapture log;
  ScanFixture f;
  const fs::path shared = f.dir / "shared";
  const fs::path private_folder = f.dir / "private";
  write_file(private_folder / "secret.jpg", 10);
  write_file(private_folder / "album" / "more.jpg", 10);
  write_file(shared / "own.jpg", 10);
  fs::create_symlink(private_folder / "secret.jpg", shared / "holiday.jpg");
  fs::create_directories(shared / "sub");
  // A relative target is resolved from the link's own folder: two steps up from shared/sub is
  // `f.dir`, so this too ends at private/secret.jpg.
  fs::create_symlink("../../private/secret.jpg", shared / "sub" / "up.jpg");
  fs::create_symlink(shared / "own.jpg", shared / "again.jpg");
  fs::create_directory_symlink(private_folder / "album", shared / "album");  // never walked into
  // The same target as holiday.jpg, but linked from an ordinary source, where it is catalogued.
  fs::create_symlink(private_folder / "secret.jpg", f.root / "linked.jpg");
  write_file(shared / "caf\xe9.jpg", 10);
  write_file(shared / "\xff.png", 10);
  write_file(f.root / "sub" / "na\xefve.jpg", 10);
  // This setting is what makes the folder the shared one, so it has to be stored before the first
  // scan.
  db::set_setting(*f.db->lock_write(), "sync_shared_root", shared.string());

  const ScanResult in_shared = f.scan(f.add_source(shared), shared);
  EXPECT_EQ(in_shared.files_found, 4u);  // own, again, holiday, up
  // own.jpg and again.jpg are added. The two links that lead out are counted as skipped, not as
  // errors.
  EXPECT_EQ(in_shared.files_added, 2u);
  EXPECT_EQ(in_shared.files_skipped, 2u);
  EXPECT_TRUE(in_shared.errors.empty());
  const ScanResult ordinary = f.scan(f.add_source(f.root), f.root);
  EXPECT_EQ(ordinary.files_added, 1u);

  std::set<std::string> paths;
  for (const auto& [path, row] : f.rows()) paths.insert(path);
  // again.jpg has a row beside own.jpg although both lead to one file, because a link is stored
  // under its own path.
  EXPECT_EQ(paths, (std::set<std::string>{canonical_text(shared) + "/own.jpg", canonical_text(shared) + "/again.jpg",
                                          canonical_text(f.root) + "/linked.jpg"}));
  const std::string text = log.text();
  EXPECT_EQ(occurrences(text, "outside the shared folder"), 2u) << text;
  // Three names are left out but only two lines are logged: two of the names share a folder.
  EXPECT_EQ(occurrences(text, "whose names are not valid UTF-8"), 2u) << text;  // two folders
  // Which of the two names the line shows depends on the listing order, so either will do. The bad
  // byte appears as a \x escape.
  EXPECT_TRUE(text.find("caf\\xE9.jpg") != std::string::npos || text.find("\\xFF.png") != std::string::npos) << text;

  // A second scan adds nothing and does not log the links again.
  EXPECT_EQ(f.scan(in_shared.source_id, shared).files_added, 0u);
  // The capture covers both scans, so a total still at two means that the second one logged no
  // link.
  EXPECT_EQ(occurrences(log.text(), "outside the shared folder"), 2u);
}
