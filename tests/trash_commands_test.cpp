// The trash through the command registry: moving items in, the count and the page, restoring them,
// and what is queued for the sync server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "support/organisation_catalogue.h"

using namespace velvio;
using test::OrganisationCatalogue;
using Queued = OrganisationCatalogue::Queued;

namespace {

std::vector<int64_t> page_ids(const Json& page) {
  std::vector<int64_t> out;
  for (const auto& item : page) out.push_back(item["id"].get<int64_t>());
  return out;
}

Json page(OrganisationCatalogue& lib, int64_t offset, int64_t limit) {
  return lib.ok("get_trashed_media", {{"offset", offset}, {"limit", limit}});
}

}  // namespace

TEST(TrashCommands, TrashAndRestoreRoundTrip) {
  OrganisationCatalogue lib(4, true);
  lib.map_to_server(1, 10);
  lib.map_to_server(4, 40);  // never trashed below

  EXPECT_EQ(lib.ok("delete_media_items", {{"mediaIds", {1, 2, 404}}}), (Json{{"count", 2}, {"errors", Json::array()}}));
  EXPECT_TRUE(lib.events->payloads("bulk-progress").empty());
  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM media WHERE is_deleted AND deleted_at >= datetime('now', '-1 minute')"), 2);
  EXPECT_EQ(lib.ok("get_trash_count"), 2);
  EXPECT_EQ(lib.ok("get_media_count"), 2);  // the library no longer shows them
  EXPECT_EQ(page(lib, 0, 10)[0],
            (Json{{"id", 2},
                  {"file_name", "2.jpg"},
                  {"file_path", "/library/2.jpg"},
                  {"media_type", "photo"},
                  {"date_taken", nullptr},
                  {"deleted_at", lib.row_text(2, "deleted_at")},
                  {"thumbnail_generated", false}}));

  // A live item and an unknown id are not restored; an id given twice is restored and queued once. The
  // restore of an item not on the server yet waits under its own id for the upload that pairs it.
  EXPECT_EQ(lib.ok("restore_media_items", {{"mediaIds", {1, 4, 1, 2, 404}}}),
            (Json{{"count", 2}, {"errors", Json::array()}}));
  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM media WHERE is_deleted OR deleted_at IS NOT NULL"), 0);
  EXPECT_EQ(lib.ok("get_trash_count"), 0);
  EXPECT_EQ(page(lib, 0, 10), Json::array());
  const Queued restored{"media_update", "{\"fields\":{\"is_deleted\":false},\"remote_id\":10}"};
  EXPECT_EQ(lib.outbox(), (std::vector<Queued>{{"media_delete", "{\"remote_id\":10}"},
                                               restored,
                                               {"media_update", "{\"fields\":{\"is_deleted\":false},\"local_id\":2}"}}));

  EXPECT_EQ(lib.ok("restore_media_items", {{"mediaIds", Json::array()}})["count"], 0);
}

TEST(TrashCommands, ThePageListsTheMostRecentlyTrashedFirst) {
  OrganisationCatalogue lib(260);
  // Ids 1..250 in the trash at 250 distinct times, id 1 the oldest; 251..253 without a time, one
  // of them an empty file; 254 purged; the rest live.
  lib.execute(
      "UPDATE media SET is_deleted = TRUE, deleted_at = datetime('2020-01-01', '+' || id || ' minutes') WHERE id <= 250;"
      "UPDATE media SET is_deleted = TRUE WHERE id BETWEEN 251 AND 253;"
      "UPDATE media SET file_size = 0 WHERE id = 252;"
      "UPDATE media SET is_deleted = TRUE, is_purged = TRUE, deleted_at = '2030-01-01 00:00:00' WHERE id = 254;");

  EXPECT_EQ(lib.ok("get_trash_count"), 253);
  std::vector<int64_t> second(100);
  std::iota(second.begin(), second.end(), 51);
  std::reverse(second.begin(), second.end());
  EXPECT_EQ(page_ids(page(lib, 100, 100)), second);  // 150 down to 51
  EXPECT_EQ(page_ids(page(lib, 248, 100)), (std::vector<int64_t>{2, 1, 253, 252, 251}));
  EXPECT_EQ(page(lib, 253, 100), Json::array());

  // Trashing an item again moves it to the top.
  lib.ok("delete_media_items", {{"mediaIds", {1}}});
  EXPECT_EQ(page_ids(page(lib, 0, 2)), (std::vector<int64_t>{1, 250}));
}

