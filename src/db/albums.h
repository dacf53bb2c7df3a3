#pragma once
// Albums and their members: the rows of `albums` and `album_media`, the album list with its live
// item counts, and an album's page of live items. No statement here opens a transaction: each commits on
// its own. Every function runs on a connection the caller holds (the write connection for changes,
// the read connection for the lists) and throws DbError with SQLite's own message.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/media_queries.h"
#include "db/records.h"
#include "db/sqlite.h"

namespace velvio::db {

// A new album (not smart); returns its id. A name already taken (compared exactly, letter case
// counting) is refused by the unique index on the name.
int64_t insert_album(Connection& conn, const std::string& name, const std::optional<std::string>& description);

// Writes both the name and the description (none clears it) and moves `updated_at` to now. An id
// without a row changes nothing.
void update_album(Connection& conn, int64_t album_id, const std::string& name,
                  const std::optional<std::string>& description);

// Removes the album's links, then the album, as two statements. Its server id mapping stays.
void delete_album(Connection& conn, int64_t album_id);

// Sets or clears (none) the cover and moves `updated_at` to now. Any media row may be the cover; an
// id without a media row is refused by the foreign key.
void set_album_cover(Connection& conn, int64_t album_id, std::optional<int64_t> media_id);

// Moves `updated_at` to now.
void touch_album(Connection& conn, int64_t album_id);

// Every album, the most recently changed first; `item_count` counts the live items that the album's
// page shows (as count_album_media), not links to items in the trash or to empty files.
std::vector<Album> get_albums(Connection& conn);
std::optional<Album> get_album(Connection& conn, int64_t album_id);

// Links the items to the album with one statement whose pairs are written into its text (so the
// list has no parameter limit); links already there are skipped. Returns the links made. An id
// without a row (album or media) fails the whole statement and links nothing.
int64_t insert_album_media(Connection& conn, int64_t album_id, std::span<const int64_t> media_ids);

// Unlinks the items with one statement that binds the album and then one parameter per item, so a
// list longer than 32,765 ids fails ("too many SQL variables"). Returns the links removed.
int64_t delete_album_media(Connection& conn, int64_t album_id, std::span<const int64_t> media_ids);

// The album's live items (not in the trash, file size above 0) at [offset, offset + limit), by the
// link's sort order, then the newest date taken (undated after dated), then the higher id.
std::vector<MediaItem> get_album_media(Connection& conn, int64_t album_id, int64_t offset, int64_t limit);

// The number of items get_album_media pages through.
int64_t count_album_media(Connection& conn, int64_t album_id);

}  // namespace velvio::db
