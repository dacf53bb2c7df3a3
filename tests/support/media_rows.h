#pragma once
// Media rows with every column the browsing queries look at, written straight into a catalogue.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"

// Rows are written with designated initializers that name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velvio::test {

struct MediaRow {
  std::string path;  // the file name is the part after the last "/"
  std::string type = "photo";
  int64_t size = 100;
  bool favorite = false;
  bool thumbnail = false;
  bool deleted = false;
  std::optional<std::string> taken;
  std::optional<std::string> modified;
  std::string imported = "2024-01-01 00:00:00";
  std::optional<int64_t> source;
  std::vector<int64_t> tags;
};

inline int64_t add_media_row(db::Connection& conn, const MediaRow& row) {
  conn.prepare(
          "INSERT INTO media (source_id, file_path, file_name, file_size, media_type, is_favorite, "
          "thumbnail_generated, is_deleted, date_taken, date_modified, date_imported) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
      .bind_all(row.source, row.path, row.path.substr(row.path.rfind('/') + 1), row.size, row.type, row.favorite,
                row.thumbnail, row.deleted, row.taken, row.modified, row.imported)
      .execute();
  int64_t id = conn.last_insert_rowid();
  for (int64_t tag : row.tags) {
    conn.prepare("INSERT INTO media_tags (media_id, tag_id) VALUES (?1, ?2)").bind_all(id, tag).execute();
  }
  return id;
}

// Every row of the query as a JSON array of its columns (integers, reals, texts, nulls).
inline Json query_rows(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  Json out = Json::array();
  while (stmt.step()) {
    Json row = Json::array();
    for (int i = 0; i < stmt.column_count(); ++i) {
      switch (sqlite3_column_type(stmt.handle(), i)) {
        case SQLITE_NULL: row.push_back(nullptr); break;
        case SQLITE_INTEGER: row.push_back(stmt.get_int(i)); break;
        case SQLITE_FLOAT: row.push_back(stmt.get_double(i)); break;
        default: row.push_back(stmt.get_text(i));
      }
    }
    out.push_back(row);
  }
  return out;
}

inline int64_t add_tag(db::Connection& conn, const std::string& name) {
  conn.prepare("INSERT INTO tags (name) VALUES (?1)").bind(1, name).execute();
  return conn.last_insert_rowid();
}

}  // namespace velvio::test
