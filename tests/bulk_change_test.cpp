// The bulk-change procedure as its members run it through the command registry: a small request
// is one statement, a large one a transaction in chunks of 500 with progress, all or nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <numeric>

#include "support/organisation_catalogue.h"

using namespace velvio;
using test::OrganisationCatalogue;
using Queued = OrganisationCatalogue::Queued;

namespace {

struct Member {
  const char* command;
  Json flag_args;         // the arguments besides mediaIds
  const char* column;     // the flag the command sets
  const char* operation;  // of bulk-progress
  const char* action;     // queued per id with a server id
  size_t extra_params;    // parameters of a statement besides the ids
  bool waits_for_upload;  // also queued, by its own id, for an item not uploaded yet
};

const Member kMembers[] = {
    {"set_bulk_favorite", {{"isFavorite", true}}, "is_favorite", "favorite", "media_favorite", 1, true},
    {"delete_media_items", Json::object(), "is_deleted", "delete", "media_delete", 0, false},
};

Json request(const Member& member, const std::vector<int64_t>& ids) {
  Json args = member.flag_args;
  args["mediaIds"] = ids;
  return args;
}

// The statements that change rows or delimit transactions, shortened: "UPDATE/{parameters}".
std::vector<std::string> changes(const std::vector<std::string>& statements) {
  std::vector<std::string> out;
  for (const auto& sql : statements) {
    if (sql.rfind("UPDATE media", 0) == 0) {
      out.push_back("UPDATE/" + std::to_string(std::count(sql.begin(), sql.end(), '?')));
    } else if (sql == "BEGIN TRANSACTION" || sql == "COMMIT" || sql == "ROLLBACK") {
      out.push_back(sql);
    }
  }
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> progress(const std::vector<Json>& events, const std::string& operation) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& e : events) {
    EXPECT_EQ(e.dump().rfind("{\"operation\":\"" + operation + "\",\"processed\":", 0), 0u) << e.dump();
    out.emplace_back(e["processed"].get<uint64_t>(), e["total"].get<uint64_t>());
  }
  return out;
}

std::string updates(size_t ids, size_t extra) { return "UPDATE/" + std::to_string(ids + extra); }

// The row queued for one item: named by its server id, or by its own id while it waits for its upload.
Queued queued_row(const Member& member, const char* key, int64_t id) {
  return {member.action, fmt::format("{}\"{}\":{}}}", member.extra_params ? "{\"is_favorite\":true," : "{", key, id)};
}

}  // namespace

TEST(BulkChange, SmallRequestsAreOneStatementLargeOnesChunkedInOneTransaction) {
  struct Case {
    size_t n;
    uint64_t small_count;  // the count of a small request: rows matched
    std::vector<size_t> chunks;
    std::vector<std::pair<uint64_t, uint64_t>> events;
  } cases[] = {
      {0, 0, {}, {}},
      {99, 96, {99}, {}},
      {100, 0, {100}, {{100, 100}}},
      {1201, 0, {500, 500, 201}, {{500, 1201}, {1000, 1201}, {1201, 1201}}},
  };
  for (const Member& member : kMembers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(member.command) + " of " + std::to_string(c.n));
      OrganisationCatalogue lib(1300, true);
      for (int64_t id = 100; id <= 1300; id += 100) lib.map_to_server(id, 5000 + id);
      // Ids 1.. in order, the last three of them naming no row.
      std::vector<int64_t> ids;
      for (size_t i = 1; i <= c.n; ++i) ids.push_back(i + 3 > c.n ? 900000 + i : i);
      lib.record_statements();

      Json result = lib.ok(member.command, request(member, ids));

      const bool large = c.n >= 100;
      EXPECT_EQ(result, (Json{{"count", large ? c.n : c.small_count}, {"errors", Json::array()}}));
      // With sync on, a small request too is one transaction with its sync actions.
      std::vector<std::string> expected;
      if (c.n > 0) expected.push_back("BEGIN TRANSACTION");
      for (size_t chunk : c.chunks) expected.push_back(updates(chunk, member.extra_params));
      if (c.n > 0) expected.push_back("COMMIT");
      EXPECT_EQ(changes(lib.statements), expected);
      EXPECT_EQ(progress(lib.events->payloads("bulk-progress"), member.operation), c.events);
      const int64_t matched = c.n < 3 ? 0 : static_cast<int64_t>(c.n - 3);
      EXPECT_EQ(lib.query(fmt::format("SELECT COUNT(*) FROM media WHERE {}", member.column)), matched);
      EXPECT_EQ(lib.query(fmt::format("SELECT COUNT(*) FROM media WHERE {} AND id > {}", member.column, matched)), 0);
      // One action per id given that names a row, in the order given: with the item's server id, or
      // (a favourite) with its own id while it waits for its upload.
      std::vector<Queued> queued;
      for (int64_t id : ids) {
        if (id > 1300) continue;
        if (id % 100 == 0) {
          queued.push_back(queued_row(member, "remote_id", 5000 + id));
        } else if (member.waits_for_upload) {
          queued.push_back(queued_row(member, "local_id", id));
        }
      }
      EXPECT_EQ(lib.outbox(), queued);
    }
  }
}

