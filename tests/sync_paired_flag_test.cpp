// The sync loop counts and lists the items the server has not received through the paired flag's
// index; these tests hold its answers to those of the plain join with sync_id_map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "db/database.h"
#include "db/migrations.h"
#include "db/paired_flag.h"
#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "db/sync_reset.h"
#include "support/media_rows.h"
#include "support/statement_log.h"
#include "support/temp_dir.h"

using namespace velvio;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The unsynced rows as the plain statement finds them: every item joined with the map, no index.
constexpr const char* kPlainUnsynced =
    "FROM media m NOT INDEXED LEFT JOIN sync_id_map sim ON sim.entity_type = 'media' AND sim.local_id = m.id "
    "WHERE sim.remote_id IS NULL AND m.file_size > 0 AND m.is_deleted = FALSE";

std::vector<int64_t> plain_ids(db::Connection& conn, int64_t limit = -1, int64_t after_id = 0) {
  auto stmt = conn.prepare(fmt::format("SELECT m.id {} AND m.id > ?1 ORDER BY m.id LIMIT ?2", kPlainUnsynced));
  stmt.bind_all(after_id, limit);
  std::vector<int64_t> ids;
  while (stmt.step()) ids.push_back(stmt.get_int(0));
  return ids;
}

std::vector<int64_t> fast_ids(db::Connection& conn, int64_t limit, int64_t after_id = 0) {
  std::vector<int64_t> ids;
  for (const auto& row : db::get_unsynced_media(conn, limit, after_id)) ids.push_back(row.id);
  return ids;
}

}  // namespace

// The idle cycle's count (and the batch it then reads) read the partial index of the unpaired items,
// not every item of the library with its map row.
TEST(SyncPairedFlag, UnsyncedCountAndRowsReadTheUnpairedIndex) {
  test::TempDir dir;
  auto db = db::init_database_at(dir / "velvio.db");
  auto conn = db->open_job_connection();
  test::add_media_row(*conn, {.path = "/p/a.jpg"});
  std::vector<std::string> statements;
  {
    test::StatementLog log(*conn);
    db::count_unsynced_media(*conn);
    db::get_unsynced_media(*conn, 25, 0);
    for (const auto& sql : log.statements()) {
      if (sql.find("FROM media") != std::string::npos) statements.push_back(sql);
    }
  }
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_THAT(test::plan_of(*conn, statements[0]), HasSubstr("USING COVERING INDEX idx_media_unpaired"));
  EXPECT_THAT(test::plan_of(*conn, statements[1]), HasSubstr("USING INDEX idx_media_unpaired"));
  for (const auto& sql : statements) EXPECT_THAT(sql, Not(HasSubstr("sync_id_map")));
}

