#pragma once
// An application fixture with one source folder whose media rows tests add directly, and a plain reader of any row's columns.
#include <sqlite3.h>

#include <string>

#include "db/queries.h"
#include "db/sources.h"
#include "support/app_fixture.h"

namespace velvio::test {

struct MediaCatalogue : AppFixture {
  int64_t source = 0;

  MediaCatalogue() {
    auto conn = state.db->lock_write();
    source = db::insert_source(*conn, dir.path().string(), std::nullopt);
  }

  // A row for the file `name` in the fixture's folder (the file itself is the test's business).
  int64_t add_media(const std::string& name, const std::string& type = "photo", int64_t size = 100) {
    auto conn = state.db->lock_write();
    return db::insert_media(*conn, {source, (dir / name).string(), name, size, std::nullopt, type, std::nullopt});
  }

  // The row's columns, e.g. row(7, "thumbnail_generated, camera_make"): [1, "Canon"].
  Json row(int64_t id, const std::string& columns) {
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare("SELECT " + columns + " FROM media WHERE id = ?1");
    stmt.bind(1, id);
    Json out = Json::array();
    if (!stmt.step()) return out;
    for (int i = 0; i < stmt.column_count(); ++i) {
      switch (sqlite3_column_type(stmt.handle(), i)) {
        case SQLITE_NULL: out.push_back(nullptr); break;
        case SQLITE_INTEGER: out.push_back(stmt.get_int(i)); break;
        case SQLITE_FLOAT: out.push_back(stmt.get_double(i)); break;
        default: out.push_back(stmt.get_text(i));
      }
    }
    return out;
  }

  void execute(const std::string& sql) { state.db->lock_write()->execute_batch(sql); }
};

}  // namespace velvio::test
