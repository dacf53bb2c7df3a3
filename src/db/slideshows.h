#pragma once
// Saved slideshows (the `slideshows` table) and the catalogue reads of a slideshow's files: the
// paths of the items in the trash, and the playable rows of one album. Profiles stay on this PC;
// nothing here is queued for sync.
//
// Callers hold the connection's lock: the write lock for the changes, the read lock for the rest.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/records.h"
#include "db/sqlite.h"

namespace velvio::db {

// The folder list as stored in `source_path`: a compact JSON array of the texts, in order.
std::string folders_to_json(const std::vector<std::string>& folders);
// The stored text back as a list; NULL, empty text, invalid JSON or anything but an array of
// texts gives an empty list.
std::vector<std::string> folders_from_json(const std::optional<std::string>& text);

// Inserts a 'folder' profile with the code's defaults for absent settings; returns its id.
int64_t insert_slideshow(Connection& conn, const NewSlideshowProfile& profile);

// The profile of that id, whatever its source type; none when no row has it. An unreadable row
// (a NULL or a value of another kind in a required column) throws DbError.
std::optional<SlideshowProfile> get_slideshow(Connection& conn, int64_t id);

// The 'folder' profiles by name, byte order. Unreadable rows are left out; a failure while
// stepping ends the list with the rows read so far.
std::vector<SlideshowProfile> get_slideshows(Connection& conn);

// One statement per present setting, in the record's order, then `updated_at`. The first failure
// throws; the statements before it keep their effect.
void update_slideshow(Connection& conn, int64_t id, const UpdateSlideshowProfile& updates);

void delete_slideshow(Connection& conn, int64_t id);

// The `file_path` of every item in the trash (not purged). Rows that cannot be read are left out;
// throws DbError when the query cannot be prepared.
std::unordered_set<std::string> trashed_file_paths(Connection& conn);

// The album's live items with bytes, in the album's order (photos only unless `include_videos`).
// The first unreadable row throws DbError.
std::vector<SlideshowFile> get_album_slideshow_media(Connection& conn, int64_t album_id, bool include_videos);

}  // namespace velvio::db
