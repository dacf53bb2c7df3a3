// The purge (permanent_delete_media, empty_trash) and the deletion from disk (delete_from_disk),
// driven through the commands as the front end calls them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <numeric>

#include <fmt/format.h>

#include "db/database.h"
#include "db/settings.h"
#include "services/purge.h"
#include "db/sources.h"
#include "support/app_fixture.h"
#include "support/faulty_system.h"
#include "support/files.h"
#include "support/folder_swap.h"
#include "support/wait.h"

using namespace velvio;
using velvio::test::write_file;
namespace fs = std::filesystem;

namespace {

struct Purge : test::AppFixture {
  fs::path photos = dir / "photos";  // a source folder outside the shared root
  fs::path shared = dir / "shared";  // the shared root, itself a source
  int64_t photos_source = 0;
  int64_t shared_source = 0;

  Purge() {
    fs::create_directories(photos);
    fs::create_directories(shared);
    auto conn = state.db->lock_write();
    photos_source = db::insert_source(*conn, photos.string(), std::nullopt);
    shared_source = db::insert_source(*conn, shared.string(), std::nullopt);
    db::set_setting(*conn, "sync_enabled", "true");
    db::set_setting(*conn, "sync_shared_root", shared.string());
  }

  void sql(const std::string& statements) { state.db->lock_write()->execute_batch(statements); }
  int64_t count(const std::string& query) { return state.db->lock_read()->query_int(query).value_or(-1); }
  bool row_exists(int64_t id) { return count(fmt::format("SELECT COUNT(*) FROM media WHERE id = {}", id)) == 1; }

  // A row with its thumbnail and preview made, its file on disk (unless `on_disk` is false) and,
  // when `remote_id` is given, a server id.
  int64_t add(const fs::path& file, int64_t source, std::optional<int64_t> remote_id = std::nullopt,
              bool on_disk = true) {
    if (on_disk) write_file(file, 10);
    auto conn = state.db->lock_write();
    conn->prepare("INSERT INTO media (source_id, file_path, file_name, file_size, media_type, thumbnail_generated, "
                  "preview_generated) VALUES (?1, ?2, ?3, 10, 'photo', TRUE, TRUE)")
        .bind_all(source, file.string(), file.filename().string())
        .execute();
    const int64_t id = conn->last_insert_rowid();
    if (remote_id) db::set_remote_id(*conn, RecordKind::media, id, *remote_id);
    return id;
  }
  void trash(int64_t id) {
    sql(fmt::format("UPDATE media SET is_deleted = TRUE, deleted_at = '2024-05-01 10:00:00' WHERE id = {}", id));
  }

  // Two tags, two albums (the first with the item as its cover) and a duplicate group.
  void link(int64_t id) {
    sql(fmt::format(
        "INSERT OR IGNORE INTO tags (id, name) VALUES (1, 't1'), (2, 't2');"
        "INSERT OR IGNORE INTO albums (id, name) VALUES (1, 'a1'), (2, 'a2');"
        "INSERT OR IGNORE INTO duplicate_groups (id, match_type) VALUES (1, 'exact');"
        "INSERT INTO media_tags (media_id, tag_id) VALUES ({0}, 1), ({0}, 2);"
        "INSERT INTO album_media (album_id, media_id) VALUES (1, {0}), (2, {0});"
        "INSERT INTO duplicate_members (group_id, media_id) VALUES (1, {0});"
        "UPDATE albums SET cover_media_id = {0} WHERE id = 1 AND cover_media_id IS NULL;",
        id));
  }
  int64_t links_of(int64_t id) {
    return count(fmt::format("SELECT (SELECT COUNT(*) FROM media_tags WHERE media_id = {0}) + "
                             "(SELECT COUNT(*) FROM album_media WHERE media_id = {0}) + "
                             "(SELECT COUNT(*) FROM duplicate_members WHERE media_id = {0})",
                             id));
  }

  // The thumbnail and preview files of an item, written where the caches keep them: named by the
  // id in the local cache, and for a file under the shared root also by its relative path there.
  std::vector<fs::path> write_cache_files(int64_t id, const fs::path& file) {
    std::vector<fs::path> files = {dir / "Velvio" / "thumbnails" / fmt::format("{}.jpg", id),
                                   dir / "Velvio" / "previews" / fmt::format("{}.jpg", id)};
    const fs::path relative = file.lexically_relative(shared);
    if (!relative.empty() && *relative.begin() != "..") {
      for (const char* kind : {"thumbnails", "previews"}) {
        files.push_back(shared / ".velvio" / kind / (relative.string() + ".jpg"));
      }
    }
    for (const auto& f : files) write_file(f, 5);
    return files;
  }

  // Every column of the row, by name.
  Json columns(int64_t id) {
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare("SELECT * FROM media WHERE id = ?1");
    stmt.bind(1, id);
    Json out = Json::object();
    if (!stmt.step()) return out;
    for (int i = 0; i < stmt.column_count(); ++i) {
      switch (sqlite3_column_type(stmt.handle(), i)) {
        case SQLITE_NULL: out[stmt.column_name(i)] = nullptr; break;
        case SQLITE_INTEGER: out[stmt.column_name(i)] = stmt.get_int(i); break;
        case SQLITE_FLOAT: out[stmt.column_name(i)] = stmt.get_double(i); break;
        default: out[stmt.column_name(i)] = stmt.get_text(i);
      }
    }
    return out;
  }

