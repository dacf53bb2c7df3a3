/*
 * Reads and writes one nullable text column by row id through cached prepared statements, so a
 * missing row and a stored NULL both read back as nullopt.
 */
#include "db/video_codec.h"

namespace velvio::db {

std::optional<std::string> get_video_codec(Connection& conn, int64_t media_id) {
  Statement stmt = conn.prepare_cached("SELECT video_codec FROM media WHERE id = ?1");
  stmt.bind(1, media_id);
  return stmt.step() ? stmt.get_opt_text(0) : std::nullopt;
}

void set_video_codec(Connection& conn, int64_t media_id, const std::optional<std::string>& codec) {
  conn.prepare_cached("UPDATE media SET video_codec = ?1 WHERE id = ?2").bind_all(codec, media_id).execute();
}

}  // namespace velvio::db
