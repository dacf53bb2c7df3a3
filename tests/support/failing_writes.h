#pragma once
// A catalogue connection whose Nth row write fails. Every table of the catalogue gets triggers, on
// this connection alone (TEMP), that count the rows it inserts, updates and deletes; the write that
// makes the count reach N fails with the SQLite code given, as a full disk (SQLITE_FULL), a busy
// catalogue or a constraint would fail it. Counting starts again at each arm(). Lives no longer than
// the connection.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"
#include "support/media_rows.h"

namespace velvio::test {

class FailingWrites {
 public:
  explicit FailingWrites(db::Connection& conn) {
    sqlite3_create_function(conn.handle(), "velvio_counted_write", 0, SQLITE_UTF8, this, &counted_write, nullptr,
                            nullptr);
    std::vector<std::string> tables;
    auto stmt = conn.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND sql NOT LIKE "
        "'CREATE VIRTUAL%'");
    while (stmt.step()) tables.push_back(stmt.get_text(0));
    for (const std::string& table : tables) {
      for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
        try {
          conn.execute_batch("CREATE TEMP TRIGGER \"velvio_counted_" + table + "_" + event + "\" BEFORE " + event +
                             " ON main.\"" + table + "\" BEGIN SELECT velvio_counted_write(); END");
        } catch (const db::DbError&) {
          // a table that takes no trigger (one a virtual table keeps for itself) is written by that table only
        }
      }
    }
  }
  ~FailingWrites() { disarm(); }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

  // The `nth` row write from now on fails with `code`.
  void arm(int64_t nth, int code) {
    failing_ = nth;
    code_ = code;
    count_ = 0;
  }
  // No write fails any more; whether the armed one was reached.
  bool disarm() {
    const bool reached = failing_ > 0 && count_ >= failing_;
    failing_ = 0;
    return reached;
  }
  // The rows written since arm().
  int64_t count() const { return count_; }

 private:
  static void counted_write(sqlite3_context* context, int, sqlite3_value**) {
    auto* self = static_cast<FailingWrites*>(sqlite3_user_data(context));
    if (self->failing_ > 0 && ++self->count_ == self->failing_) {
      sqlite3_result_error(context, "injected write failure", -1);
      sqlite3_result_error_code(context, self->code_);
      return;
    }
    sqlite3_result_null(context);
  }

  int64_t failing_ = 0;
  int code_ = SQLITE_FULL;
  int64_t count_ = 0;
};

// Every row of every table of the catalogue that `conn` sees, by table, each table's rows sorted:
// what a write that failed must leave as it was.
inline Json catalogue_rows(db::Connection& conn) {
  std::vector<std::string> tables;
  auto stmt = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND sql NOT LIKE "
      "'CREATE VIRTUAL%' ORDER BY name");  // a virtual table keeps its rows in tables of its own
  while (stmt.step()) tables.push_back(stmt.get_text(0));
  Json out = Json::object();
  for (const std::string& table : tables) {
    Json rows = query_rows(conn, "SELECT * FROM \"" + table + "\"");
    std::sort(rows.begin(), rows.end());
    out[table] = std::move(rows);
  }
  return out;
}

}  // namespace velvio::test
