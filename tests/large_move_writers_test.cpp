// Every writer whose result depends on whether items are in the trash, run while a large move to the
// trash is under way (it waits for the move and then meets it whole) or just after it: its result must
// agree with what the window shows of the same items.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <thread>

#include <fmt/format.h>

#include "db/sync_bookkeeping.h"
#include "support/event_gate.h"
#include "support/organisation_catalogue.h"
#include "sync/apply_changes.h"

using namespace velvio;
using test::OrganisationCatalogue;

namespace {

// 300 items; the move sends 1..200 to the trash (a large request, in one transaction). Item 250 has
// a server id, so the window's library shows 100 items and the sync upload lists 99 of them.
constexpr int kItems = 300;
constexpr int64_t kMoved = 200;

std::vector<int64_t> id_range(int64_t first, int64_t last) {
  std::vector<int64_t> ids(static_cast<size_t>(last - first + 1));
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// The library's and the trash's counts as the window reads them.
std::string counts_seen(OrganisationCatalogue& lib) {
  const int64_t library = lib.ok("get_media_count").get<int64_t>();
  return fmt::format("library {}, trash {}", library, lib.ok("get_trash_count").get<int64_t>());
}

struct Writer {
  const char* name;
  std::function<void(OrganisationCatalogue&)> prepare;  // before the move
  std::function<std::string(OrganisationCatalogue&)> run;  // the writer; what came of it as the window shows it
  std::string expected;
  bool waits_for_the_move = true;  // takes the write connection, so it can be run while the move holds it
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"duplicate resolution",
       [](OrganisationCatalogue& lib) {
         // Item 1 is the best copy (it has camera data), but the move takes it to the trash; of the
         // two left, 250 is the larger.
         lib.execute(
             "INSERT INTO duplicate_groups (id, match_type, similarity_score) VALUES (1, 'similar', 1.0);"
             "INSERT INTO duplicate_members (group_id, media_id) VALUES (1, 1), (1, 250), (1, 260);"
             "UPDATE media SET camera_make = 'Nikon' WHERE id = 1;"
             "UPDATE media SET file_size = 200 WHERE id = 250");
       },
       [](OrganisationCatalogue& lib) {
         lib.ok("auto_resolve_duplicates", {{"removeNonKeepers", true}});
         const int64_t live = lib.query(
             "SELECT COUNT(*) FROM duplicate_members dm JOIN media m ON m.id = dm.media_id WHERE dm.group_id = 1 AND "
             "m.is_deleted = FALSE");
         return fmt::format("{} live copies, keeper {}", live,
                            lib.query("SELECT media_id FROM duplicate_members WHERE group_id = 1 AND is_keeper"));
       },
       "1 live copies, keeper 250"},
      {"empty trash", nullptr,
       [](OrganisationCatalogue& lib) {
         const Json purged = lib.ok("empty_trash")["count"];
         return fmt::format("{} purged; {}", purged.get<int64_t>(), counts_seen(lib));
       },
       "200 purged; library 100, trash 0"},
      {"purge", nullptr,
       [](OrganisationCatalogue& lib) {
         lib.ok("permanent_delete_media", {{"mediaIds", {1, 250}}});
         return counts_seen(lib);
       },
       "library 99, trash 199"},
      {"large restore", nullptr,
       [](OrganisationCatalogue& lib) {
         const Json restored = lib.ok("restore_media_items", {{"mediaIds", id_range(1, 150)}})["count"];
         return fmt::format("{} restored; {}", restored.get<int64_t>(), counts_seen(lib));
       },
       "150 restored; library 250, trash 50"},
      {"small restore", nullptr,
       [](OrganisationCatalogue& lib) {
         const Json restored = lib.ok("restore_media_items", {{"mediaIds", {1, 2, 250}}})["count"];
         return fmt::format("{} restored; {}", restored.get<int64_t>(), counts_seen(lib));
       },
       "2 restored; library 102, trash 198"},
      {"delete from disk",
       [](OrganisationCatalogue& lib) {
         // Items 1 and 250 are files in a folder of the library.
         const std::filesystem::path folder = lib.dir / "photos";
         std::filesystem::create_directories(folder);
         lib.execute(fmt::format("INSERT INTO sources (id, path, source_type) VALUES (9, '{}', 'local')",
                                 folder.string()));
         for (int64_t id : {1, 250}) {
           const std::filesystem::path file = folder / fmt::format("{}.jpg", id);
           std::ofstream(file) << "picture";
           lib.execute(fmt::format("UPDATE media SET source_id = 9, file_path = '{}' WHERE id = {}", file.string(), id));
         }
       },
       [](OrganisationCatalogue& lib) {
         const Json result = lib.ok("delete_from_disk", {{"mediaIds", {1, 250}}});
         return fmt::format("{} deleted; {}", result["deleted"].get<int64_t>(), counts_seen(lib));
       },
       "2 deleted; library 99, trash 199"},
      {"tags", nullptr,
       [](OrganisationCatalogue& lib) {
         const Json tag = lib.ok("create_tag", {{"tag", {{"name", "Trip"}}}});
         const int64_t tag_id = tag.is_object() ? tag["id"].get<int64_t>() : tag.get<int64_t>();
         lib.ok("add_tags_to_media_bulk", {{"mediaIds", id_range(151, 300)}, {"tagIds", {tag_id}}});
         return fmt::format("tag shows {}", lib.ok("get_tag_media_count", {{"tagId", tag_id}}).get<int64_t>());
       },
       "tag shows 100"},
      {"albums", nullptr,
       [](OrganisationCatalogue& lib) {
         const Json album = lib.ok("create_album", {{"name", "Trip"}});
         const int64_t album_id = album.is_object() ? album["id"].get<int64_t>() : album.get<int64_t>();
         lib.ok("add_to_album", {{"albumId", album_id}, {"mediaIds", id_range(151, 300)}});
         return fmt::format("album shows {}", lib.ok("get_album_media_count", {{"albumId", album_id}}).get<int64_t>());
       },
       "album shows 100"},
      {"sync upload", nullptr,
       [](OrganisationCatalogue& lib) {
         auto conn = lib.state.db->open_job_connection();
         return fmt::format("{} to upload", db::count_unsynced_media(*conn));
       },
       "99 to upload", false},
      {"sync apply", nullptr,
       [](OrganisationCatalogue& lib) {
         // The server pairs item 7 with a live record of its own: the trash made here wins and is sent.
         auto conn = lib.state.db->open_job_connection();
         sync::adopt_server_media(*conn, 7, 700, Json{{"is_deleted", false}}, {});
         const auto queued = lib.outbox();
         const int64_t trashed = lib.query("SELECT is_deleted FROM media WHERE id = 7");
         return fmt::format("item 7 in the trash {}; last queued {} {}", trashed,
                            queued.empty() ? "" : queued.back().action, queued.empty() ? "" : queued.back().payload);
       },
       "item 7 in the trash 1; last queued media_delete {\"remote_id\":700}", false},
  };
  return all;
}