  // The queued changes as "action payload" lines.
  std::vector<std::string> outbox() {
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare("SELECT action_type, payload_json FROM sync_outbox ORDER BY id");
    std::vector<std::string> out;
    while (stmt.step()) out.push_back(stmt.get_text(0) + " " + stmt.get_text(1));
    return out;
  }
  void clear_outbox() { sql("DELETE FROM sync_outbox"); }
};

bool all_exist(const std::vector<fs::path>& files) {
  return std::all_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
}
bool none_exist(const std::vector<fs::path>& files) {
  return std::none_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
}

}  // namespace

TEST(PermanentDelete, LeavesATombstoneColumnByColumn) {
  Purge app;
  const fs::path file = app.shared / "2024" / "a.jpg";
  const int64_t item = app.add(file, app.shared_source, 700);
  app.sql(fmt::format("UPDATE media SET is_favorite = TRUE, edits_json = '{{\"version\":1}}', camera_make = 'Canon', "
                      "gps_latitude = 1.5, thumbnail_failed = TRUE, thumbnail_shared = TRUE, relative_path = 'x', "
                      "updated_at = '2020-01-01 00:00:00' WHERE id = {}",
                      item));
  app.trash(item);
  app.link(item);
  const auto caches = app.write_cache_files(item, file);
  // A neighbour keeps its links and cache files.
  const fs::path neighbour_file = app.shared / "2024" / "b.jpg";
  const int64_t neighbour = app.add(neighbour_file, app.shared_source, 701);
  app.link(neighbour);
  const auto neighbour_caches = app.write_cache_files(neighbour, neighbour_file);
  Json expected = app.columns(item);
  expected["is_purged"] = 1;
  expected["thumbnail_generated"] = 0;
  expected["preview_generated"] = 0;

  EXPECT_EQ(app.ok("permanent_delete_media", {{"mediaIds", {item}}}).dump(), R"({"count":1,"errors":[]})");

  EXPECT_EQ(app.columns(item), expected);  // deleted_at, is_deleted and the rest as they were
  EXPECT_EQ(app.links_of(item), 0);
  EXPECT_EQ(app.count("SELECT cover_media_id FROM albums WHERE id = 1"), item);
  EXPECT_EQ(app.count(fmt::format("SELECT remote_id FROM sync_id_map WHERE local_id = {}", item)), 700);
  EXPECT_TRUE(none_exist(caches)) << "local and shared thumbnails and previews";
  EXPECT_TRUE(fs::exists(file)) << "the file on disk stays";
  EXPECT_EQ(app.outbox(), std::vector<std::string>{R"(media_delete {"remote_id":700})"});
  EXPECT_EQ(app.links_of(neighbour), 5);
  EXPECT_TRUE(all_exist(neighbour_caches));
  // A tombstone is in neither the library nor the trash.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM media WHERE is_deleted = FALSE OR is_purged = FALSE"), 1);
}

TEST(PermanentDelete, LiveItemsUnknownIdsAndEmptyLists) {
  Purge app;
  const fs::path file = app.photos / "live.jpg";
  const int64_t live = app.add(file, app.photos_source, 800);
  const auto caches = app.write_cache_files(live, file);
  // A server id whose row is already gone is still announced; an id with neither does nothing.
  app.sql("INSERT INTO sync_id_map (entity_type, local_id, remote_id) VALUES ('media', 4242, 900)");

  EXPECT_EQ(app.ok("permanent_delete_media", {{"mediaIds", Json::array()}}).dump(), R"({"count":0,"errors":[]})");
  EXPECT_TRUE(app.outbox().empty());

  // More ids than one statement may bind: the deletion from disk fails with the database's error
  // before anything is touched (the purge takes them in batches, below).
  std::vector<int64_t> too_many(32767);
  std::iota(too_many.begin(), too_many.end(), 100000);  // ids of no row
  too_many.front() = live;
  EXPECT_EQ(app.error("delete_from_disk", {{"mediaIds", too_many}}).rfind("Database error: ", 0), 0u);
  EXPECT_TRUE(all_exist(caches));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(app.columns(live)["is_purged"], 0);
  EXPECT_TRUE(app.outbox().empty());

  EXPECT_EQ(app.ok("permanent_delete_media", {{"mediaIds", {4242, live, 100000}}})["count"], 1);
  EXPECT_EQ(app.columns(live)["is_deleted"], 1);
  EXPECT_EQ(app.columns(live)["is_purged"], 1);
  EXPECT_EQ(app.columns(live)["deleted_at"], nullptr);
  EXPECT_TRUE(none_exist(caches));
  EXPECT_EQ(app.outbox(),
            (std::vector<std::string>{R"(media_delete {"remote_id":900})", R"(media_delete {"remote_id":800})"}));

  EXPECT_NE(app.error("permanent_delete_media", {{"mediaIds", "1"}}).find("invalid args `mediaIds`"),
            std::string::npos);

  app.clear_outbox();
  const int64_t other = app.add(app.photos / "other.jpg", app.photos_source, 801);
  too_many.front() = 4242;
  too_many.back() = other;
  EXPECT_EQ(app.ok("permanent_delete_media", {{"mediaIds", too_many}})["count"], 1);
  EXPECT_EQ(app.columns(other)["is_purged"], 1);
  EXPECT_EQ(app.outbox(), (std::vector<std::string>{R"(media_delete {"remote_id":900})",
                                                     R"(media_delete {"remote_id":801})"}));
}

