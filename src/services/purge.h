#pragma once
// The end of items' lives in the catalogue. The purge (permanent_delete_media, empty_trash) leaves
// each row as a tombstone, deletes its links and its thumbnail and preview files, and keeps the
// file on disk. The deletion from disk (delete_from_disk) removes the items' own files and then
// the rows of the items whose files are truly gone. Each queues "media_delete" for the sync server
// for the items it ended, in the transaction that ends them.
//
// The purge takes the catalogue's locks itself, the write lock only for the short transactions of
// its batches, so other writes go on between them; delete_from_disk runs on the write connection the
// caller holds for the whole call, file work included, and removes the rows of each batch of 2,000
// items, with their sync changes, right after their files. Catalogue failures throw DbError; then no
// row of the failed batch has changed, nothing of it is queued and no thumbnail or preview was
// deleted (files removed from disk by delete_from_disk stay removed).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/database.h"
#include "db/purge.h"
#include "db/records.h"
#include "db/sqlite.h"
#include "services/app_state.h"

namespace velvio::services {

struct DeleteFromDiskResult {
  uint64_t deleted = 0;             // items whose file is gone after the call
  std::vector<std::string> failed;  // "<path as stored>: <reason>" per file that was not removed
};
void to_json(Json& j, const DeleteFromDiskResult& r);

// Deletes each item's thumbnail and preview: the one its location names (under the shared root for
// files inside it, else the local cache) and, with a shared root, the local ones named by its id.
// A file is deleted only when it lies inside its cache folder. Never fails.
void remove_thumbnails_and_previews(const std::vector<db::MediaPath>& items,
                                    const std::optional<std::string>& shared_root);

// Removes the cache files of every purged row when a purge was ended (killed) between its commit
// and the removal of its items' cache files; nothing otherwise. Runs before every purge, and at
// start on the job runner (spawn_leftover_cache_removal): a killed purge of many items leaves
// thousands of files, which the window does not wait for. Takes the write lock only to clear the
// mark. Never fails.
void remove_leftover_cache_files(db::Database& db);
void spawn_leftover_cache_removal(const AppState& app);

// Purges the items (in the trash or live); the count is the rows marked. Queues "media_delete" for
// every id given that has a server id, rows or not.
db::BulkResult permanent_delete_media(db::Database& db, const std::vector<int64_t>& ids);

// Purges every item in the trash when it starts (one restored meanwhile stays).
db::BulkResult empty_trash(db::Database& db);

// Removes the items' files from disk, in the order asked for, each from the folder that was checked
// to hold it (never again by path), and the rows of the items whose files are gone. A file that
// cannot be found counts as gone only while the folder that should hold it can be read
// (services/file_presence.h) and its real folder still lacks it after the files around it went (a
// folder swapped for a link, or moved away and back, keeps its rows); every failed removal, and
// every file that cannot be checked, is an entry of `failed` and keeps its row, links and cache
// files. `deleted` counts exactly the rows removed; "media_delete" is queued only for them.
DeleteFromDiskResult delete_from_disk(db::Connection& conn, const std::vector<int64_t>& ids);

// Removes, with their sync changes, the rows of the files that a deletion from disk ended in the
// middle of a batch (killed, or its rows' transaction failed) had removed, and returns their ids;
// nothing otherwise. Runs at start and before every deletion from disk, on the write connection
// its caller holds. Throws DbError.
std::vector<int64_t> finish_killed_disk_deletion(db::Connection& conn);

}  // namespace velvio::services
