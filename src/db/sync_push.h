#pragma once
// The statements of the first full push to the sync server: the local rows it matches against the
// server's library, the name look-ups of tags and albums, the albums the server does not know yet
// and the album memberships both sides can name. Each runs on the connection it is given (the
// push's own) and fails with the catalogue's DbError unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.h"

namespace velvio::db {

// One live media row as the push matches it with the server's records.
struct MediaMatchRow {
  int64_t id = 0;
  std::string file_path;
  std::string file_name;
  int64_t file_size = 0;
  std::optional<std::string> file_hash;
};

// Every media row that is not in the trash and has a size above 0, in ascending id.
std::vector<MediaMatchRow> get_media_match_rows(Connection& conn);
// Every media row in the trash (not purged) with a size above 0, in ascending id.
std::vector<MediaMatchRow> get_trashed_media_match_rows(Connection& conn);

struct UnsyncedAlbumRow {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
};

// Every album without an "album" map row, in ascending id, but those whose create is queued in the
// outbox (below `outbox_max_attempts`): the outbox sends it, and remembers it while its reply is awaited;
// nor one that stands for a server one by a further id (a poll merged another PC's one into it).
std::vector<UnsyncedAlbumRow> get_unsynced_albums(Connection& conn, int64_t outbox_max_attempts);

// (album server id, media server id) for every membership whose album and media item both have a
// server id; in no defined order.
std::vector<std::pair<int64_t, int64_t>> get_synced_album_media_pairs(Connection& conn);

}  // namespace velvio::db