TEST(PermanentDelete, SparesTheSharedCacheOfAnotherFileWithTheSameName) {
  // A file outside the shared root keeps its cache files locally; the shared file named like it
  // belongs to the file of that name at the root's top.
  Purge app;
  const fs::path outside = app.photos / "IMG_0001.JPG";
  const fs::path inside = app.shared / "IMG_0001.JPG";
  const int64_t purged = app.add(outside, app.photos_source);
  const int64_t kept = app.add(inside, app.shared_source);
  const auto purged_caches = app.write_cache_files(purged, outside);
  const auto kept_caches = app.write_cache_files(kept, inside);

  app.ok("permanent_delete_media", {{"mediaIds", {purged}}});
  EXPECT_TRUE(none_exist(purged_caches));
  EXPECT_TRUE(all_exist(kept_caches));
}

TEST(PermanentDelete, NeverDeletesOutsideTheCacheFolders) {
  Purge app;
  // A stored path that climbs out of the root would name <root>/victim.jpg as its shared thumbnail.
  const fs::path victim = app.shared / "victim.jpg";
  write_file(victim, 5);
  const int64_t climbing = app.add(app.shared.string() + "/../../victim", app.shared_source, std::nullopt, false);
  // A link inside the shared cache folder that leads elsewhere.
  const fs::path elsewhere = app.dir / "elsewhere";
  write_file(elsewhere / "b.jpg.jpg", 5);
  fs::create_directories(app.shared / ".velvio" / "thumbnails");
  fs::create_directory_symlink(elsewhere, app.shared / ".velvio" / "thumbnails" / "linked");
  const int64_t linked = app.add(app.shared / "linked" / "b.jpg", app.shared_source);
  const fs::path own_thumbnail = app.dir / "Velvio" / "thumbnails" / fmt::format("{}.jpg", linked);
  write_file(own_thumbnail, 5);

  EXPECT_EQ(app.ok("permanent_delete_media", {{"mediaIds", {climbing, linked}}})["count"], 2);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(elsewhere / "b.jpg.jpg"));
  EXPECT_FALSE(fs::exists(own_thumbnail)) << "the item's own local cache file still goes";
}

TEST(EmptyTrash, PurgesExactlyTheTrash) {
  Purge app;
  const fs::path live_file = app.photos / "live.jpg";
  const int64_t live = app.add(live_file, app.photos_source, 1);
  const int64_t trashed = app.add(app.photos / "trashed.jpg", app.photos_source, 2);
  const int64_t empty_file = app.add(app.shared / "empty.jpg", app.shared_source);
  app.sql(fmt::format("UPDATE media SET file_size = 0 WHERE id = {}", empty_file));
  const int64_t tombstone = app.add(app.photos / "old.jpg", app.photos_source, 3);
  app.sql(fmt::format("UPDATE media SET is_deleted = TRUE, is_purged = TRUE, thumbnail_generated = FALSE WHERE id = {}",
                      tombstone));
  for (int64_t id : {trashed, empty_file}) app.trash(id);
  for (int64_t id : {live, trashed, empty_file}) app.link(id);
  const auto live_caches = app.write_cache_files(live, live_file);
  const auto trashed_caches = app.write_cache_files(trashed, app.photos / "trashed.jpg");
  const auto empty_caches = app.write_cache_files(empty_file, app.shared / "empty.jpg");

  EXPECT_EQ(app.ok("empty_trash").dump(), R"({"count":2,"errors":[]})");
  for (int64_t id : {trashed, empty_file}) {
    EXPECT_EQ(app.columns(id)["is_purged"], 1) << id;
    EXPECT_EQ(app.columns(id)["deleted_at"], "2024-05-01 10:00:00") << id;
    EXPECT_EQ(app.links_of(id), 0) << id;
  }
  EXPECT_TRUE(none_exist(trashed_caches));
  EXPECT_TRUE(none_exist(empty_caches));
  EXPECT_EQ(app.columns(live)["is_purged"], 0);
  EXPECT_EQ(app.columns(live)["thumbnail_generated"], 1);
  EXPECT_EQ(app.links_of(live), 5);
  EXPECT_TRUE(all_exist(live_caches));
  EXPECT_EQ(app.outbox(), std::vector<std::string>{R"(media_delete {"remote_id":2})"});
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM media WHERE is_deleted = TRUE AND is_purged = FALSE"), 0);

  // Nothing left: count 0, nothing queued.
  app.clear_outbox();
  EXPECT_EQ(app.ok("empty_trash").dump(), R"({"count":0,"errors":[]})");
  EXPECT_TRUE(app.outbox().empty());
}