void prepare(OrganisationCatalogue& lib, const Writer& writer) {
  lib.map_to_server(250, 2500);
  if (writer.prepare) writer.prepare(lib);
}

}  // namespace

TEST(LargeMoveWriters, AWriterJustAfterALargeMoveMeetsItWhole) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    OrganisationCatalogue lib(kItems, true);
    prepare(lib, writer);
    ASSERT_EQ(lib.ok("delete_media_items", {{"mediaIds", id_range(1, kMoved)}})["count"], kMoved);
    EXPECT_EQ(writer.run(lib), writer.expected);
  }
}

// The move is held after its last chunk, before its commit: the window still reads the state before
// it (never a part of it), and a writer that comes meanwhile waits for it and meets it whole.
TEST(LargeMoveWriters, AWriterDuringALargeMoveWaitsForItAndMeetsItWhole) {
  for (const Writer& writer : writers()) {
    if (!writer.waits_for_the_move) continue;
    SCOPED_TRACE(writer.name);
    OrganisationCatalogue lib(kItems, true);
    prepare(lib, writer);
    test::EventGate gate(*lib.events, "bulk-progress");
    std::thread move([&] { lib.ok("delete_media_items", {{"mediaIds", id_range(1, kMoved)}}); });
    ASSERT_TRUE(gate.wait_until_held());
    EXPECT_EQ(counts_seen(lib), "library 300, trash 0");
    std::string result;
    std::thread write([&] { result = writer.run(lib); });
    gate.open();
    move.join();
    write.join();
    EXPECT_EQ(result, writer.expected);
  }
}
