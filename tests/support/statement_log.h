#pragma once
// What SQLite runs for a call: the statements as written, and the plan of one.
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace velvio::test {

// The statements a call runs on a connection, as written (parameters unbound).
class StatementLog {
 public:
  explicit StatementLog(db::Connection& conn) : conn_(conn) {
    sqlite3_trace_v2(conn_.handle(), SQLITE_TRACE_STMT, &StatementLog::record, this);
  }
  ~StatementLog() { sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr); }
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  static int record(unsigned, void* self, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) static_cast<StatementLog*>(self)->statements_.emplace_back(sql);
    return 0;
  }
  db::Connection& conn_;
  std::vector<std::string> statements_;
};

// SQLite's plan of a statement, one line per step ("SCAN m USING COVERING INDEX ...").
inline std::string plan_of(db::Connection& conn, const std::string& sql) {
  db::Statement stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  std::string plan;
  while (stmt.step()) plan += stmt.get_text(3) + "\n";
  return plan;
}

}  // namespace velvio::test