// Empties the trash in a forked child that is killed (SIGKILL) right after the purge's commit,
// before its items' cache files went.
void empty_trash_killed_after_its_commit(Purge& app) {
  const pid_t child = ::fork();
  if (child == 0) {
    const auto& path = app.state.db->path();
    db::Database db(path, db::open_connection(path), db::open_connection(path));
    sqlite3_wal_hook(db.lock_write()->handle(), [](void*, sqlite3*, const char*, int) -> int { return ::raise(SIGKILL); },
                     nullptr);
    services::empty_trash(db);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

// A purge killed after its commit: the next purge removes the cache files of the purged rows.
TEST(EmptyTrash, TheNextPurgeRemovesWhatAKilledPurgeLeft) {
  Purge app;
  const int64_t trashed = app.add(app.photos / "trashed.jpg", app.photos_source);
  app.trash(trashed);
  const auto caches = app.write_cache_files(trashed, app.photos / "trashed.jpg");
  empty_trash_killed_after_its_commit(app);
  EXPECT_EQ(app.columns(trashed)["is_purged"], 1);
  EXPECT_TRUE(all_exist(caches)) << "the kill came before the cache files went";

  EXPECT_EQ(app.ok("empty_trash").dump(), R"({"count":0,"errors":[]})");
  EXPECT_TRUE(none_exist(caches));
}

// At the start the same removal runs beside the start, not before it: held in the removal of a
// file, it has let the start go on and a write through, and it ends with the files and the mark gone.
TEST(EmptyTrash, TheStartRemovesWhatAKilledPurgeLeftInTheBackground) {
  Purge app;
  const int64_t live = app.add(app.photos / "live.jpg", app.photos_source);
  const int64_t trashed = app.add(app.photos / "trashed.jpg", app.photos_source);
  app.trash(trashed);
  const auto caches = app.write_cache_files(trashed, app.photos / "trashed.jpg");
  empty_trash_killed_after_its_commit(app);
  ASSERT_EQ(app.count("SELECT COUNT(*) FROM settings WHERE key = 'purge_cache_removal_pending'"), 1);

  test::FaultySystem faulty({.call = test::FaultySystem::Call::Remove, .under = caches.front(), .held = true});
  auto start = std::async(std::launch::async, [&] { services::spawn_leftover_cache_removal(app.state); });
  const bool reached = test::wait_until([&] { return faulty.hits() > 0; });
  const bool started = start.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  auto write = std::async(std::launch::async, [&] {
    return app.ok("set_date_taken", {{"mediaId", live}, {"dateTaken", "2020-01-02 03:04:05"}});
  });
  const bool written = write.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  faulty.release();
  EXPECT_TRUE(reached) << "the removal never ran";
  EXPECT_TRUE(started) << "the start waited for the removal";
  EXPECT_TRUE(written) << "the write waited for the removal";
  EXPECT_TRUE(test::wait_until([&] { return none_exist(caches); }));
  EXPECT_TRUE(test::wait_until(
      [&] { return app.count("SELECT COUNT(*) FROM settings WHERE key = 'purge_cache_removal_pending'") == 0; }));
  if (written) write.get();
}

// The purge holds the write lock only for its writes: held in the removal of a purged item's cache
// file, it lets a change of another item through, and then ends as usual. A purge longer than one
// batch queues its sync actions in the order of the items, and counts each item once.
TEST(EmptyTrash, AWriteToAnotherItemGoesThroughWhileAPurgeRuns) {
  Purge app;
  const int64_t live = app.add(app.photos / "live.jpg", app.photos_source);
  const int64_t trashed = app.add(app.photos / "trashed.jpg", app.photos_source, 7);
  app.trash(trashed);
  const auto caches = app.write_cache_files(trashed, app.photos / "trashed.jpg");
  test::FaultySystem faulty({.call = test::FaultySystem::Call::Remove, .under = caches.front(), .held = true});
  auto purge = std::async(std::launch::async, [&] { return app.ok("empty_trash"); });
  const bool reached = test::wait_until([&] { return faulty.hits() > 0; });  // removing the item's cache files
  auto write = std::async(std::launch::async, [&] {
    return app.ok("set_date_taken", {{"mediaId", live}, {"dateTaken", "2020-01-02 03:04:05"}});
  });
  // Bounded only so that a purge holding the lock fails the test instead of hanging it.
  const bool written = write.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  const bool purge_running = purge.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  faulty.release();
  EXPECT_TRUE(reached) << "the purge never removed the cache files";
  EXPECT_TRUE(written) << "the write waited for the purge";
  EXPECT_TRUE(purge_running);
  EXPECT_EQ(purge.get().dump(), R"({"count":1,"errors":[]})");
  write.get();
  EXPECT_EQ(app.columns(live)["date_taken"], "2020-01-02 03:04:05");
  EXPECT_EQ(app.columns(trashed)["is_purged"], 1);
  EXPECT_TRUE(none_exist(caches));
  EXPECT_EQ(app.outbox(), (std::vector<std::string>{
                             R"(media_delete {"remote_id":7})",
                             fmt::format(R"(media_update {{"fields":{{"date_taken":"2020-01-02 03:04:05"}},"local_id":{}}})",
                                         live)}));
}

TEST(PermanentDelete, APurgeOfManyBatchesQueuesInOrderAndCountsEachItemOnce) {
  Purge app;
  app.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) "
          "INSERT INTO media (id, file_path, file_name, file_size, media_type) "
          "SELECT i, '/p/' || i || '.jpg', i || '.jpg', 10, 'photo' FROM n; "
          "INSERT INTO sync_id_map (entity_type, local_id, remote_id) SELECT 'media', id, id + 100000 FROM media; "
          "UPDATE media SET is_deleted = TRUE WHERE id % 2 = 0");
  Json ids = Json::array();
  for (int64_t id = 4500; id >= 1; id -= 3) ids.push_back(id);
  std::vector<std::string> expected;
  for (const auto& id : ids) expected.push_back(fmt::format(R"(media_delete {{"remote_id":{}}})", id.get<int64_t>() + 100000));
  ids.push_back(4500);  // given twice, far apart: purged and queued once
  EXPECT_EQ(app.ok("permanent_delete_media", {{"mediaIds", ids}}).dump(), R"({"count":1500,"errors":[]})");
  EXPECT_EQ(app.outbox(), expected);
  app.clear_outbox();

  // The rest of the trash, in the order of the items.
  const int64_t left = app.count("SELECT COUNT(*) FROM media WHERE is_deleted = TRUE AND is_purged = FALSE");
  EXPECT_EQ(app.ok("empty_trash")["count"], left);
  expected.clear();
  for (int64_t id = 2; id <= 4500; id += 2) {
    if ((4500 - id) % 3 != 0) expected.push_back(fmt::format(R"(media_delete {{"remote_id":{}}})", id + 100000));
  }
  EXPECT_EQ(app.outbox(), expected);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM media WHERE is_purged = TRUE"), 1500 + left);
}