// Random items and random changes of their pairs, trash flags and sizes, with everything that writes
// the map (pairing, re-pairing, a new server id, removal, a move of a map row, a reset, a re-pull's
// wipe) and items that come and go (also under an id that a map row still names).
TEST(SyncPairedFlag, FastCountAndRowsAgreeWithThePlainJoin) {
  test::TempDir dir;
  auto db = db::init_database_at(dir / "velvio.db");
  auto conn = db->lock_write();
  std::mt19937 rng(20261217);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int64_t next_remote = 1;
  auto random_id = [&] { return int64_t{pick(1, 320)}; };  // ids with and without rows
  auto add_item = [&](std::optional<int64_t> id) {
    conn->prepare(
            "INSERT OR IGNORE INTO media (id, file_path, file_name, file_size, media_type, is_deleted) "
            "VALUES (?1, ?2, 'x.jpg', ?3, 'photo', ?4)")
        .bind_all(id, fmt::format("/p/{}-{}.jpg", pick(0, 1 << 30), pick(0, 1 << 30)), int64_t{pick(-1, 3) * 100},
                  pick(0, 9) ? std::optional<bool>(pick(0, 4) == 0) : std::nullopt)
        .execute();
  };
  for (int i = 0; i < 250; ++i) add_item(std::nullopt);

  for (int step = 0; step < 3000; ++step) {
    const int64_t id = random_id();
    switch (pick(0, 13)) {
      case 0:
      case 1:
      case 2: db::set_remote_id(*conn, RecordKind::media, id, next_remote++); break;  // new pair, or a new server id
      case 3: db::set_remote_id(*conn, pick(0, 1) ? RecordKind::tag : RecordKind::album, id, next_remote++); break;
      case 4:
        conn->prepare("DELETE FROM sync_id_map WHERE entity_type = 'media' AND local_id = ?1").bind(1, id).execute();
        break;
      case 5:
        conn->prepare("UPDATE OR IGNORE sync_id_map SET local_id = ?2 WHERE entity_type = 'media' AND local_id = ?1")
            .bind_all(id, random_id())
            .execute();
        break;
      case 6:
        conn->prepare("UPDATE OR IGNORE sync_id_map SET entity_type = ?2 WHERE local_id = ?1")
            .bind_all(id, std::string(pick(0, 1) ? "media" : "tag"))
            .execute();
        break;
      case 7: conn->prepare("UPDATE media SET is_deleted = NOT is_deleted WHERE id = ?1").bind(1, id).execute(); break;
      case 8:
        conn->prepare("UPDATE media SET file_size = ?2 WHERE id = ?1").bind_all(id, int64_t{pick(0, 1) * 50}).execute();
        break;
      case 9: conn->prepare("DELETE FROM media WHERE id = ?1").bind(1, id).execute(); break;
      case 10: add_item(pick(0, 1) ? std::optional<int64_t>(id) : std::nullopt); break;
      case 11: conn->prepare("UPDATE OR IGNORE media SET id = ?2 WHERE id = ?1").bind_all(id, random_id()).execute(); break;
      case 12:
        if (pick(0, 40) == 0) db::reset_sync_tables(*conn);
        break;
      case 13:
        if (pick(0, 150) == 0) {
          db::clear_library_for_repull(*conn);
          for (int i = 0; i < 100; ++i) add_item(std::nullopt);
        }
        break;
    }
    if (step % 25 != 0) continue;
    const auto all = plain_ids(*conn);
    ASSERT_EQ(db::count_unsynced_media(*conn), static_cast<int64_t>(all.size())) << "step " << step;
    ASSERT_EQ(fast_ids(*conn, 100000), all) << "step " << step;
    const int64_t after = all.empty() ? 0 : all[pick(0, static_cast<int>(all.size()) - 1)];
    ASSERT_EQ(fast_ids(*conn, 25, after), plain_ids(*conn, 25, after)) << "step " << step;
  }
}

// A catalogue of an earlier build, with items already paired, gets the flag filled from the map at
// its next start, and a catalogue that lost a part of it gets it whole again.
TEST(SyncPairedFlag, AnEarlierCatalogueGetsTheFlagFromItsMap) {
  test::TempDir dir;
  std::vector<int64_t> ids;
  {
    auto conn = db::open_connection(dir / "velvio.db");
    db::run_migrations(*conn);
    for (int i = 0; i < 6; ++i) ids.push_back(test::add_media_row(*conn, {.path = fmt::format("/p/{}.jpg", i)}));
    for (int i : {0, 2, 3}) db::set_remote_id(*conn, RecordKind::media, ids[i], 100 + i);
    EXPECT_FALSE(db::has_paired_flag(*conn));
  }
  const std::vector<int64_t> unpaired{ids[1], ids[4], ids[5]};
  {
    auto db = db::init_database_at(dir / "velvio.db");
    auto conn = db->lock_write();
    EXPECT_TRUE(db::has_paired_flag(*conn));
    EXPECT_EQ(conn->query_int("PRAGMA user_version"), db::current_schema_version());
    EXPECT_EQ(fast_ids(*conn, 100), unpaired);
    // A lost trigger: the pairs written meanwhile are not flagged until the next start repairs it.
    conn->execute_batch("DROP TRIGGER media_paired_on_map_insert");
    EXPECT_FALSE(db::has_paired_flag(*conn));
    db::set_remote_id(*conn, RecordKind::media, ids[1], 200);
    conn->prepare("DELETE FROM sync_id_map WHERE local_id = ?1").bind(1, ids[0]).execute();
    EXPECT_EQ(fast_ids(*conn, 100), plain_ids(*conn));  // the join answers meanwhile
  }
  auto db = db::init_database_at(dir / "velvio.db");
  auto conn = db->lock_write();
  EXPECT_TRUE(db::has_paired_flag(*conn));
  EXPECT_EQ(fast_ids(*conn, 100), (std::vector<int64_t>{ids[0], ids[4], ids[5]}));
  EXPECT_EQ(db::count_unsynced_media(*conn), 3);
}
