#pragma once
// The codec name recorded for a media item, so that opening a catalogued video again needs no
// ffprobe run. Fails with DbError.
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.h"

namespace velvio::db {

// The recorded codec; none when it is NULL or there is no such row.
std::optional<std::string> get_video_codec(Connection& conn, int64_t media_id);

// Records the codec unchanged (none stores NULL); an id without a row changes nothing.
void set_video_codec(Connection& conn, int64_t media_id, const std::optional<std::string>& codec);

}  // namespace velvio::db