TEST(DeleteFromDisk, RemovesWhatCanGoAndKeepsWhatCannotBeChecked) {
  Purge app;
  const fs::path removable = app.photos / "removable.jpg";
  const fs::path read_only = app.photos / "read-only.jpg";
  const fs::path missing = app.photos / "2019" / "missing.jpg";
  const fs::path folder_at_path = app.photos / "folder.jpg";     // a non-empty folder where the file was
  const fs::path through_a_file = app.photos / "plain" / "c.jpg";  // "plain" is now a file
  const fs::path unplugged_source = app.dir / "drive" / "Pictures";
  const fs::path on_unplugged_drive = unplugged_source / "d.jpg";
  const fs::path loop_source = app.dir / "loop";  // a source folder replaced by a link to itself
  const fs::path in_loop = loop_source / "e.jpg";
  int64_t unplugged_id = 0, loop_id = 0;
  {
    auto conn = app.state.db->lock_write();
    unplugged_id = db::insert_source(*conn, unplugged_source.string(), std::nullopt);
    loop_id = db::insert_source(*conn, loop_source.string(), std::nullopt);
  }
  fs::create_symlink(loop_source, loop_source);

  const int64_t a = app.add(removable, app.photos_source, 11);
  const int64_t b = app.add(read_only, app.photos_source, 12);
  fs::permissions(read_only, fs::perms::owner_read);
  const int64_t c = app.add(missing, app.photos_source, 13, false);
  const int64_t d = app.add(folder_at_path, app.photos_source, 14, false);
  write_file(folder_at_path / "inside.txt", 1);
  const int64_t e = app.add(through_a_file, app.photos_source, 15, false);
  write_file(app.photos / "plain", 1);
  const int64_t f = app.add(on_unplugged_drive, unplugged_id, 16, false);
  const int64_t g = app.add(in_loop, loop_id, 17, false);
  app.sql("INSERT INTO sync_id_map (entity_type, local_id, remote_id) VALUES ('media', 999, 99)");
  std::map<int64_t, std::vector<fs::path>> caches;
  for (int64_t id : {a, b, c, d, e, f, g}) {
    app.link(id);
    caches[id] = app.write_cache_files(id, fs::path(app.columns(id)["file_path"].get<std::string>()));
  }

  const Json result = app.ok("delete_from_disk", {{"mediaIds", {a, b, c, d, e, f, g, 999}}});

  EXPECT_EQ(result["deleted"], 4);
  ASSERT_EQ(result["failed"].size(), 3u) << result.dump();
  EXPECT_EQ(result["failed"][0], folder_at_path.string() + ": Is a directory");
  EXPECT_EQ(result["failed"][1].get<std::string>().rfind(on_unplugged_drive.string() + ": Folder ", 0), 0u)
      << result["failed"][1];
  EXPECT_EQ(result["failed"][2], in_loop.string() + ": Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(removable));
  EXPECT_FALSE(fs::exists(read_only));
  for (int64_t id : {a, b, c, e}) {
    EXPECT_FALSE(app.row_exists(id)) << id;
    EXPECT_EQ(app.links_of(id), 0) << id;
    EXPECT_TRUE(none_exist(caches[id])) << id;
  }
  for (int64_t id : {d, f, g}) {
    EXPECT_TRUE(app.row_exists(id)) << id;
    EXPECT_EQ(app.links_of(id), 5) << id;
    EXPECT_TRUE(all_exist(caches[id])) << id;
  }
  EXPECT_TRUE(fs::exists(folder_at_path / "inside.txt"));
  // The first album's cover was the first item; its row is gone.
  EXPECT_EQ(app.count("SELECT cover_media_id IS NULL FROM albums WHERE id = 1"), 1);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM sync_id_map"), 8);
  // Only the rows removed here are announced.
  EXPECT_EQ(app.outbox(), (std::vector<std::string>{R"(media_delete {"remote_id":11})", R"(media_delete {"remote_id":12})",
                                                    R"(media_delete {"remote_id":13})", R"(media_delete {"remote_id":15})"}));

  // Nothing asked for: nothing touched.
  app.clear_outbox();
  EXPECT_EQ(app.ok("delete_from_disk", {{"mediaIds", Json::array()}}).dump(), R"({"deleted":0,"failed":[]})");
  EXPECT_TRUE(app.outbox().empty());
}

TEST(DeleteFromDisk, LinksOnTheWayAreNeverFollowed) {
  // The file reached through a link in place of a folder of the catalogued path is not the
  // catalogued one: it stays, and so does the row. A link at the file's own place goes as a link.
  Purge app;
  const fs::path elsewhere = app.dir / "elsewhere";
  write_file(elsewhere / "a.jpg", 7);  // never catalogued
  write_file(elsewhere / "sub" / "b.jpg", 7);
  write_file(elsewhere / "target.jpg", 7);
  const int64_t a = app.add(app.photos / "a.jpg", app.photos_source, 21);
  const int64_t b = app.add(app.photos / "sub" / "b.jpg", app.photos_source, 22);
  const int64_t linked = app.add(app.shared / "link.jpg", app.shared_source, 23, false);
  fs::create_symlink(elsewhere / "target.jpg", app.shared / "link.jpg");
  // The source folder and a subfolder replaced by links.
  fs::rename(app.photos, app.dir / "photos-old");
  fs::create_directory_symlink(elsewhere, app.photos);
  fs::create_directories(app.shared / "x");

  const Json result = app.ok("delete_from_disk", {{"mediaIds", {a, b, linked}}});
  EXPECT_EQ(result["deleted"], 1) << result.dump();
  ASSERT_EQ(result["failed"].size(), 2u) << result.dump();
  EXPECT_NE(result["failed"][0].get<std::string>().find("link"), std::string::npos) << result["failed"][0];
  EXPECT_TRUE(fs::exists(elsewhere / "a.jpg"));
  EXPECT_TRUE(fs::exists(elsewhere / "sub" / "b.jpg"));
  EXPECT_TRUE(fs::exists(elsewhere / "target.jpg"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app.photos / "link.jpg")));
  EXPECT_TRUE(app.row_exists(a));
  EXPECT_TRUE(app.row_exists(b));
  EXPECT_FALSE(app.row_exists(linked));
}