TEST(BulkChange, AFailedChunkLeavesEveryRowAsItWasAndQueuesNothing) {
  for (const Member& member : kMembers) {
    SCOPED_TRACE(member.command);
    OrganisationCatalogue lib(1300, true);
    lib.map_to_server(7, 70);
    std::vector<int64_t> ids(1201);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i + 1);
    lib.execute("UPDATE media SET updated_at = '2000-01-01 00:00:00'");
    // The second chunk begins with id 501.
    lib.execute("CREATE TEMP TRIGGER refuse_second_chunk BEFORE UPDATE ON media WHEN OLD.id > 500 "
                "BEGIN SELECT RAISE(ABORT, 'row refused'); END");
    lib.record_statements();

    EXPECT_EQ(lib.error(member.command, request(member, ids)), "Database error: row refused");

    EXPECT_EQ(changes(lib.statements),
              (std::vector<std::string>{"BEGIN TRANSACTION", updates(500, member.extra_params),
                                        updates(500, member.extra_params), "ROLLBACK"}));
    EXPECT_EQ(lib.query(fmt::format("SELECT COUNT(*) FROM media WHERE {}", member.column)), 0);
    EXPECT_EQ(lib.query("SELECT COUNT(*) FROM media WHERE updated_at <> '2000-01-01 00:00:00' OR deleted_at IS NOT NULL"), 0);
    EXPECT_TRUE(lib.outbox().empty());
    // The event of the first chunk was sent before the failure and stands.
    EXPECT_EQ(progress(lib.events->payloads("bulk-progress"), member.operation),
              (std::vector<std::pair<uint64_t, uint64_t>>{{500, 1201}}));

    // No transaction is left open: the next bulk change begins its own and succeeds.
    lib.execute("DROP TRIGGER refuse_second_chunk");
    EXPECT_EQ(lib.ok(member.command, request(member, ids))["count"], 1201);
    EXPECT_EQ(lib.query(fmt::format("SELECT COUNT(*) FROM media WHERE {}", member.column)), 1201);
    // Item 7 by its server id; a favourite of the others waits for their upload.
    EXPECT_EQ(lib.outbox().size(), member.waits_for_upload ? 1201u : 1u);
  }
}

TEST(BulkChange, AnIdGivenTwiceChangesItsRowOnceAndIsQueuedOnce) {
  for (const Member& member : kMembers) {
    SCOPED_TRACE(member.command);
    OrganisationCatalogue lib(3, true);
    lib.map_to_server(2, 20);

    EXPECT_EQ(lib.ok(member.command, request(member, {2, 3, 2}))["count"], 2);

    EXPECT_EQ(lib.query(fmt::format("SELECT COUNT(*) FROM media WHERE {}", member.column)), 2);
    const Queued synced = queued_row(member, "remote_id", 20);
    EXPECT_EQ(lib.outbox(), member.waits_for_upload
                                ? (std::vector<Queued>{synced, queued_row(member, "local_id", 3)})
                                : (std::vector<Queued>{synced}));
  }
}

TEST(BulkChange, WithSyncOffNothingIsQueuedAndTheChangeIsTheSame) {
  for (const Member& member : kMembers) {
    SCOPED_TRACE(member.command);
    OrganisationCatalogue lib(150);
    for (int64_t id = 1; id <= 150; ++id) lib.map_to_server(id, id + 1000);
    lib.execute("INSERT INTO settings (key, value) VALUES ('sync_enabled', 'false')");
    for (std::vector<int64_t> ids : {std::vector<int64_t>{1, 2}, std::vector<int64_t>(150)}) {
      std::iota(ids.begin(), ids.end(), 1);
      EXPECT_EQ(lib.ok(member.command, request(member, ids))["count"], ids.size());
    }
    EXPECT_EQ(lib.query(fmt::format("SELECT COUNT(*) FROM media WHERE {}", member.column)), 150);
    EXPECT_TRUE(lib.outbox().empty());
  }
}

