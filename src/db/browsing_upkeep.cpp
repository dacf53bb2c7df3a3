// Setting the browsing structures' upkeep aside for a large insert; see browsing_upkeep.h.
#include "db/browsing_upkeep.h"

#include <string>
#include <vector>

#include "db/beside_schema.h"
#include "db/browsing_counts.h"
#include "db/browsing_indexes.h"
#include "db/browsing_tables.h"

namespace velvio::db {
namespace {

// The triggers that count a new row into the folders' item counts and into the month and folder
// counts; without them the catalogue lacks those structures until they are built again.
constexpr const char* kCountTriggersOnInsert[] = {"source_item_counts_on_media_insert",
                                                  "browsing_counts_on_media_insert"};

// The browsing indexes the catalogue has on the media table. The statement is done with when this
// returns: one still reading the schema would keep it from being changed.
std::vector<std::string> browsing_indexes_on_media(Connection& conn) {
  std::vector<std::string> out;
  Statement table_of = conn.prepare("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?1");
  for (const auto& index : browsing_indexes()) {
    table_of.reset();
    table_of.bind(1, index.name);
    if (table_of.step() && table_of.get_text(0) == "media") out.emplace_back(index.name);
  }
  return out;
}

}  // namespace

int64_t count_media_rows_up_to(Connection& conn, int64_t limit) {
  Statement stmt = conn.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM media LIMIT ?1)");
  stmt.bind(1, limit);
  return stmt.step_int().value_or(0);
}

void set_aside_browsing_upkeep(Connection& conn) {
  in_transaction_while_busy(conn, [&] {
    for (const auto& name : browsing_indexes_on_media(conn)) conn.execute_batch("DROP INDEX " + name);
    for (const char* trigger : kCountTriggersOnInsert) {
      conn.execute_batch(std::string("DROP TRIGGER IF EXISTS ") + trigger);
    }
  });
}

void build_browsing_upkeep(Connection& conn, const std::function<void()>& between) {
  ensure_browsing_indexes(conn, between);
  ensure_browsing_tables(conn);
  if (between) between();
  ensure_browsing_counts(conn);
}

}  // namespace velvio::db
