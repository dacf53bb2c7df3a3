#pragma once
// The trash: media rows stay in the catalogue, flagged, until they are restored or purged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"

namespace velvio::db {

// Moves the items to the trash with one statement (is_deleted, deleted_at now) and returns the
// number of rows changed; ids without a row are not counted. Files, thumbnails, memberships and
// the sync outbox are left alone. Throws DbError; no row changes then. The caller holds the
// write connection.
int64_t soft_delete_media(Connection& conn, const std::vector<int64_t>& ids);

// Whether the item is in the trash or purged; none when there is no such row.
std::optional<bool> media_is_deleted(Connection& conn, int64_t media_id);

// An item is in the trash while is_deleted is TRUE and is_purged is FALSE; a purged item stays
// in the table as a tombstone with both TRUE and belongs neither to the library nor to the trash.

// One entry of the trash page.
struct TrashedMedia {
  int64_t id = 0;
  std::string file_name;
  std::string file_path;  // as stored
  std::string media_type;
  std::optional<std::string> date_taken;
  std::optional<std::string> deleted_at;
  bool thumbnail_generated = false;
};
void to_json(Json& j, const TrashedMedia& m);

// Items in the trash, empty files included. Throws DbError.
int64_t count_trashed_media(Connection& conn);

// A page of the trash, most recently trashed first (rows without a time last), higher id first
// among equal times. Throws DbError.
std::vector<TrashedMedia> get_trashed_media(Connection& conn, int64_t offset, int64_t limit);

// Takes the listed items out of the trash (is_deleted FALSE, deleted_at NULL) with one statement
// that binds one parameter per id. Only items in the trash change: a live item is left as it is and
// a purged tombstone stays purged. Returns the ids restored, each once. Throws DbError; no row
// changes then. The caller holds the write connection.
std::vector<int64_t> restore_trashed_media(Connection& conn, std::span<const int64_t> ids);

// The sync server's restore of an item: out of the trash and, when it was purged here, back from its
// tombstone (the file stayed on disk; its thumbnail is made again). The server's feed decides, and
// there the item is live. Throws DbError.
void restore_synced_media(Connection& conn, int64_t id);

// A catalogue that an earlier build of the program used may hold a table of moves to the trash and out
// of it that were answered but not yet written to the media rows (`media_trash_log`, with triggers).
// Writes its moves to their rows and drops the table and its triggers, in one transaction; runs on the
// write connection at start-up. A catalogue that cannot take the change keeps them, and is read as
// its rows say. Logs its failure.
void fold_in_old_trash_log(Connection& conn);

}  // namespace velvio::db