TEST(BulkChange, AProgressEventThatCannotBeSentDoesNotStopTheChange) {
  OrganisationCatalogue lib(1000);
  lib.events->set_hook([](const std::string&) { throw std::runtime_error("window closed"); });
  std::vector<int64_t> ids(1000);
  std::iota(ids.begin(), ids.end(), 1);

  EXPECT_EQ(lib.ok("set_bulk_favorite", {{"mediaIds", ids}, {"isFavorite", true}})["count"], 1000);

  EXPECT_EQ(lib.events->payloads("bulk-progress").size(), 2u);
  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM media WHERE is_favorite"), 1000);
}

TEST(Favorites, OneItemsFlagIsQueuedWithItsServerIdOrWaitsForItsUpload) {
  OrganisationCatalogue lib(2, true);
  lib.map_to_server(1, 77);
  lib.execute("UPDATE media SET is_deleted = TRUE WHERE id = 1");  // the flag is written in the trash too

  EXPECT_EQ(lib.ok("set_media_favorite", {{"mediaId", 1}, {"isFavorite", true}}), nullptr);
  EXPECT_EQ(lib.ok("set_media_favorite", {{"mediaId", 2}, {"isFavorite", true}}), nullptr);
  EXPECT_EQ(lib.ok("set_media_favorite", {{"mediaId", 404}, {"isFavorite", true}}), nullptr);
  EXPECT_EQ(lib.ok("set_media_favorite", {{"mediaId", 1}, {"isFavorite", false}}), nullptr);

  EXPECT_EQ(lib.query("SELECT is_favorite FROM media WHERE id = 1"), 0);
  EXPECT_EQ(lib.query("SELECT is_favorite FROM media WHERE id = 2"), 1);
  EXPECT_EQ(lib.outbox(), (std::vector<Queued>{{"media_favorite", "{\"is_favorite\":true,\"remote_id\":77}"},
                                               {"media_favorite", "{\"is_favorite\":true,\"local_id\":2}"},
                                               {"media_favorite", "{\"is_favorite\":false,\"remote_id\":77}"}}));
  EXPECT_TRUE(lib.events->payloads("bulk-progress").empty());

  lib.execute("ALTER TABLE media RENAME TO media_away");
  EXPECT_EQ(lib.error("set_media_favorite", {{"mediaId", 1}, {"isFavorite", true}}).rfind("Database error: ", 0), 0u);
  EXPECT_EQ(lib.error("set_bulk_favorite", {{"mediaIds", {1}}, {"isFavorite", true}}).rfind("Database error: ", 0), 0u);
  EXPECT_EQ(lib.outbox().size(), 3u);
}

// A large move grows the catalogue's write-ahead log to its own size; once the move (or a large
// restore) has ended, the log is emptied, so it neither stays on the disk nor slows the next start.
TEST(BulkChange, TheWriteAheadLogIsSmallAgainOnceALargeMoveEnds) {
  constexpr int kItems = 20000;
  constexpr uintmax_t kSmall = 1 << 20;
  OrganisationCatalogue lib(kItems);
  const std::filesystem::path log_file = lib.dir / "velvio.db-wal";
  const auto log_size = [&] {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(log_file, ec);
    return ec ? uintmax_t(0) : size;
  };
  std::atomic<uintmax_t> largest{0};
  lib.events->set_hook([&](const std::string& name) {
    if (name == "bulk-progress") largest = std::max(largest.load(), log_size());
  });
  std::vector<int64_t> ids(kItems);
  std::iota(ids.begin(), ids.end(), 1);

  EXPECT_EQ(lib.ok("delete_media_items", {{"mediaIds", ids}})["count"], kItems);
  lib.events->set_hook(nullptr);
  EXPECT_GT(largest.load(), kSmall) << "the move never grew the log";
  EXPECT_LT(log_size(), kSmall);

  EXPECT_EQ(lib.ok("restore_media_items", {{"mediaIds", ids}})["count"], kItems);
  EXPECT_LT(log_size(), kSmall);
  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM media WHERE is_deleted = FALSE"), kItems);
}
