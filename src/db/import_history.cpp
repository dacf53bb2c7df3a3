/*
 * Keeps a row for each file imported from a device and answers from those rows what has been
 * brought in before. The count, the path list and the deletion select by source type and
 * identifier together, so they find only rows inserted with the very same two texts. The hash set
 * ignores the device, so a file imported from one is recognised when it turns up on another. The
 * settings key is only built here; none of these statements reads or writes the setting.
 */
#include "db/import_history.h"

#include "db/settings_keys.h"

namespace velvio::db {

// The set is a snapshot: rows inserted afterwards do not appear in it, and a hash stored several
// times is held once.
std::unordered_set<std::string> load_import_hashes(Connection& conn) {
  std::unordered_set<std::string> hashes;
  Statement stmt = conn.prepare("SELECT file_hash FROM import_history WHERE file_hash IS NOT NULL");
  while (stmt.step()) hashes.insert(stmt.get_text(0));
  return hashes;
}

void insert_import_history(Connection& conn, const std::string& source_type, const std::string& source_identifier,
                           const std::string& file_path, const std::string& file_hash) {
  conn.prepare_cached(
          "INSERT INTO import_history (source_type, source_identifier, file_path, file_hash) VALUES (?1, ?2, ?3, ?4)")
      .bind_all(source_type, source_identifier, file_path, file_hash)
      .execute();
}

int64_t count_device_imports(Connection& conn, const std::string& source_type, const std::string& source_identifier) {
  Statement stmt =
      conn.prepare_cached("SELECT COUNT(*) FROM import_history WHERE source_type = ?1 AND source_identifier = ?2");
  stmt.bind_all(source_type, source_identifier);
  // COUNT without GROUP BY yields one row even when nothing matches, so the result of the step
  // needs no test and an unknown device gives 0.
  stmt.step();
  return stmt.get_int(0);
}

// One entry per history row, in no promised order; a path recorded twice is listed twice.
std::vector<std::string> imported_source_paths(Connection& conn, const std::string& source_type,
                                               const std::string& source_identifier) {
  std::vector<std::string> paths;
  Statement stmt =
      conn.prepare_cached("SELECT file_path FROM import_history WHERE source_type = ?1 AND source_identifier = ?2");
  stmt.bind_all(source_type, source_identifier);
  while (stmt.step()) paths.push_back(stmt.get_text(0));
  return paths;
}

int64_t clear_device_imports(Connection& conn, const std::string& source_type, const std::string& source_identifier) {
  conn.prepare_cached("DELETE FROM import_history WHERE source_type = ?1 AND source_identifier = ?2")
      .bind_all(source_type, source_identifier)
      .execute();
  // The connection reports the rows of its latest write, so this must directly follow the DELETE;
  // another write in between would replace the number.
  return conn.changes();
}

std::string last_import_key(const std::string& source_type, const std::string& source_identifier) {
  // Type "camera" and identifier "A1" give the prefix followed by "camera_A1".
  return setting::kLastImportPrefix + source_type + "_" + source_identifier;
}

}  // namespace velvio::db