TEST(DeleteFromDisk, AnItemReachedThroughALinkGoesAsTheLink) {
  // A link in an ordinary source to a private file outside every source (in the shared folder such
  // a link is not catalogued at all): the item is the link, where the user sees it, and its deletion removes
  // the link only. A row that an older scan stored at a link's target outside the sources is refused.
  Purge app;
  const fs::path outside = fs::canonical(app.dir.path()) / "private";
  write_file(outside / "target.jpg", 7);
  write_file(outside / "older.jpg", 7);
  fs::create_symlink(outside / "target.jpg", app.photos / "link.jpg");
  EXPECT_EQ(app.ok("scan_source", {{"sourceId", app.photos_source}})["files_added"], 1);
  const int64_t linked = app.count("SELECT id FROM media WHERE file_name = 'link.jpg'");
  EXPECT_EQ(app.columns(linked)["file_path"], (fs::canonical(app.photos) / "link.jpg").string());
  const int64_t older = app.add(outside / "older.jpg", app.photos_source, std::nullopt, false);

  const Json result = app.ok("delete_from_disk", {{"mediaIds", {linked, older}}});
  EXPECT_EQ(result["deleted"], 1) << result.dump();
  ASSERT_EQ(result["failed"].size(), 1u) << result.dump();
  EXPECT_EQ(result["failed"][0], (outside / "older.jpg").string() + ": File is outside the library's source folders");
  EXPECT_TRUE(fs::exists(outside / "target.jpg"));
  EXPECT_TRUE(fs::exists(outside / "older.jpg"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app.photos / "link.jpg")));
  EXPECT_FALSE(app.row_exists(linked));
  EXPECT_TRUE(app.row_exists(older));
}

