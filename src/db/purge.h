#pragma once
// The statements that end items' lives in the catalogue: the purge, which leaves each row as a
// tombstone (is_deleted and is_purged TRUE, its files on disk untouched), and the removal of rows
// outright, for files that are gone. Both delete the items' tag, album and duplicate-group links
// in the same transaction, so the catalogue holds all of a command's changes or none of them.
//
// Every function runs on the write connection the caller holds, takes no lock of its own and
// touches no file; each throws DbError. A look-up binds one parameter per id, so more than 32766
// ids fail with SQLite's error before anything changes; a change binds at most 500 ids to a
// statement and takes any number in one transaction. The caller's own writes (its sync
// actions) run inside the same transaction, before the rows change, and commit or roll back with them.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/media_processing.h"
#include "db/sqlite.h"

namespace velvio::db {

// The caller's writes inside a purge's transaction; a DbError it throws rolls everything back.
using AlsoInTransaction = std::function<void(Connection&)>;

// The rows among `ids` that exist, in the order SQLite returns them; an empty list runs no query.
std::vector<MediaPath> get_media_paths(Connection& conn, const std::vector<int64_t>& ids);

// The items in the trash (deleted, not yet purged).
std::vector<MediaPath> list_trash_paths(Connection& conn);

// The items among `ids` that are in the trash; an empty list runs no query.
std::vector<MediaPath> trash_paths_among(Connection& conn, const std::vector<int64_t>& ids);

// The purged items (tombstones).
std::vector<MediaPath> list_purged_paths(Connection& conn);

// The source of each row among `ids` that has one.
std::unordered_map<int64_t, int64_t> get_media_source_ids(Connection& conn, const std::vector<int64_t>& ids);

// Turns the rows into tombstones (thumbnail_generated and preview_generated FALSE, every other
// column kept) and deletes their links, in one transaction. Returns the number of rows marked; an
// empty list runs no statement.
int64_t purge_media(Connection& conn, const std::vector<int64_t>& ids, const AlsoInTransaction& also = {});

// Deletes the rows with their links in one transaction. Returns the number of media rows deleted;
// an empty list runs no statement. The rows' sync id mappings stay; album covers that named them
// become NULL. The paths of rows without a server id go into sync_removed_files.
int64_t purge_media_rows(Connection& conn, const std::vector<int64_t>& ids, const AlsoInTransaction& also = {});

}  // namespace velvio::db