TEST(TrashCommands, APurgedTombstoneStaysPurged) {
  OrganisationCatalogue lib(2, true);
  lib.map_to_server(1, 10);
  lib.map_to_server(2, 20);
  lib.execute(
      "UPDATE media SET is_deleted = TRUE, is_purged = TRUE, deleted_at = '2024-05-01 10:00:00' WHERE id = 1;"
      "UPDATE media SET is_deleted = TRUE, deleted_at = '2024-05-01 10:00:00' WHERE id = 2;");

  EXPECT_EQ(lib.ok("restore_media_items", {{"mediaIds", {1, 2}}})["count"], 1);

  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM media WHERE id = 1 AND is_deleted AND is_purged "
                      "AND deleted_at = '2024-05-01 10:00:00'"),
            1);
  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM media WHERE id = 2 AND NOT is_deleted AND deleted_at IS NULL"), 1);
  EXPECT_EQ(lib.outbox(), (std::vector<Queued>{{"media_update", "{\"fields\":{\"is_deleted\":false},\"remote_id\":20}"}}));
}

TEST(TrashCommands, AFailedRestoreChangesAndQueuesNothing) {
  OrganisationCatalogue lib(1, true);
  lib.map_to_server(1, 10);
  lib.execute("UPDATE media SET is_deleted = TRUE WHERE id = 1");
  // The restore's sync action cannot be queued.
  lib.execute("CREATE TRIGGER refuse BEFORE INSERT ON sync_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END");

  EXPECT_EQ(lib.error("restore_media_items", {{"mediaIds", {1}}}), "Database error: refused");

  EXPECT_EQ(lib.ok("get_trash_count"), 1);
  lib.execute("DROP TRIGGER refuse");
  EXPECT_TRUE(lib.outbox().empty());
}