// A row that an older scan stored with a replacement character in place of bytes that are not
// UTF-8 names no file, while the file it stood for is still there: it is never reported deleted.
TEST(DeleteFromDisk, AFileWhoseNameIsNotTextIsNeverReportedDeleted) {
  Purge app;
  const std::string replacement = "\xEF\xBF\xBD";
  write_file(app.photos / "caf\xe9.jpg", 10);
  write_file(app.photos / "\xff" / "a.jpg", 10);
  const int64_t name = app.add(app.photos / ("caf" + replacement + ".jpg"), app.photos_source, 21, false);
  const int64_t folder = app.add(app.photos / replacement / "a.jpg", app.photos_source, 22, false);
  const int64_t gone = app.add(app.photos / ("gone" + replacement + ".jpg"), app.photos_source, 23, false);

  const Json result = app.ok("delete_from_disk", {{"mediaIds", {name, folder, gone}}});
  EXPECT_EQ(result["deleted"], 1) << result.dump();
  const std::string reason = ": The file's name on disk is not valid UTF-8";
  EXPECT_EQ(result["failed"], Json::array({(app.photos / ("caf" + replacement + ".jpg")).string() + reason,
                                           (app.photos / replacement / "a.jpg").string() + reason}));
  EXPECT_TRUE(fs::exists(app.photos / "caf\xe9.jpg"));
  EXPECT_TRUE(fs::exists(app.photos / "\xff" / "a.jpg"));
  EXPECT_TRUE(app.row_exists(name));
  EXPECT_TRUE(app.row_exists(folder));
  EXPECT_FALSE(app.row_exists(gone));
  EXPECT_EQ(app.outbox(), std::vector<std::string>{R"(media_delete {"remote_id":23})"});
}

TEST(DeleteFromDisk, CountsOnlyTheItemsWhoseFilesAreGoneAtTheEnd) {
  // The folder is moved away whenever a file in it is looked at by its path, and is back whenever
  // the folder itself is opened: nothing was deleted, so nothing is counted, and every row stays.
  Purge app;
  const fs::path folder = app.photos / "2024";
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(app.add(folder / fmt::format("{}.jpg", i), app.photos_source, 30 + i));
  struct SwappingSystem : platform::System {
    fs::path folder, away;
    int fstatat(int at, const char* path, struct stat* st, int flags) override {
      if (fs::path(path).parent_path() == folder && fs::exists(folder)) fs::rename(folder, away);
      return platform::System::fstatat(at, path, st, flags);
    }
    int openat(int at, const char* path, int flags, mode_t mode) override {
      if (fs::path(path) == folder && fs::exists(away)) fs::rename(away, folder);
      return platform::System::openat(at, path, flags, mode);
    }
  } swapping;
  swapping.folder = folder;
  swapping.away = app.dir / "away";
  Json result;
  {
    platform::InstalledSystem installed(swapping);
    result = app.ok("delete_from_disk", {{"mediaIds", ids}});
  }
  EXPECT_EQ(result.dump(), R"({"deleted":0,"failed":[]})");
  for (int64_t id : ids) EXPECT_TRUE(app.row_exists(id)) << id;
  EXPECT_TRUE(app.outbox().empty());
}

// A folder of the items swapped for a link to a folder outside the library while the deletion runs:
// right after the first file's folder was checked (the link leads to files of the same names), or
// before the first file is looked at (the link leads to an empty folder). Only the files in the
// folder as checked go; the answer counts exactly them, and the rows and sync changes that go are
// theirs.
TEST(DeleteFromDisk, AFolderSwappedMeanwhileGetsATrueAnswer) {
  using When = test::FolderSwap::When;
  struct Case {
    When when;
    bool outside_has_the_names;
    size_t deleted;  // the first files, in the order asked for
  };
  for (const Case& c : {Case{When::after_checking_the_folder, true, 1}, Case{When::before_a_look_inside, false, 0}}) {
    SCOPED_TRACE(c.outside_has_the_names ? "swapped after the check" : "swapped before the look");
    Purge app;
    const fs::path folder = app.photos / "2024", outside = app.dir / "outside";
    fs::create_directories(outside);
    std::vector<int64_t> ids;
    for (int i = 0; i < 6; ++i) {
      ids.push_back(app.add(folder / fmt::format("{}.jpg", i), app.photos_source, 40 + i));
      if (c.outside_has_the_names) write_file(outside / fmt::format("{}.jpg", i), 3);
    }
    Json result;
    {
      test::FolderSwap swap(folder, outside, app.dir / "aside", c.when);
      result = app.ok("delete_from_disk", {{"mediaIds", ids}});
      EXPECT_TRUE(swap.swapped());
      swap.restore();
    }
    EXPECT_EQ(result["deleted"], c.deleted) << result.dump();
    std::vector<std::string> announced;
    for (size_t i = 0; i < ids.size(); ++i) {
      const fs::path file = folder / fmt::format("{}.jpg", i);
      EXPECT_EQ(fs::exists(file), i >= c.deleted) << file;
      EXPECT_EQ(app.row_exists(ids[i]), fs::exists(file)) << file;
      if (c.outside_has_the_names) EXPECT_EQ(fs::file_size(outside / file.filename()), 3u) << file;
      if (i < c.deleted) announced.push_back(fmt::format(R"(media_delete {{"remote_id":{}}})", 40 + i));
    }
    EXPECT_EQ(app.outbox(), announced);
    // What stayed behind a link is reported with the reason (a file seen through the link), or not
    // at all (nothing seen there to delete).
    EXPECT_EQ(result["failed"].size(), c.outside_has_the_names ? ids.size() - c.deleted : 0u) << result.dump();
    for (const auto& failure : result["failed"])
      EXPECT_NE(failure.get<std::string>().find("is reached through a link"), std::string::npos) << failure;
  }
}

