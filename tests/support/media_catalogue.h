#pragma once
// An application fixture with one source folder whose media rows tests add directly, and a plain reader of any row's columns.
#include <sqlite3.h>

#include <string>

#include "db/queries.h"
#include "db/sources.h"
#include "support/app_fixture.h"
#include "support/media_rows.h"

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
    Json rows = query_rows(*state.db->lock_read(), "SELECT " + columns + " FROM media WHERE id = " + std::to_string(id));
    return rows.empty() ? Json::array() : rows[0];
  }

  void execute(const std::string& sql) { state.db->lock_write()->execute_batch(sql); }
};

}  // namespace velvio::test
