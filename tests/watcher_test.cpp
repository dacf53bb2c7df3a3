/*
 * Tests the folder watcher in two ways: by changing real files in a watched folder and waiting for
 * their rows and events, and by handing made-up notifications straight to on_watch_event. A
 * notification becomes an entry in a shared map of pending events; take_settled_events moves
 * entries out once they have waited long enough, and process_settled_events turns them into
 * catalogue rows and events. Starting and stopping a watcher by hand is done under the watcher
 * state's mutex, while the pending map has a mutex of its own. A running watcher works in the
 * background, so its tests wait for a condition, and often show that a file was passed over by
 * waiting for one written after it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/log.h"
#include "db/database.h"
#include "db/queries.h"
#include "db/settings.h"
#include "db/sources.h"
#include "services/jobs/job_runner.h"
#include "services/scanner.h"
#include "services/watcher.h"
#include "support/app_fixture.h"
#include "support/wait.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace velvio;
using namespace std::chrono_literals;
using velvio::platform::FileChange;
using velvio::platform::FileEvent;
using velvio::services::PendingEvent;
using velvio::services::PendingEvents;
using velvio::test::RecordingEventSink;
using velvio::test::LogCapture;
using velvio::test::TempDir;
using velvio::test::wait_until;
using velvio::test::write_file;
namespace fs = std::filesystem;

namespace {

// A catalogue, a watched folder and the application state, with delays of a few milliseconds.
struct WatchFixture {
  // Members are destroyed in reverse order, so the folder outlasts the database and whatever still
  // writes into it.
  TempDir dir;
  fs::path catalogue = dir / "velvio.db";
  std::unique_ptr<db::Database> database = db::init_database_at(catalogue);
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  AppState app;
  // A subfolder, so that the catalogue file and the staging folders beside it lie outside what is
  // watched.
  fs::path root = dir / "photos";

  explicit WatchFixture(WatcherConfig config = fast_config()) {
    // The path has to be set before WatcherState is built from config below.
    config.catalogue_path = catalogue;
    // The deleter does nothing because database already owns the object; an ordinary shared_ptr
    // would delete it a second time.
    app.db = std::shared_ptr<db::Database>(database.get(), [](db::Database*) {});
    app.watcher = std::make_shared<WatcherState>(config);
    app.events = events;
    fs::create_directories(root);
  }
  ~WatchFixture() { app.watcher.reset(); }  // stops every watcher before the catalogue goes

  // With the default configuration each file would take three seconds, as the last test shows;
  // here it settles after 60 ms, and the start-up pass begins without a delay.
  static WatcherConfig fast_config() {
    WatcherConfig config;
    config.settle_delay = 60ms;
    config.poll_interval = 5ms;
    config.auto_start_delay = 0ms;
    return config;
  }

  // insert_source is not given the subfolder flag, so the flag is set by an update and the row
  // read back: the returned source then carries the final value. All three steps happen under one
  // write lock.
  db::Source add_source(const fs::path& path, bool recursive = true) {
    auto conn = database->lock_write();
    int64_t id = db::insert_source(*conn, path.string(), std::nullopt);
    conn->prepare("UPDATE sources SET scan_subfolders = ?1 WHERE id = ?2").bind_all(recursive, id).execute();
    return *db::get_source_by_id(*conn, id);
  }
  // The mutex is held because the start-up pass may change the same list of watchers from another
  // thread.
  void watch(const db::Source& source) {
    std::lock_guard lock(app.watcher->mutex);
    services::start_watcher(*app.watcher, source, app);
  }
  // The stored size of a path, none while it is not catalogued.
  std::optional<int64_t> stored_size(const fs::path& path) {
    auto conn = database->lock_read();
    auto stmt = conn->prepare("SELECT file_size FROM media WHERE file_path = ?1");
    // Rows hold resolved paths, so the argument is resolved too. weakly_canonical also accepts a
    // file that does not exist, where canonical would throw.
    stmt.bind(1, fs::weakly_canonical(path).string());
    if (!stmt.step()) return std::nullopt;
    return stmt.get_int(0);
  }
  // A query without an answer gives -1, so it cannot pass for an empty table.
  int64_t row_count() { return database->lock_read()->query_int("SELECT COUNT(*) FROM media").value_or(-1); }
  size_t added_events_for(const fs::path& path) {
    size_t n = 0;
    // Each comparison adds 1 or 0, and the path is resolved because the events carry it in that
    // form.
    for (const auto& e : events->payloads("watcher-file-added")) n += e["file_path"] == fs::weakly_canonical(path).string();
    return n;
  }
  // The map is keyed by the path as the notification gave it, so unlike in stored_size it is not
  // resolved. The lock is needed because a running watcher changes the map.
  bool pending_has(const fs::path& path) {
    auto& pending = *app.watcher->pending_events;
    std::lock_guard lock(pending.mutex);
    return pending.entries.count(path.string()) > 0;
  }
};

}  // namespace

TEST(Watcher, FilesAddedRenamedInAndWrittenSlowlyReachTheCatalogueOnceWithTheirFinalSize) {
  WatchFixture f;
  auto source = f.add_source(f.root);
  f.watch(source);

  // Copied in at once.
  write_file(f.root / "a.jpg", 100);
  // Renamed in from outside the watched folder.
  write_file(f.dir / "staging" / "b.mp4", 200);
  // A rename brings neither a write nor a close into the watched folder, only the arrival of a
  // finished file.
  fs::rename(f.dir / "staging" / "b.mp4", f.root / "b.mp4");
  // A new subfolder, with a file written right after it appears.
  write_file(f.root / "new" / "deeper" / "c.png", 300);
  // Written slowly: the first part sits long enough to be taken, the rest follows later.
  const fs::path slow = f.root / "slow.jpg";
  // Opened by hand because the file has to stay open between the two writes.
  int fd = ::open(slow.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "12345", 5), 5);

  ASSERT_TRUE(wait_until([&] { return f.stored_size(f.root / "a.jpg") && f.stored_size(f.root / "b.mp4") &&
                                      f.stored_size(f.root / "new" / "deeper" / "c.png"); }));
  // Staying quiet for the settle delay is enough to be taken while still open. Without this wait
  // both writes could fall into one delay, and only the final size would ever be stored.
  ASSERT_TRUE(wait_until([&] { return f.stored_size(slow) == 5; }));
  ASSERT_EQ(::write(fd, "67890", 5), 5);
  ::close(fd);
  // The path is already catalogued by now, so its row goes from 5 to 10 bytes and no second row
  // appears.
  ASSERT_TRUE(wait_until([&] { return f.stored_size(slow) == 10; }));

  EXPECT_EQ(f.stored_size(f.root / "a.jpg"), 100);
  EXPECT_EQ(f.stored_size(f.root / "b.mp4"), 200);
  EXPECT_EQ(f.stored_size(f.root / "new" / "deeper" / "c.png"), 300);
  EXPECT_EQ(f.row_count(), 4);
  for (const auto& name : {"a.jpg", "b.mp4", "new/deeper/c.png", "slow.jpg"}) {
    // slow.jpg was stored twice but announced once: a new size for a known file sends no further
    // "added" event.
    EXPECT_EQ(f.added_events_for(f.root / name), 1u) << name;
  }
  auto events = f.events->payloads("watcher-file-added");
  auto video = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["file_name"] == "b.mp4"; });
  ASSERT_NE(video, events.end());
  EXPECT_EQ(*video, (Json{{"source_id", source.id},
                          {"event_type", "created"},
                          {"file_path", fs::canonical(f.root / "b.mp4").string()},
                          {"file_name", "b.mp4"}}));
  auto conn = f.database->lock_read();
  EXPECT_EQ(conn->query_text("SELECT media_type FROM media WHERE file_name = 'b.mp4'"), "video");
}

// No watcher runs here. The notifications and the current time are handed in, so the outcome does
// not depend on how fast the test runs.
TEST(Watcher, FileStillOpenForWritingWaitsUntilClosedOrQuiet) {
  PendingEvents pending;
  const std::string path = "/w/a.jpg";
  auto notify = [&](FileChange change, int64_t source = 1) {
    services::on_watch_event(source, pending, FileEvent{change, path});
  };
  notify(FileChange::Created);
  notify(FileChange::Written);
  notify(FileChange::Written, 2);  // an overlapping source: the first one keeps the entry
  ASSERT_EQ(pending.entries.size(), 1u);
  PendingEvent& entry = pending.entries.at(path);
  EXPECT_EQ(entry.source_id, 1);
  EXPECT_TRUE(entry.writing);

  const auto t0 = entry.first_seen;
  const auto settle = std::chrono::milliseconds(3000);
  // Only the entry's own source may take it, and it must have been first seen at least 3000 ms
  // ago: 2999 waits, 3000 goes. If the file is still open, the last notification must be that old
  // as well, so 9000 ms of age with a write 10 ms ago still waits. A negative age counts as too
  // young.
  struct Case {
    const char* what;
    int64_t source;
    std::chrono::milliseconds first_seen_ago, last_seen_ago;
    bool writing;
    bool taken;
  } cases[] = {
      {"too young", 1, 2999ms, 0ms, false, false},
      {"settled and closed", 1, 3000ms, 0ms, false, true},
      {"other source's entry", 2, 9000ms, 9000ms, false, false},
      {"still being written", 1, 9000ms, 10ms, true, false},
      {"open but quiet for the delay", 1, 9000ms, 3000ms, true, true},
      {"first seen in the future", 1, -5ms, -5ms, false, false},
  };
  for (const auto& c : cases) {
    PendingEvents map;
    const auto now = t0 + 10s;
    map.entries[path] = PendingEvent{path, now - c.first_seen_ago, 1, now - c.last_seen_ago, c.writing};
    auto taken = services::take_settled_events(map, c.source, settle, now);
    EXPECT_EQ(taken.size(), c.taken ? 1u : 0u) << c.what;
    // Taking an entry also removes it from the map; left there, it would be handed out again at
    // the next look.
    EXPECT_EQ(map.entries.size(), c.taken ? 0u : 1u) << c.what;
  }

  notify(FileChange::WriteClosed);
  EXPECT_FALSE(pending.entries.at(path).writing);
  EXPECT_EQ(pending.entries.at(path).first_seen, t0);  // later notifications do not lengthen the wait
  // A metadata change after the close must not mark the file as open again, or it would have to
  // wait for a quiet spell it does not need.
  notify(FileChange::MetadataChanged);
  EXPECT_FALSE(pending.entries.at(path).writing);
}

TEST(Watcher, NotificationsThatAddNothing) {
  TempDir dir;
  // A real folder with a photo's extension: the name alone would let it through, so the disk has
  // to be asked.
  fs::create_directories(dir / "folder.jpg");
  PendingEvents pending;
  // Apart from the folder none of these paths exist, but that is not what keeps them out: the
  // previous test gets an entry for a path that does not exist either. What counts is the kind of
  // change, the extension or the .velvio folder.
  for (const auto& [change, path] : std::vector<std::pair<FileChange, fs::path>>{
           {FileChange::Created, dir / "folder.jpg"},  // a directory
           {FileChange::Created, dir / ".velvio" / "thumbnails" / "1.jpg"},
           {FileChange::Created, dir / "notes.txt"},
           {FileChange::Removed, dir / "gone.jpg"},
           {FileChange::MovedOut, dir / "away.jpg"},
       }) {
    services::on_watch_event(1, pending, FileEvent{change, path.string()});
  }
  // Errors from the watch come in through the same function as file events and must leave the map
  // alone.
  services::on_watch_event(1, pending, platform::WatchError{"event queue overflow: changes were lost", {}});
  EXPECT_TRUE(pending.entries.empty());
}

TEST(Watcher, OnlyTheFolderItselfWithoutSubfoldersAndNeverTheSystemsOwnFolder) {
  WatchFixture f;
  fs::create_directories(f.root / "sub");
  f.watch(f.add_source(f.root, false));
  write_file(f.root / "sub" / "inner.jpg", 10);
  write_file(f.root / ".velvio" / "thumb.jpg", 10);
  write_file(f.root / "top.jpg", 10);
  // Notifications arrive in order, so the earlier ones would have settled before this one.
  ASSERT_TRUE(wait_until([&] { return f.stored_size(f.root / "top.jpg").has_value(); }));
  EXPECT_EQ(f.row_count(), 1);
  EXPECT_FALSE(f.pending_has(f.root / "sub" / "inner.jpg"));
  EXPECT_FALSE(f.pending_has(f.root / ".velvio" / "thumb.jpg"));
}

// The watcher adds exactly what a scan of the folder would: no 0-byte file, pipe, device or
// cloud client's temporary copy.
TEST(Watcher, PassesOverWhatTheScanPassesOver) {
  WatchFixture f;
  const db::Source source = f.add_source(f.root);
  f.watch(source);
  write_file(f.root / "empty.jpg", 0);
  ASSERT_EQ(::mkfifo((f.root / "pipe.jpg").c_str(), 0600), 0);
  // The name is that of a photo but the link leads to a device, so the type of the target has to
  // decide.
  fs::create_symlink("/dev/zero", f.root / "zero.jpg");
  // The parent folder's name is what marks this as a temporary copy; the file's own name is
  // ordinary.
  write_file(f.root / "TempParent" / "copy.jpg", 10);
  write_file(f.root / "top.jpg", 10);
  ASSERT_TRUE(wait_until([&] { return f.stored_size(f.root / "top.jpg").has_value(); }));
  // Each of the others was noticed before the photo and would have settled by now.
  ASSERT_TRUE(wait_until([&] { return !f.pending_has(f.root / "empty.jpg") && !f.pending_has(f.root / "pipe.jpg"); }));
  EXPECT_EQ(f.row_count(), 1);

  // The scan serves as a cross-check: had the watcher passed over a file that a scan accepts,
  // files_added would be above zero.
  const auto result = services::scan_folder(*f.database->lock_write(), source.id, f.root.string(), true, f.app);
  EXPECT_EQ(result.files_added, 0u);
  EXPECT_EQ(f.row_count(), 1);
}

// In the shared folder a link that leads out of it is passed over, and anywhere a name that is not
// UTF-8, each folder of those logged once: as the scan does.
TEST(Watcher, PassesOverLinksLeadingOutOfTheSharedFolderAndNamesNotText) {
  LogCapture log;
  WatchFixture f;
  write_file(f.dir / "private" / "secret.jpg", 10);
  // Makes the watched root the shared folder, which is what brings in the rule on links:
  // holiday.jpg leads out of it, again.jpg stays within.
  db::set_setting(*f.database->lock_write(), "sync_shared_root", f.root.string());
  const db::Source source = f.add_source(f.root);
  write_file(f.root / "own.jpg", 10);
  fs::create_symlink(f.dir / "private" / "secret.jpg", f.root / "holiday.jpg");
  fs::create_symlink(f.root / "own.jpg", f.root / "again.jpg");
  // In UTF-8 a byte \xe9 must be followed by continuation bytes, which the dot is not, and \xff
  // cannot occur at all.
  write_file(f.root / "caf\xe9.jpg", 10);
  write_file(f.root / "\xff.png", 10);

  PendingEvents& pending = *f.app.watcher->pending_events;
  for (const char* name : {"own.jpg", "holiday.jpg", "again.jpg", "caf\xe9.jpg", "\xff.png"}) {
    services::on_watch_event(source.id, pending, FileEvent{FileChange::WriteClosed, (f.root / name).string()});
  }
  // holiday.jpg is one of the three: a link leading outside still gets an entry and is dropped
  // only when the entries are processed.
  EXPECT_EQ(pending.entries.size(), 3u);  // the names that are not text never wait
  WatcherConfig config = f.app.watcher->config;
  config.catalogue_path = f.catalogue;
  // A delay of zero takes all three entries at once, and processing them in this thread means the
  // rows can be read as soon as it returns.
  services::process_settled_events(services::take_settled_events(pending, source.id, 0ms, std::chrono::steady_clock::now()),
                                   config, *f.events);

  std::set<std::string> stored;
  auto conn = f.database->lock_read();
  for (auto stmt = conn->prepare("SELECT file_path FROM media"); stmt.step();) stored.insert(stmt.get_text(0));
  const std::string real = fs::canonical(f.root).string();
  // again.jpg is stored under the link's own name, not that of its target. stored_size would
  // resolve it to own.jpg, so the paths are read from the table here.
  EXPECT_EQ(stored, (std::set<std::string>{real + "/own.jpg", real + "/again.jpg"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("outside the shared folder"), std::string::npos) << text;
  const std::string not_text = "whose names are not valid UTF-8";
  EXPECT_NE(text.find(not_text), std::string::npos) << text;
  // The first and the last occurrence are at the same place only if the text is there once.
  EXPECT_EQ(text.find(not_text), text.rfind(not_text)) << text;  // one folder, one line
}

TEST(Watcher, ChangedCatalogueFileAddsNothingAndStoppedWatcherSeesNothing) {
  WatchFixture f;
  LogCapture logs("velvio_lib::services::watcher=debug");
  auto source = f.add_source(f.root);
  f.watch(source);
  f.watch(source);  // a second start replaces the first
  EXPECT_EQ(f.app.watcher->watchers.size(), 1u);

  write_file(f.root / "a.jpg", 10);
  ASSERT_TRUE(wait_until([&] { return f.stored_size(f.root / "a.jpg") == 10; }));
  write_file(f.root / "a.jpg", 10);  // same size and time: only looked up
  write_file(f.root / "empty.jpg", 0);  // zero bytes: passed over, as a scan passes over them
  write_file(f.root / "b.jpg", 10);
  ASSERT_TRUE(wait_until([&] { return f.stored_size(f.root / "b.jpg") == 10; }));
  // A file that is looked at and left alone gives no row and no event, so the log has to show that
  // its notification was handled and is not merely late.
  ASSERT_TRUE(wait_until([&] { return logs.text().find("File already in database") != std::string::npos; }));
  ASSERT_TRUE(wait_until([&] { return logs.text().find("Not adding 0-byte file") != std::string::npos; }));
  EXPECT_FALSE(f.stored_size(f.root / "empty.jpg").has_value());
  EXPECT_EQ(f.row_count(), 2);
  // Waits for two events before checking for exactly two, since an event may come a little after
  // its row.
  ASSERT_TRUE(wait_until([&] { return f.events->payloads("watcher-file-added").size() >= 2; }));
  EXPECT_EQ(f.events->payloads("watcher-file-added").size(), 2u);
  const std::string text = logs.text();
  EXPECT_NE(text.find("Starting file watcher for source " + std::to_string(source.id) + " at \"" + f.root.string() +
                      "\" (recursive: true)"),
            std::string::npos);
  // Nothing has been stopped by hand at this point, so this line comes from the second start
  // replacing the first watcher.
  EXPECT_NE(text.find("Stopping file watcher for source " + std::to_string(source.id)), std::string::npos);
  EXPECT_NE(text.find("Added watched file to database: \"" + fs::canonical(f.root / "a.jpg").string() + "\""),
            std::string::npos);

  {
    std::lock_guard lock(f.app.watcher->mutex);
    services::stop_watcher(*f.app.watcher, source.id);
    services::stop_watcher(*f.app.watcher, 999);  // no watcher: nothing happens
  }
  EXPECT_TRUE(f.app.watcher->watchers.empty());
  // Written before x.jpg, so once x.jpg is stored, a watcher still running on this folder would
  // have had at least as long to take late.jpg.
  write_file(f.root / "late.jpg", 10);
  fs::create_directories(f.dir / "other");
  f.watch(f.add_source(f.dir / "other"));
  write_file(f.dir / "other" / "x.jpg", 10);
  ASSERT_TRUE(wait_until([&] { return f.stored_size(f.dir / "other" / "x.jpg").has_value(); }));
  EXPECT_FALSE(f.stored_size(f.root / "late.jpg").has_value());
  EXPECT_FALSE(f.pending_has(f.root / "late.jpg"));
}

// Closing the application while the start-up pass still waits ends the pass at once: it starts no
// watcher, and nothing of it is left holding the state.
TEST(Watcher, ClosingDuringTheAutoStartDelayEndsThePassWithoutStartingWatchers) {
  WatcherConfig config = WatchFixture::fast_config();
  // An hour makes certain that the pass is still waiting when stop_all is called.
  config.auto_start_delay = 1h;
  WatchFixture f(config);
  LogCapture logs;
  f.add_source(f.root);
  // A source must be due for watching, or the empty list of watchers at the end would prove
  // nothing.
  f.database->lock_write()->execute_batch("UPDATE sources SET watch_enabled = TRUE");
  services::spawn_watcher_auto_start(f.app);
  f.app.jobs->stop_all();
  // The fixture's own pointer is the one left; a copy of the application state still held by the
  // pass would raise the count.
  EXPECT_EQ(f.app.watcher.use_count(), 1);
  EXPECT_TRUE(f.app.watcher->watchers.empty());
  EXPECT_EQ(logs.text().find("Auto-starting watcher"), std::string::npos);
}

TEST(Watcher, AutoStartWatchesEveryActiveWatchedSourceAndLogsTheOnesThatFail) {
  {
    WatchFixture f;
    LogCapture logs;
    // Called directly and not through spawn_watcher_auto_start, so the log can be read as soon as
    // it returns.
    services::auto_start_watchers(f.app);
    EXPECT_NE(logs.text().find("No sources with file watching enabled"), std::string::npos);
  }
  WatchFixture f;
  LogCapture logs;
  auto watched = f.add_source(f.root);
  auto missing = f.add_source(f.dir / "missing");
  fs::create_directories(f.dir / "inactive");
  auto inactive = f.add_source(f.dir / "inactive");
  fs::create_directories(f.dir / "unwatched");
  f.add_source(f.dir / "unwatched");
  {
    auto conn = f.database->lock_write();
    // Each reason for being passed over is tested by itself: "unwatched" stays active but not
    // enabled, while "inactive" is enabled here and made inactive by the next statement.
    conn->execute_batch("UPDATE sources SET watch_enabled = TRUE WHERE path NOT LIKE '%unwatched'");
    conn->prepare("UPDATE sources SET is_active = FALSE WHERE id = ?1").bind(1, inactive.id).execute();
  }
  services::spawn_watcher_auto_start(f.app);
  ASSERT_TRUE(wait_until([&] { return logs.text().find("Failed to start watcher for source") != std::string::npos &&
                                      logs.text().find("Auto-starting watcher for source " + std::to_string(watched.id)) !=
                                          std::string::npos; }));
  // The log line only announces the start, so the entry in the list is waited for as well, under
  // the mutex because the pass runs in the background.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(f.app.watcher->mutex);
    return f.app.watcher->watchers.count(watched.id) == 1;
  }));
  {
    std::lock_guard lock(f.app.watcher->mutex);
    // Neither the folder that failed nor the inactive one has left an entry behind.
    EXPECT_EQ(f.app.watcher->watchers.size(), 1u);
  }
  const std::string text = logs.text();
  EXPECT_NE(text.find(" velvio_lib] Auto-starting watcher for source " + std::to_string(missing.id) + ": \"" +
                      (f.dir / "missing").string() + "\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to start watcher for source " + std::to_string(missing.id) +
                      ": Failed to watch path: \"" + (f.dir / "missing").string() +
                      "\"\n    \n    Caused by:\n        No such file or directory"),
            std::string::npos)
      << text;
  write_file(f.root / "a.jpg", 10);
  ASSERT_TRUE(wait_until([&] { return f.stored_size(f.root / "a.jpg").has_value(); }));
}

TEST(Watcher, RealTimeDelaysCatalogueAPhotoThreeSecondsAfterItsFirstNotification) {
  WatchFixture f{WatcherConfig{}};
  f.watch(f.add_source(f.root));
  // Taken before the write, so the measured time includes the watcher's whole wait and cannot come
  // out shorter than it.
  auto written = std::chrono::steady_clock::now();
  write_file(f.root / "photo.jpg", 1234);
  ASSERT_TRUE(wait_until([&] { return f.stored_size(f.root / "photo.jpg").has_value(); }, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - written, 3s);
  EXPECT_EQ(f.stored_size(f.root / "photo.jpg"), 1234);
  // The row is stored before its event is sent: wait for the event rather than racing it.
  ASSERT_TRUE(f.events->wait_for("watcher-file-added", 15).has_value());
  EXPECT_EQ(f.events->payloads("watcher-file-added").size(), 1u);
}