// The deletion killed (SIGKILL, in a forked child) in the middle of its files, at its first, a middle
// and its last file: the next start (or deletion from disk) removes the rows of the files that went,
// so every row left is that of a file still on disk and every file still on disk keeps its row, and
// the rows that went are announced to other PCs.
TEST(DeleteFromDisk, AKilledDeletionLeavesARowForEachFileLeft) {
  constexpr int kFiles = 30;
  for (const int killed_at : {1, 12, kFiles}) {
    SCOPED_TRACE(killed_at);
    Purge app;
    std::vector<int64_t> ids;
    for (int i = 0; i < kFiles; ++i) ids.push_back(app.add(app.photos / fmt::format("{}.jpg", i), app.photos_source, 100 + i));
    const int64_t other = app.add(app.photos / "other.jpg", app.photos_source, 99);
    const pid_t child = ::fork();
    if (child == 0) {
      // Killed as it is about to remove its `killed_at`-th file from the source folder.
      struct Killing : platform::System {
        fs::path folder;
        int left = 0;
        int unlinkat(int at, const char* path, int flags) override {
          std::error_code ec;
          const fs::path in = at >= 0 ? fs::read_symlink(fmt::format("/proc/self/fd/{}", at), ec) : fs::path();
          if (in == folder && --left == 0) ::raise(SIGKILL);
          return platform::System::unlinkat(at, path, flags);
        }
      } killing;
      killing.folder = fs::canonical(app.photos);
      killing.left = killed_at;
      platform::InstalledSystem installed(killing);
      const auto& path = app.state.db->path();
      db::Database db(path, db::open_connection(path), db::open_connection(path));
      services::delete_from_disk(*db.lock_write(), ids);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (killed_at == kFiles) {
      services::finish_killed_disk_deletion(*app.state.db->lock_write());  // as the next start does
    } else {
      // The next deletion from disk finishes the ended one first.
      EXPECT_EQ(app.ok("delete_from_disk", {{"mediaIds", {other}}}).dump(), R"({"deleted":1,"failed":[]})");
    }
    std::vector<std::string> announced;
    int left = 0;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = app.photos / fmt::format("{}.jpg", i);
      EXPECT_EQ(app.row_exists(ids[i]), fs::exists(file)) << file;
      left += fs::exists(file) ? 1 : 0;
      if (!app.row_exists(ids[i])) announced.push_back(fmt::format(R"(media_delete {{"remote_id":{}}})", 100 + i));
    }
    if (killed_at != kFiles) announced.push_back(R"(media_delete {"remote_id":99})");
    EXPECT_EQ(left, kFiles - killed_at + 1);
    EXPECT_EQ(app.outbox(), announced);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM settings WHERE key = 'disk_deletion_pending'"), 0);
  }
}

TEST(PurgeTransaction, AFailureLeavesRowsAndCacheFilesInStep) {
  Purge app;
  const fs::path trashed_file = app.photos / "t.jpg";
  const int64_t trashed = app.add(trashed_file, app.photos_source, 21);
  app.trash(trashed);
  app.link(trashed);
  const auto trashed_caches = app.write_cache_files(trashed, trashed_file);
  const fs::path gone_file = app.shared / "g.jpg";
  const int64_t gone = app.add(gone_file, app.shared_source, 22);
  app.link(gone);
  const auto gone_caches = app.write_cache_files(gone, gone_file);
  const Json trashed_before = app.columns(trashed);
  const Json gone_before = app.columns(gone);

  app.sql("CREATE TEMP TRIGGER refuse_update BEFORE UPDATE ON media BEGIN SELECT RAISE(ABORT, 'refused'); END;"
          "CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON media BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(app.error("permanent_delete_media", {{"mediaIds", {trashed}}}), "Database error: refused");
  EXPECT_EQ(app.error("empty_trash"), "Database error: refused");
  EXPECT_EQ(app.error("delete_from_disk", {{"mediaIds", {gone}}}), "Database error: refused");

  // The rows still claim their thumbnails and previews, and the files are there.
  EXPECT_EQ(app.columns(trashed), trashed_before);
  EXPECT_EQ(app.columns(gone), gone_before);
  EXPECT_EQ(app.links_of(trashed), 5);
  EXPECT_EQ(app.links_of(gone), 5);
  EXPECT_TRUE(all_exist(trashed_caches));
  EXPECT_TRUE(all_exist(gone_caches));
  EXPECT_FALSE(fs::exists(gone_file)) << "a file removed from disk stays removed";
  EXPECT_TRUE(app.outbox().empty());
  EXPECT_NE(sqlite3_get_autocommit(app.state.db->lock_write()->handle()), 0) << "left inside a transaction";

  // The next command has a transaction of its own; the file already gone counts as deleted.
  app.sql("DROP TRIGGER refuse_update; DROP TRIGGER refuse_delete;");
  EXPECT_EQ(app.ok("delete_from_disk", {{"mediaIds", {gone}}}).dump(), R"({"deleted":1,"failed":[]})");
  EXPECT_FALSE(app.row_exists(gone));
  EXPECT_TRUE(none_exist(gone_caches));
  EXPECT_EQ(app.ok("empty_trash")["count"], 1);
  EXPECT_TRUE(none_exist(trashed_caches));
}
