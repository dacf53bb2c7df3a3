// The statements behind the background jobs that fill in media rows: see media_processing.h.
#include "db/media_processing.h"

#include <algorithm>

#include <fmt/format.h>

namespace velvio::db {

// Parameters must be bound before the call, since the first step runs the query. Columns after the
// second are ignored, and no rows give an empty vector.
std::vector<MediaPath> read_media_paths(Statement& stmt) {
  std::vector<MediaPath> rows;
  while (stmt.step()) rows.push_back({stmt.get_int(0), stmt.get_text(1)});
  return rows;
}

// The caller pages by passing the last id it received: with ids 3, 5 and 9 pending and a limit of
// 2, after_id 0 gives 3 and 5, then after_id 5 gives 9. A photo whose thumbnail failed is still
// returned while its metadata is not extracted.
std::vector<PendingMedia> select_pending_media(Connection& conn, int64_t limit, int64_t after_id) {
  Statement stmt = conn.prepare(
      "SELECT id, file_path, media_type, thumbnail_generated, metadata_extracted FROM media\n"
      "         WHERE ((thumbnail_generated = FALSE AND thumbnail_failed = FALSE)\n"
      "                OR (metadata_extracted = FALSE AND media_type = 'photo'))\n"
      "         AND is_deleted = FALSE\n"
      "         AND file_size > 0\n"
      "         AND id > ?2\n"
      "         ORDER BY id\n"
      "         LIMIT ?1");
  // Bound by parameter number, not by place in the text: the limit is ?1 although it stands last
  // in the SQL.
  stmt.bind_all(limit, after_id);
  std::vector<PendingMedia> rows;
  while (stmt.step()) {
    rows.push_back({stmt.get_int(0), stmt.get_text(1), stmt.get_text(2), stmt.get_bool(3), stmt.get_bool(4)});
  }
  return rows;
}

// Repeats the WHERE conditions of select_pending_media, and the two must stay the same for the
// answer to hold. An empty span gives false without a query.
bool any_media_pending(Connection& conn, std::span<const int64_t> ids) {
  constexpr size_t kChunk = 500;
  // Splitting the ids bounds the number of parameters in a statement: 1200 ids run as 500, 500 and
  // 200, and the first chunk with a match ends the search.
  for (size_t start = 0; start < ids.size(); start += kChunk) {
    const auto chunk = ids.subspan(start, std::min(kChunk, ids.size() - start));
    std::string sql =
        "SELECT EXISTS (SELECT 1 FROM media WHERE ((thumbnail_generated = FALSE AND thumbnail_failed = FALSE) OR "
        "(metadata_extracted = FALSE AND media_type = 'photo')) AND is_deleted = FALSE AND file_size > 0 AND id IN (";
    for (size_t i = 0; i < chunk.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += "))";
    Statement stmt = conn.prepare(sql);
    bind_ids(stmt, chunk);
    // SELECT EXISTS gives a row even without a match, so the value has to be read as well.
    if (stmt.step() && stmt.get_bool(0)) return true;
  }
  return false;
}

// Does not touch thumbnail_failed; mark_thumbnail_regenerated is the one that clears it.
void mark_thumbnail_made(Connection& conn, int64_t media_id) {
  conn.prepare_cached("UPDATE media SET thumbnail_generated = ?1 WHERE id = ?2").bind_all(true, media_id).execute();
}

// The flag takes the item out of the thumbnail half of select_pending_media, so later runs do not
// try it again.
void mark_thumbnail_failed(Connection& conn, int64_t media_id) {
  conn.prepare_cached("UPDATE media SET thumbnail_failed = TRUE WHERE id = ?1").bind(1, media_id).execute();
}

void mark_thumbnail_regenerated(Connection& conn, int64_t media_id) {
  conn.prepare_cached("UPDATE media SET thumbnail_generated = TRUE, thumbnail_failed = FALSE WHERE id = ?1")
      .bind(1, media_id)
      .execute();
}

namespace {
// The flag is written into the SQL as a literal, which leaves the ids as the only parameters. A
// single UPDATE changes all the rows or, on an error, none.
void set_thumbnails_made(Connection& conn, std::span<const int64_t> ids, bool made) {
  if (ids.empty()) return;
  Statement stmt = conn.prepare(fmt::format("UPDATE media SET thumbnail_generated = {} WHERE id IN ({})",
                                            made ? "TRUE" : "FALSE", numbered_placeholders(ids.size())));
  bind_ids(stmt, ids);
  stmt.execute();
}
}  // namespace

void mark_thumbnails_made(Connection& conn, std::span<const int64_t> ids) { set_thumbnails_made(conn, ids, true); }

// The rows become pending again only where thumbnail_failed is FALSE, as that flag is kept.
void mark_thumbnails_not_made(Connection& conn, std::span<const int64_t> ids) { set_thumbnails_made(conn, ids, false); }

std::vector<MediaPath> select_media_with_thumbnails(Connection& conn) {
  Statement stmt = conn.prepare("SELECT id, file_path FROM media WHERE thumbnail_generated = TRUE");
  return read_media_paths(stmt);
}

void clear_preview_generated(Connection& conn, int64_t media_id) {
  conn.prepare_cached("UPDATE media SET preview_generated = ?1 WHERE id = ?2").bind_all(false, media_id).execute();
}

// The test for a missing date is part of the UPDATE, so no other write can come between check and
// change, and a stored date stays.
void set_date_taken_if_missing(Connection& conn, int64_t media_id, const std::string& date_taken) {
  conn.prepare_cached("UPDATE media SET date_taken = ?1 WHERE id = ?2 AND (date_taken IS NULL OR date_taken = '')")
      .bind_all(date_taken, media_id)
      .execute();
}

// Uses the thumbnail half of the select_pending_media test, without a limit or a set order.
std::vector<MediaPath> select_thumbnail_reconcile_candidates(Connection& conn) {
  Statement stmt = conn.prepare(
      "SELECT id, file_path FROM media WHERE thumbnail_generated = FALSE AND thumbnail_failed = FALSE AND "
      "is_deleted = FALSE AND file_size > 0");
  return read_media_paths(stmt);
}

// Pages by id like select_pending_media. The third column, media_type, is selected but not read by
// read_media_paths.
std::vector<MediaPath> select_gps_candidates(Connection& conn, int64_t limit, int64_t after_id) {
  Statement stmt = conn.prepare(
      "SELECT id, file_path, media_type FROM media\n"
      "         WHERE metadata_extracted = TRUE\n"
      "         AND media_type = 'photo'\n"
      "         AND gps_latitude IS NULL\n"
      "         AND is_deleted = FALSE\n"
      "         AND file_size > 0\n"
      "         AND id > ?2\n"
      "         ORDER BY id\n"
      "         LIMIT ?1");
  stmt.bind_all(limit, after_id);
  return read_media_paths(stmt);
}

// A stored latitude removes the photo from select_gps_candidates and count_gps_pending, so both
// coordinates are written together.
void set_gps_position(Connection& conn, int64_t media_id, double latitude, double longitude) {
  conn.prepare_cached(
          "UPDATE media SET\n"
          "            gps_latitude = ?1,\n"
          "            gps_longitude = ?2,\n"
          "            updated_at = CURRENT_TIMESTAMP\n"
          "         WHERE id = ?3")
      .bind_all(latitude, longitude, media_id)
      .execute();
}

}  // namespace velvio::db
