// The statements of the trash; see trash.h.
#include "db/trash.h"

#include <string>

namespace velvio::db {

int64_t soft_delete_media(Connection& conn, const std::vector<int64_t>& ids) {
  if (ids.empty()) return 0;
  std::string sql = "UPDATE media SET is_deleted = TRUE, deleted_at = CURRENT_TIMESTAMP WHERE id IN (";
  for (size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  Statement stmt = conn.prepare(sql);
  for (size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 1), ids[i]);
  return stmt.execute();
}

}  // namespace velvio::db
