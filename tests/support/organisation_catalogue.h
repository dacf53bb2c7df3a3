#pragma once
// A catalogue for the organisation commands (favourites, trash): numbered media rows made in one
// statement, server ids for some of them, sync switched on or off, the sync outbox as queued, and a
// record of the statements that the write connection runs.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/settings.h"
#include "support/app_fixture.h"

namespace velvio::test {

struct OrganisationCatalogue : AppFixture {
  struct Queued {
    std::string action;
    std::string payload;
    bool operator==(const Queued&) const = default;
    friend void PrintTo(const Queued& q, std::ostream* os) { *os << q.action << ' ' << q.payload; }
  };

  // `rows` media rows (see add_media), with sync switched on or left off.
  explicit OrganisationCatalogue(int rows, bool sync_on = false) {
    if (rows) add_media(rows);
    if (sync_on) enable_sync();
  }
  ~OrganisationCatalogue() { sqlite3_trace_v2(state.db->lock_write()->handle(), 0, nullptr, nullptr); }

  // Rows with ids 1..count, live, not favourites, files "/library/{id}.jpg".
  void add_media(int count) {
    execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO media (id, file_path, file_name, file_size, media_type) "
        "SELECT i, '/library/' || i || '.jpg', i || '.jpg', 100, 'photo' FROM n");
  }
  void map_to_server(int64_t media_id, int64_t remote_id) {
    db::set_remote_id(*state.db->lock_write(), RecordKind::media, media_id, remote_id);
  }
  void enable_sync() { db::set_setting(*state.db->lock_write(), "sync_enabled", "true"); }
  void execute(const std::string& sql) { state.db->lock_write()->execute_batch(sql); }
  int64_t query(const std::string& sql) { return state.db->lock_read()->query_int(sql).value_or(-1); }
  std::string row_text(int64_t media_id, const std::string& column) {
    return state.db->lock_read()
        ->query_text("SELECT " + column + " FROM media WHERE id = " + std::to_string(media_id))
        .value_or("");
  }

  std::vector<Queued> outbox() {
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare("SELECT action_type, payload_json FROM sync_outbox ORDER BY id");
    std::vector<Queued> out;
    while (stmt.step()) out.push_back({stmt.get_text(0), stmt.get_text(1)});
    return out;
  }

  // From now on, every statement the write connection runs, as written (parameters unexpanded).
  void record_statements() {
    sqlite3_trace_v2(
        state.db->lock_write()->handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* sql) {
          static_cast<std::vector<std::string>*>(context)->push_back(static_cast<const char*>(sql));
          return 0;
        },
        &statements);
  }
  std::vector<std::string> statements;
};

}  // namespace velvio::test
