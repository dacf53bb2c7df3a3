// The statements behind catalogue maintenance; see maintenance.h.
#include "db/maintenance.h"

#include <fmt/format.h>

namespace velvio::db {
namespace {

// The live rows without a thumbnail that could have one.
constexpr const char* kMissingThumbnails =
    "FROM media WHERE thumbnail_generated = FALSE AND is_deleted = FALSE AND file_size > 0";

int64_t count(Connection& conn, const std::string& sql) { return conn.query_int(sql).value_or(0); }

// The pairs of a two-column statement (text, count); a row with a NULL text is skipped.
std::vector<CountedText> counted_pairs(Connection& conn, const std::string& sql) {
  std::vector<CountedText> out;
  Statement stmt = conn.prepare(sql);
  while (stmt.step()) {
    // GROUP BY gathers NULL texts into a group of their own, which is dropped here, so the listed
    // counts can add up to less than the total.
    if (stmt.is_null(0)) continue;
    out.emplace_back(stmt.get_text(0), stmt.get_int(1));
  }
  return out;
}

}  // namespace

std::vector<LiveMediaFile> list_live_media_files(Connection& conn) {
  std::vector<LiveMediaFile> out;
  Statement stmt = conn.prepare("SELECT id, file_path, source_id FROM media WHERE is_deleted = FALSE");
  while (stmt.step()) out.push_back({stmt.get_int(0), stmt.get_text(1), stmt.get_opt_int(2)});
  return out;
}

// The wildcards on both sides match the words anywhere in the path, the file name included, and
// LIKE ignores the case of ASCII letters. A leading wildcard also rules out an index search, so
// the whole table is scanned.
std::vector<int64_t> list_cloud_temporary_media(Connection& conn) {
  std::vector<int64_t> ids;
  Statement stmt =
      conn.prepare("SELECT id FROM media WHERE file_path LIKE '%TempParent%' OR file_path LIKE '%Temporary Folder%'");
  while (stmt.step()) ids.push_back(stmt.get_int(0));
  return ids;
}

int64_t count_missing_thumbnails(Connection& conn) {
  // The shared fragment starts at FROM and ends inside the WHERE clause, so each query puts its
  // own SELECT in front and may append a further AND, a GROUP BY or an ORDER BY.
  return count(conn, fmt::format("SELECT COUNT(*) {}", kMissingThumbnails));
}

std::vector<CountedText> count_missing_thumbnails_by_type(Connection& conn) {
  return counted_pairs(conn, fmt::format("SELECT media_type, COUNT(*) {} GROUP BY media_type", kMissingThumbnails));
}

std::vector<CountedText> count_missing_thumbnails_by_extension(Connection& conn) {
  // INSTR finds the first dot: "IMG.001.JPG" has it at 4, so the text from 5 on gives "001.jpg". A
  // name without a dot gives 0, so the text starts at 1 and the whole name in lower case stands as
  // its extension.
  return counted_pairs(conn, fmt::format("SELECT LOWER(SUBSTR(file_name, INSTR(file_name, '.') + 1)) as ext, "
                                         "COUNT(*) as cnt {} GROUP BY ext ORDER BY cnt DESC LIMIT 20",
                                         kMissingThumbnails));
}

int64_t count_missing_thumbnails_in_onedrive(Connection& conn) {
  return count(conn, fmt::format("SELECT COUNT(*) {} AND file_path LIKE '%OneDrive%'", kMissingThumbnails));
}

// These rows are never part of count_missing_thumbnails, which demands a size above 0, so the two
// figures do not overlap.
int64_t count_empty_without_thumbnail(Connection& conn) {
  return count(conn,
               "SELECT COUNT(*) FROM media WHERE thumbnail_generated = FALSE AND is_deleted = FALSE AND file_size = 0");
}

// The size is not tested, so an empty file in such a folder is counted here and in
// count_empty_without_thumbnail too; the figures must not be added up.
int64_t count_cloud_temporary_without_thumbnail(Connection& conn) {
  return count(conn,
               "SELECT COUNT(*) FROM media WHERE thumbnail_generated = FALSE AND is_deleted = FALSE AND "
               "(file_path LIKE '%TempParent%' OR file_path LIKE '%Temporary Folder%')");
}

// The inner query gives one row per repeated path and the outer one counts those. Three rows with
// path a, two with b and one with c give 2, not 5.
int64_t count_duplicate_paths(Connection& conn) {
  return count(conn,
               "SELECT COUNT(*) FROM ( SELECT file_path FROM media WHERE is_deleted = FALSE AND "
               "file_size > 0 GROUP BY file_path HAVING COUNT(*) > 1 )");
}

void to_json(Json& j, const MissingThumbnailSample& s) {
  j = Json::object();
  j["id"] = s.id;
  j["file_path"] = s.file_path;
  j["file_name"] = s.file_name;
  j["file_size"] = s.file_size;
  j["media_type"] = s.media_type;
}

std::vector<MissingThumbnailSample> sample_missing_thumbnails(Connection& conn, int64_t limit) {
  std::vector<MissingThumbnailSample> samples;
  Statement stmt = conn.prepare(
      fmt::format("SELECT id, file_path, file_name, file_size, media_type {} ORDER BY id LIMIT ?1", kMissingThumbnails));
  stmt.bind(1, limit);
  while (stmt.step()) {
    // Rows are passed over after LIMIT has been applied, so a limit of 5 with one such row among
    // the first five returns 4 samples.
    if (stmt.is_null(1) || stmt.is_null(2) || stmt.is_null(4)) continue;
    samples.push_back({stmt.get_int(0), stmt.get_text(1), stmt.get_text(2), stmt.get_int(3), stmt.get_text(4)});
  }
  return samples;
}

bool thumbnail_failed(Connection& conn, int64_t media_id) {
  Statement stmt = conn.prepare("SELECT thumbnail_failed FROM media WHERE id = ?1");
  stmt.bind(1, media_id);
  // The flag is read only when the step found a row; the order of the two operands matters.
  return stmt.step() && stmt.get_bool(0);
}

}  // namespace velvio::db
