#pragma once
// The one procedure by which an organisation command changes many items at once. A small request
// is one statement and no progress; a large one is cut into chunks of item ids, with a
// `bulk-progress` event after each chunk. A large request, and any request while sync is on, runs
// in one transaction with its sync actions: either every change of the request is kept together
// with its actions, or nothing is kept and nothing queued.
//
// Each command that follows it describes only what is its own: the unit it counts, its statements,
// its operation name, its count rule, its error text and its sync action.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/events.h"
#include "db/records.h"
#include "db/sqlite.h"

namespace velvio::services {

// Requests of this many units or more run in a transaction, in chunks.
inline constexpr uint64_t kBulkTransactionThreshold = 100;
// Item ids per chunk of a large request.
inline constexpr size_t kBulkChunkIds = 500;

// Sends `bulk-progress` {operation, processed, total}; false when the event could not be sent,
// which every caller ignores.
bool emit_bulk_progress(EventSink& events, std::string_view operation, uint64_t processed, uint64_t total);

// What a large request reports as its count once committed.
enum class BulkCount {
  UnitsGiven,   // every unit of the request, whether or not it matched a row
  RowsChanged,  // the rows the chunk statements changed, summed
};

struct BulkChange {
  std::string_view operation;           // "favorite", "delete", "tags"
  std::span<const int64_t> ids;         // the request's item ids in the order given, duplicates kept
  uint64_t units_per_id = 1;            // units of the request per item id (n = ids x this)
  // The one statement of a small request, for all ids; returns the rows it changed.
  std::function<int64_t(db::Connection&, std::span<const int64_t>)> small_statement;
  // The statement of one chunk of a large request; returns the rows it changed.
  std::function<int64_t(db::Connection&, std::span<const int64_t>)> chunk_statement;
  BulkCount large_count = BulkCount::UnitsGiven;
  // The command's error text around the database's message.
  std::string (*error_text)(std::string_view cause) = db::database_error_text;
  // Queues the sync actions while sync is on; runs after the change succeeded, inside its
  // transaction (a DbError it throws rolls the change back).
  std::function<void(db::Connection&)> queue_sync;
};

// After a large change has committed: empties the catalogue's write-ahead log, which the change
// grew to its own size, unless a reader still reads it (then a later write cuts it back to its size
// limit). Never fails: the change is kept either way.
void empty_log_after_large_change(db::Connection& conn) noexcept;

// Runs the change on the write connection, which the caller holds locked from before this call
// until after it returns (progress events and sync actions are sent under it). A request of no
// units runs no statement and counts 0. On a database failure the transaction is rolled back,
// nothing is queued, and Error carries the change's error text.
db::BulkResult run_bulk_change(db::Connection& conn, EventSink& events, const BulkChange& change);

}  // namespace velvio::services
