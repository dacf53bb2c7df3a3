// Commands that run long (transcodes, probes, prints, scans, purges) leave the command loop free:
// while one is held at a known point, other commands sent after it answer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <numeric>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/task_queue.h"
#include "image/jpeg.h"
#include "support/app_fixture.h"
#include "support/event_gate.h"
#include "support/faulty_system.h"
#include "support/image_fixtures.h"
#include "support/media_rows.h"
#include "support/wait.h"

namespace velvio {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Requests reach the dispatcher on a one-thread event loop, as the transport sends them.
struct BusyAppFixture : test::AppFixture {
  app::TaskQueue event_loop{"event-loop", 1};
  app::TaskQueue pool{"async-worker", 4};
  app::Dispatcher dispatcher{registry, state, pool};

  std::future<commands::Reply> send(const std::string& name, const Json& payload) {
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto future = promise->get_future();
    event_loop.post([this, name, payload, promise] {
      dispatcher.handle_invoke({name, payload, [promise](commands::Reply r) { promise->set_value(std::move(r)); }});
    });
    return future;
  }
  // Whether the command answered within the bound of a broken run.
  static bool answered(std::future<commands::Reply>& reply) { return reply.wait_for(20s) == std::future_status::ready; }
  static bool running(std::future<commands::Reply>& reply) {
    return reply.wait_for(0s) == std::future_status::timeout;
  }

  int64_t add_source(const fs::path& folder) {
    auto conn = state.db->lock_write();
    conn->prepare("INSERT INTO sources (path, source_type) VALUES (?1, 'local')").bind_all(folder.string()).execute();
    return conn->last_insert_rowid();
  }
  // Items 1 to `count`, photos under /library.
  void add_library(int count) {
    state.db->lock_write()->execute_batch(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO media (id, file_path, file_name, file_size, media_type) "
        "SELECT i, '/library/' || i || '.jpg', i || '.jpg', 100, 'photo' FROM n",
        count));
  }
  // A move of items 1 to `count` to the trash, as the page sends it.
  std::future<commands::Reply> move_to_trash(int count) {
    std::vector<int64_t> ids(count);
    std::iota(ids.begin(), ids.end(), 1);
    return send("delete_media_items", Json{{"mediaIds", ids}});
  }
  int64_t add_item(const fs::path& path, const std::string& type, bool deleted = false) {
    auto conn = state.db->lock_write();
    return test::add_media_row(*conn, {.path = path.string(), .type = type, .deleted = deleted});
  }
};