// A list that repeats an id (a hostile page, or a selection sent with copies) changes and queues each
// item once: every copy queued its own change for the sync server.
TEST(TrashCommands, RepeatedIdsActOncePerDistinctId) {
  OrganisationCatalogue lib(2, true);
  lib.map_to_server(1, 10);
  std::vector<int64_t> ids(100'000, 1);
  ids.push_back(2);
  const Json both{{"count", 2}, {"errors", Json::array()}};
  EXPECT_EQ(lib.ok("delete_media_items", {{"mediaIds", ids}}), both);
  EXPECT_EQ(lib.ok("get_trash_count"), 2);
  EXPECT_EQ(lib.outbox(), (std::vector<Queued>{{"media_delete", "{\"remote_id\":10}"}}));
  lib.execute("DELETE FROM sync_outbox");
  EXPECT_EQ(lib.ok("restore_media_items", {{"mediaIds", ids}}), both);
  EXPECT_EQ(lib.outbox(), (std::vector<Queued>{{"media_update", "{\"fields\":{\"is_deleted\":false},\"remote_id\":10}"},
                                               {"media_update", "{\"fields\":{\"is_deleted\":false},\"local_id\":2}"}}));
  lib.execute("DELETE FROM sync_outbox");
  EXPECT_EQ(lib.ok("set_bulk_favorite", {{"mediaIds", ids}, {"isFavorite", true}}), both);
  EXPECT_EQ(lib.outbox().size(), 2u);  // one change of each item
}

// A selection of the whole trash is restored in one call, however many ids it names (one statement
// binds at most 32,766 values).
TEST(TrashCommands, ARestoreOfMoreIdsThanAStatementBindsRestoresThemAll) {
  OrganisationCatalogue lib(3, true);
  lib.map_to_server(2, 20);
  EXPECT_EQ(lib.ok("delete_media_items", {{"mediaIds", {1, 2, 3}}})["count"], 3);
  lib.execute("DELETE FROM sync_outbox");
  std::vector<int64_t> ids(40'000);
  std::iota(ids.begin(), ids.end(), 1);

  EXPECT_EQ(lib.ok("restore_media_items", {{"mediaIds", ids}}), (Json{{"count", 3}, {"errors", Json::array()}}));

  EXPECT_EQ(lib.ok("get_trash_count"), 0);
  EXPECT_EQ(lib.outbox(), (std::vector<Queued>{{"media_update", "{\"fields\":{\"is_deleted\":false},\"local_id\":1}"},
                                               {"media_update", "{\"fields\":{\"is_deleted\":false},\"remote_id\":20}"},
                                               {"media_update", "{\"fields\":{\"is_deleted\":false},\"local_id\":3}"}}));
}

TEST(TrashCommands, WithSyncOffNothingIsQueued) {
  OrganisationCatalogue lib(2);
  lib.map_to_server(1, 10);
  lib.map_to_server(2, 20);

  EXPECT_EQ(lib.ok("delete_media_items", {{"mediaIds", {1, 2}}})["count"], 2);
  EXPECT_EQ(lib.ok("restore_media_items", {{"mediaIds", {1}}})["count"], 1);

  EXPECT_EQ(lib.ok("get_trash_count"), 1);
  EXPECT_TRUE(lib.outbox().empty());
}

// The sync actions of the trash, the restore and the purge are written in the transaction of the
// change itself: a queue that cannot be written undoes the change, and a change that fails queues
// nothing, so a change is never committed without its actions (nor the other way round). Over the
// bulk threshold the change runs in chunks and still commits with its actions as one.
TEST(TrashCommands, SyncActionsCommitExactlyWithTheirChange) {
  struct Case {
    const char* command;
    bool trashed_first;
    std::vector<int64_t> ids;  // empty: no argument
    const char* first_queued;
  };
  std::vector<int64_t> all(600);
  std::iota(all.begin(), all.end(), 1);
  const char* kDelete = "media_delete {\"remote_id\":1001}";
  const Case cases[] = {
      {"delete_media_items", false, {1, 2, 600}, kDelete},
      {"delete_media_items", false, all, kDelete},  // two chunks
      {"restore_media_items", true, all, "media_update {\"fields\":{\"is_deleted\":false},\"remote_id\":1001}"},
      {"permanent_delete_media", true, all, kDelete},
      {"empty_trash", true, {}, kDelete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {} items", c.command, c.ids.size()));
    OrganisationCatalogue lib(600, true);
    lib.execute("INSERT INTO sync_id_map (entity_type, local_id, remote_id) SELECT 'media', id, id + 1000 FROM media");
    if (c.trashed_first) lib.execute("UPDATE media SET is_deleted = TRUE");
    const Json args = c.ids.empty() ? Json::object() : Json{{"mediaIds", c.ids}};
    const char* state = "SELECT SUM(is_deleted) * 1000 + SUM(is_purged) FROM media";
    const int64_t before = lib.query(state);

    for (const char* refusal : {"BEFORE INSERT ON sync_outbox", "BEFORE UPDATE ON media WHEN NEW.id = 600"}) {
      SCOPED_TRACE(refusal);
      lib.execute(fmt::format("CREATE TEMP TRIGGER refuse {} BEGIN SELECT RAISE(ABORT, 'refused'); END;", refusal));
      EXPECT_THAT(lib.error(c.command, args), ::testing::HasSubstr("refused"));
      lib.execute("DROP TRIGGER refuse");
      EXPECT_EQ(lib.query(state), before);
      EXPECT_TRUE(lib.outbox().empty());
    }

    lib.ok(c.command, args);
    EXPECT_NE(lib.query(state), before);
    const auto queued = lib.outbox();
    ASSERT_EQ(queued.size(), c.ids.empty() ? all.size() : c.ids.size());
    EXPECT_EQ(queued[0].action + " " + queued[0].payload, c.first_queued);
  }
}

namespace {

// The media rows as stored.
std::string stored_rows(OrganisationCatalogue& lib) {
  auto conn = lib.state.db->lock_write();
  return fmt::format("{} live, {} in the trash, {} purged",
                     conn->query_int("SELECT COUNT(*) FROM media WHERE NOT is_deleted").value_or(-1),
                     conn->query_int("SELECT COUNT(*) FROM media WHERE is_deleted AND NOT is_purged").value_or(-1),
                     conn->query_int("SELECT COUNT(*) FROM media WHERE is_purged").value_or(-1));
}

}  // namespace

// A large move to the trash or out of it is committed whole when it answers: every command after it
// meets it (counts, pages, a restore, the emptying of the trash) and the rows hold it.
TEST(TrashCommands, EveryCommandAfterALargeMoveMeetsItWhole) {
  OrganisationCatalogue lib(300, true);
  lib.map_to_server(5, 50);
  lib.map_to_server(150, 1500);
  std::vector<int64_t> trashed(250), restored(120);
  std::iota(trashed.begin(), trashed.end(), 1);
  std::iota(restored.begin(), restored.end(), 1);

  EXPECT_EQ(lib.ok("delete_media_items", {{"mediaIds", trashed}})["count"], 250);
  EXPECT_EQ(stored_rows(lib), "50 live, 250 in the trash, 0 purged");
  EXPECT_EQ(lib.ok("get_trash_count"), 250);
  EXPECT_EQ(lib.ok("get_media_count"), 50);
  EXPECT_EQ(lib.ok("restore_media_items", {{"mediaIds", restored}})["count"], 120);
  EXPECT_EQ(lib.ok("restore_media_items", {{"mediaIds", restored}})["count"], 0);  // none in the trash now
  EXPECT_EQ(lib.ok("get_trash_count"), 130);
  EXPECT_EQ(lib.ok("get_media_count"), 170);
  EXPECT_EQ(page_ids(page(lib, 0, 3)), (std::vector<int64_t>{250, 249, 248}));
  EXPECT_EQ(lib.ok("empty_trash")["count"], 130);
  EXPECT_EQ(lib.ok("get_trash_count"), 0);
  EXPECT_EQ(lib.ok("get_media_count"), 170);
  EXPECT_EQ(stored_rows(lib), "170 live, 0 in the trash, 130 purged");
  // Each restore is queued, under the server id or, for an item not uploaded yet, its own id.
  const std::vector<Queued> queued = lib.outbox();
  ASSERT_EQ(queued.size(), 2u + 120u + 1u);
  EXPECT_EQ(queued[0], (Queued{"media_delete", "{\"remote_id\":50}"}));
  EXPECT_EQ(queued[1], (Queued{"media_delete", "{\"remote_id\":1500}"}));
  EXPECT_EQ(queued[2], (Queued{"media_update", "{\"fields\":{\"is_deleted\":false},\"local_id\":1}"}));
  EXPECT_EQ(queued[2 + 4], (Queued{"media_update", "{\"fields\":{\"is_deleted\":false},\"remote_id\":50}"}));
  EXPECT_EQ(queued.back(), (Queued{"media_delete", "{\"remote_id\":1500}"}));
}

// An earlier build answered large moves before writing them to the media rows, from a table it
// applied later; a catalogue it left with moves pending gets them at its next start, and the table
// and its triggers go.
TEST(TrashCommands, MovesAnEarlierBuildLeftPendingAreWrittenAtTheStart) {
  OrganisationCatalogue lib(200);
  lib.execute(R"SQL(
    UPDATE media SET is_deleted = TRUE, deleted_at = '2026-01-01 00:00:00' WHERE id > 190;
    CREATE TABLE media_trash_log (media_id INTEGER PRIMARY KEY, is_deleted BOOLEAN NOT NULL, deleted_at DATETIME);
    CREATE TRIGGER media_trash_log_on_media_write AFTER UPDATE OF is_deleted, deleted_at ON media
    BEGIN DELETE FROM media_trash_log WHERE media_id = NEW.id; END;
    CREATE TRIGGER media_trash_log_on_media_delete AFTER DELETE ON media
    BEGIN DELETE FROM media_trash_log WHERE media_id = OLD.id; END;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150)
    INSERT INTO media_trash_log SELECT i, TRUE, '2026-02-02 00:00:00' FROM n;
    INSERT INTO media_trash_log VALUES (195, FALSE, NULL);
  )SQL");
  lib.state.db.reset();
  lib.state.db = db::init_database_at(lib.dir / "velvio.db");

  EXPECT_EQ(stored_rows(lib), "41 live, 159 in the trash, 0 purged");
  EXPECT_EQ(lib.ok("get_trash_count"), 159);
  EXPECT_EQ(lib.ok("get_media_count"), 41);
  EXPECT_EQ(lib.row_text(1, "deleted_at"), "2026-02-02 00:00:00");
  EXPECT_EQ(lib.row_text(195, "deleted_at"), "");
  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'media_trash_log%'"), 0);
}

// Moves of many and of few items to the trash and out of it, emptyings and purges, in a random order:
// after each step the counts are those of a model of the items, and at the end every row holds the
// model's state.
TEST(TrashCommands, RandomMovesAgreeWithAModel) {
  constexpr int kItems = 2000;
  enum State { Live, InTrash, Purged };
  OrganisationCatalogue lib(kItems);
  std::vector<State> model(kItems + 1, Live);
  std::mt19937 rng(20261217);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto count = [&](State state) { return std::count(model.begin() + 1, model.end(), state); };
  for (int step = 0; step < 40; ++step) {
    std::vector<int64_t> ids;
    const int size = pick(0, 1) ? pick(100, 900) : pick(1, 20);  // in chunks, or one statement
    for (int i = 0; i < size; ++i) ids.push_back(pick(1, kItems));
    const int action = pick(0, 9);
    SCOPED_TRACE(fmt::format("step {}: action {} of {} ids", step, action, ids.size()));
    if (action < 4) {
      lib.ok("delete_media_items", {{"mediaIds", ids}});
      for (int64_t id : ids) {
        if (model[id] == Live) model[id] = InTrash;
      }
    } else if (action < 8) {
      lib.ok("restore_media_items", {{"mediaIds", ids}});
      for (int64_t id : ids) {
        if (model[id] == InTrash) model[id] = Live;
      }
    } else if (action == 8) {
      lib.ok("permanent_delete_media", {{"mediaIds", ids}});
      for (int64_t id : ids) model[id] = Purged;
    } else {
      lib.ok("empty_trash");
      for (auto& state : model) {
        if (state == InTrash) state = Purged;
      }
    }
    ASSERT_EQ(lib.ok("get_media_count"), count(Live));
    ASSERT_EQ(lib.ok("get_trash_count"), count(InTrash));
  }
  EXPECT_EQ(stored_rows(lib), fmt::format("{} live, {} in the trash, {} purged", count(Live), count(InTrash),
                                          count(Purged)));
  auto conn = lib.state.db->lock_write();
  for (int64_t id = 1; id <= kItems; ++id) {
    const int64_t stored =
        conn->query_int(fmt::format(
                            "SELECT CASE WHEN is_purged THEN 2 WHEN is_deleted THEN 1 ELSE 0 END FROM media WHERE id = {}",
                            id))
            .value_or(-1);
    ASSERT_EQ(stored, model[id]) << id;
  }
}
