#pragma once
// The trash log: how a large move to the trash, or out of it, answers at once in a large library.
// Flagging 100,000 items spread over a library of a million rewrites most pages of the media table
// and of every browsing index (each holds the live items only), which takes many seconds. A large
// request instead writes one row per item here: the values of `is_deleted` and `deleted_at` its
// statement would have written. The program then applies the rows to the media rows in the
// background, batch by batch, each batch in a write transaction of its own.
//
// Until a row is applied, what the catalogue says of its item is the row's values. The read
// connection reads through the log: while it holds rows, a temporary view named `media` stands
// for the table on that connection (each media row, with the log's values for a logged item), so
// every plain statement there lists and counts what the user asked for. The lists that would walk
// the whole library through the view (the library's pages and counts, the trash's) read the
// stored rows along their indexes and the logged ones apart (items_through_log); the folders'
// counts kept by triggers are read with the log's changes to them; the other side tables are left
// for the plain statements until the log is empty. The write connection sees the table as stored:
// a write that depends on whether an item is in the trash applies that item's row first
// (apply_trash_log_of), and the sync cycle applies the whole log before it reads the library. Any
// write of `is_deleted` or `deleted_at`, and the deletion of a media row, drops the item's row, so a
// later change always wins over a logged one.
//
// Like the browsing tables, the log is not part of the numbered schema: every start adds it when
// missing. A catalogue without it (read-only, full disk) moves items to the trash with the plain
// statements.
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace velvio::db {

class Database;

// Adds the log and its triggers when missing. Runs on the write connection at start-up.
void ensure_trash_log(Connection& conn);

// Whether this catalogue has the log and its triggers.
bool has_trash_log(Connection& conn);

// Writes the move of the listed items to the trash (is_deleted TRUE, deleted_at now) into the log;
// returns the number of items that have a row, as the plain statement counts the rows it changes.
// Requires the write connection, inside the caller's transaction. Throws DbError.
int64_t log_media_trash(Connection& conn, std::span<const int64_t> ids);

// Writes the restore of those of the listed items that are in the trash (is_deleted FALSE,
// deleted_at NULL; a purged tombstone stays purged) into the log; returns their ids, each once.
// Requires the write connection, inside the caller's transaction. Throws DbError.
std::vector<int64_t> log_media_restore(Connection& conn, std::span<const int64_t> ids);

// Applies up to `limit` rows of the log to their media rows, lowest item id first, in the caller's
// transaction; returns how many it applied (0: the log is empty). Throws DbError.
int64_t apply_trash_log(Connection& conn, int64_t limit);

// Applies the log's rows of the listed items, so the statements that follow see them as stored, in
// the caller's transaction or in one of its own. Does nothing in a catalogue without the log.
// Requires the write connection. Throws DbError.
void apply_trash_log_of(Connection& conn, std::span<const int64_t> ids);

// Applies the whole log, one batch per write transaction under the write lock, so a command that
// waits for the lock waits for one batch at most; stops between batches when asked. Throws DbError.
void apply_whole_trash_log(Database& db, std::stop_token stop = {});

// Whether the log holds rows not yet applied; false in a catalogue without it.
bool trash_log_pending(Connection& conn);

// Makes the connection read through the log while it holds rows, and read the table as stored once
// it is empty. Called on the read connection each time it is taken, outside any transaction.
void read_through_trash_log(Connection& conn);

// Whether the connection reads the media table through the log: the side structures that triggers
// keep from the stored rows do not answer then.
bool reads_through_trash_log(Connection& conn);

// " AND `id_column` NOT IN (...)": keeps the items that the log moves to the trash out of a statement
// that reads the stored rows and must not take them for live ones (an upload to the sync server);
// empty in a catalogue without the log.
std::string not_logged_into_trash(Connection& conn, std::string_view id_column);

// A list of the live items, or of those in the trash, read through the log as a UNION ALL of two
// parts that SQLite reads each in its own order: `columns` of the stored items of that state
// (main.media AS m) that are not in the log, then of the items the log puts in that state, where
// "{deleted_at}" in `columns` names the item's time of entering the trash. `joins` follow
// `main.media m` in each part; `conditions` (not the item's state) stand in each part, so their
// parameters are bound twice, in order. Unlike the view, the first part walks the browsing indexes:
// a page ordered on its columns and limited stops early.
enum class ItemState { Live, InTrash };
std::string items_through_log(ItemState state, std::string_view columns, std::string_view joins,
                              std::string_view conditions);

}  // namespace velvio::db