// Stand-ins for ffmpeg, ffprobe and lp on PATH: each notes that it started, then waits until the
// test lets it end (with a failure).
struct HeldPrograms {
  test::TempDir bin;
  std::unique_ptr<test::ScopedEnv> path;
  HeldPrograms() {
    for (const char* name : {"ffmpeg", "ffprobe", "lp"}) {
      const fs::path script = bin / name;
      std::ofstream(script) << "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n"
                            << "while [ ! -e \"$(dirname \"$0\")/release\" ]; do sleep 0.02; done\nexit 1\n";
      ::chmod(script.c_str(), 0755);
    }
    path = std::make_unique<test::ScopedEnv>("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  }
  bool started() const { return fs::exists(bin / "started"); }
  void release() const { std::ofstream(bin / "release") << ""; }
};

// A read and a write answer while the long command is held, and the long one was still running.
void expect_quick_answers(BusyAppFixture& f, std::future<commands::Reply>& long_reply, bool writes_too,
                          const std::string& label) {
  auto read = f.send("get_trash_count", Json::object());
  EXPECT_TRUE(BusyAppFixture::answered(read)) << label << ": a read waited for the long command";
  if (writes_too) {
    auto write = f.send("create_album", Json{{"name", "during " + label}});
    EXPECT_TRUE(BusyAppFixture::answered(write)) << label << ": a write waited for the long command";
  }
  EXPECT_TRUE(BusyAppFixture::running(long_reply)) << label;
}

TEST(Responsiveness, ExternalProgramsRunOffTheCommandLoop) {
  struct Case {
    std::string command;
  } cases[] = {{"transcode_video"}, {"probe_video"}, {"probe_video_by_path"}, {"print_media"}, {"ensure_preview"}};
  for (const Case& c : cases) {
    BusyAppFixture f;
    HeldPrograms programs;
    const fs::path picture = f.dir / "p.jpg";
    image::save_jpeg(test::quadrant_picture(8, 8), 90, picture);
    const bool photo = c.command == "print_media" || c.command == "ensure_preview";
    // A preview goes to ffmpeg when no decoder of ours reads the picture.
    if (c.command == "ensure_preview") std::ofstream(picture, std::ios::binary) << "\xFF\xD8\xFF not a whole JPEG";
    const int64_t id = f.add_item(picture, photo ? "photo" : "video");
    Json args = c.command == "probe_video_by_path" ? Json{{"filePath", picture.string()}} : Json{{"mediaId", id}};
    auto long_reply = f.send(c.command, args);
    ASSERT_TRUE(test::wait_until([&] { return programs.started(); })) << c.command;
    expect_quick_answers(f, long_reply, true, c.command);
    programs.release();
    EXPECT_TRUE(BusyAppFixture::answered(long_reply)) << c.command;
  }
}

TEST(Responsiveness, ScansRunOffTheCommandLoopAndTakeTheWriteLockOnlyToWrite) {
  for (const std::string command : {"add_source", "scan_source", "rescan_source"}) {
    BusyAppFixture f;
    const fs::path folder = f.dir / "photos";
    fs::create_directories(folder);
    image::save_jpeg(test::quadrant_picture(8, 8), 90, folder / "a.jpg");
    Json args = command == "add_source" ? Json{{"path", folder.string()}} : Json{{"sourceId", f.add_source(folder)}};
    test::EventGate gate(*f.events, "scan-progress");
    auto long_reply = f.send(command, args);
    ASSERT_TRUE(gate.wait_until_held()) << command;
    expect_quick_answers(f, long_reply, true, command);
    gate.open();
    ASSERT_TRUE(BusyAppFixture::answered(long_reply)) << command;
    auto reply = long_reply.get();
    ASSERT_TRUE(reply.ok) << command << ": " << reply.error;
    EXPECT_EQ(reply.value["files_added"], 1) << command;
  }
}

// A file that answers only when let go holds the command reading it, not the loop: commands sent
// meanwhile answer before the slow read (or look-up) is released. (A thumbnail may lie in the shared
// root, on another PC's disk.) The orphan clean-up checks every file under the write lock, so only
// reads answer meanwhile.
TEST(Responsiveness, ASlowFileDoesNotHoldTheCommandLoop) {
  using Call = test::FaultySystem::Call;
  struct Case {
    std::string command;
    Call call;
    bool writes_answer;
  } cases[] = {{"download_cloud_file", Call::Read, true},
               {"get_thumbnail_data", Call::Read, true},
               {"cleanup_orphaned_media", Call::Stat, false}};
  for (const Case& c : cases) {
    BusyAppFixture f;
    const fs::path picture = f.dir / "slow.jpg";
    image::save_jpeg(test::quadrant_picture(8, 8), 90, picture);
    const int64_t id = f.add_item(picture, "photo");
    const fs::path thumbnail = f.dir / "Velvio" / "thumbnails" / (std::to_string(id) + ".jpg");
    fs::create_directories(thumbnail.parent_path());
    fs::copy_file(picture, thumbnail);
    const bool of_thumbnail = c.command == "get_thumbnail_data";
    test::FaultySystem slow({.call = c.call, .under = of_thumbnail ? thumbnail : picture, .held = true});
    Json args = of_thumbnail ? Json{{"mediaId", id}}
                : c.command == "download_cloud_file" ? Json{{"filePath", picture.string()}}
                                                     : Json::object();
    auto long_reply = f.send(c.command, args);
    ASSERT_TRUE(test::wait_until([&] { return slow.hits() > 0; })) << c.command;
    expect_quick_answers(f, long_reply, c.writes_answer, c.command);
    slow.release();
    ASSERT_TRUE(BusyAppFixture::answered(long_reply)) << c.command;
    const auto reply = long_reply.get();
    EXPECT_TRUE(reply.ok) << c.command << ": " << reply.error;
    if (c.command == "cleanup_orphaned_media") {
      EXPECT_EQ(reply.value.dump(), R"({"total_checked":1,"orphans_found":0,"orphans_removed":0})");
    }
  }
}

// The purges write from start to end; while one waits for the write lock, reads still answer.
TEST(Responsiveness, PurgesRunOffTheCommandLoop) {
  for (const std::string command : {"empty_trash", "permanent_delete_media", "delete_from_disk"}) {
    BusyAppFixture f;
    const int64_t id = f.add_item(f.dir / "gone.jpg", "photo", true);
    std::future<commands::Reply> long_reply;
    {
      auto held = f.state.db->lock_write();
      long_reply = f.send(command, command == "empty_trash" ? Json::object() : Json{{"mediaIds", {id}}});
      expect_quick_answers(f, long_reply, false, command);
    }
    ASSERT_TRUE(BusyAppFixture::answered(long_reply)) << command;
    EXPECT_TRUE(long_reply.get().ok) << command;
  }
}

// A large move to the trash holds the write lock from its first chunk to its commit, off the command
// loop: reads sent meanwhile answer with the library as it was, and a small write sent meanwhile waits
// for the move without holding the loop, so a read sent after that write answers too.
TEST(Responsiveness, ALargeMoveToTheTrashHoldsOnlyTheWrites) {
  BusyAppFixture f;
  f.add_library(150);
  test::EventGate gate(*f.events, "bulk-progress");
  auto move = f.move_to_trash(150);
  ASSERT_TRUE(gate.wait_until_held());
  auto favourite = f.send("set_media_favorite", Json{{"mediaId", 1}, {"isFavorite", true}});
  auto count = f.send("get_media_count", Json::object());
  ASSERT_TRUE(BusyAppFixture::answered(count)) << "a read waited behind a write that waits for the move";
  EXPECT_EQ(count.get().value, 150);
  EXPECT_TRUE(BusyAppFixture::running(favourite));
  EXPECT_TRUE(BusyAppFixture::running(move));
  gate.open();
  ASSERT_TRUE(BusyAppFixture::answered(move));
  EXPECT_EQ(move.get().value["count"], 150);
  ASSERT_TRUE(BusyAppFixture::answered(favourite));
  EXPECT_TRUE(favourite.get().ok);
  EXPECT_EQ(f.ok("get_media_count"), 0);
  EXPECT_EQ(f.ok("get_trash_count"), 150);
}

// Writes sent one after the other while a large move holds the write lock take effect in the order
// they were sent, also those sent just as the move lets the lock go: alternating stars end on the
// last one, and albums are made in the order of their names.
TEST(Responsiveness, WritesSentDuringALargeMoveKeepTheirOrder) {
  BusyAppFixture f;
  f.add_library(151);
  test::EventGate gate(*f.events, "bulk-progress");
  auto move = f.move_to_trash(150);
  ASSERT_TRUE(gate.wait_until_held());
  std::vector<std::future<commands::Reply>> writes;
  int albums = 0;
  auto send_pair = [&](bool star) {
    writes.push_back(f.send("set_media_favorite", Json{{"mediaId", 151}, {"isFavorite", star}}));
    writes.push_back(f.send("create_album", Json{{"name", fmt::format("album {:03}", albums++)}}));
  };
  for (int i = 0; i < 60; ++i) send_pair(i % 2 == 0);
  auto count = f.send("get_media_count", Json::object());
  ASSERT_TRUE(BusyAppFixture::answered(count)) << "a read waited behind the writes";
  gate.open();
  for (int i = 0; i < 20; ++i) send_pair(i % 2 == 1);  // sent as the move lets the lock go
  ASSERT_TRUE(BusyAppFixture::answered(move));
  for (auto& write : writes) {
    ASSERT_TRUE(BusyAppFixture::answered(write));
    EXPECT_TRUE(write.get().ok);
  }
  auto conn = f.state.db->lock_read();
  EXPECT_EQ(conn->query_int("SELECT is_favorite FROM media WHERE id = 151"), 1);
  std::vector<std::string> names;
  auto rows = conn->prepare("SELECT name FROM albums ORDER BY id");
  while (rows.step()) names.push_back(rows.get_text(0));
  ASSERT_EQ(names.size(), size_t(albums));
  for (int i = 0; i < albums; ++i) EXPECT_EQ(names[i], fmt::format("album {:03}", i));
}

// A move into the trash sent after a purge waits for it: the purge does not take the new item.
TEST(Responsiveness, TrashCommandsKeepTheirOrderBehindAPurge) {
  BusyAppFixture f;
  const int64_t trashed = f.add_item(f.dir / "a.jpg", "photo", true);
  const int64_t live = f.add_item(f.dir / "b.jpg", "photo");
  std::future<commands::Reply> purge, move;
  {
    auto held = f.state.db->lock_write();
    purge = f.send("empty_trash", Json::object());
    move = f.send("delete_media_items", Json{{"mediaIds", {live}}});
    auto read = f.send("get_trash_count", Json::object());
    EXPECT_TRUE(BusyAppFixture::answered(read));
    EXPECT_TRUE(BusyAppFixture::running(move));
  }
  ASSERT_TRUE(BusyAppFixture::answered(purge));
  EXPECT_EQ(purge.get().value["count"], 1) << trashed;
  ASSERT_TRUE(BusyAppFixture::answered(move));
  EXPECT_TRUE(move.get().ok);
  EXPECT_EQ(f.ok("get_trash_count"), 1);
}

}  // namespace
}  // namespace velvio
