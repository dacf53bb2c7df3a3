// The bulk-change procedure and its progress event; see bulk_change.h.
#include "services/bulk_change.h"

#include <algorithm>
#include <optional>

#include "core/error.h"
#include "db/connections.h"
#include "services/sync_outbox.h"

namespace velvio::services {
namespace {

uint64_t run_in_chunks(db::Connection& conn, EventSink& events, const BulkChange& change, uint64_t total) {
  uint64_t processed = 0;
  uint64_t rows = 0;
  // With 1200 ids at 2 units each, the chunks hold 500, 500 and 200 ids, and progress reads 1000,
  // 2000 and 2400 of 2400.
  for (size_t start = 0; start < change.ids.size(); start += kBulkChunkIds) {
    auto chunk = change.ids.subspan(start, std::min(kBulkChunkIds, change.ids.size() - start));
    rows += static_cast<uint64_t>(change.chunk_statement(conn, chunk));
    processed += chunk.size() * change.units_per_id;
    // Sent before the commit, so even an event with processed equal to total can be followed by a
    // rollback.
    emit_bulk_progress(events, change.operation, processed, total);
  }
  return change.large_count == BulkCount::UnitsGiven ? processed : rows;
}

}  // namespace

// Catching the sink's exception keeps a lost progress event from unwinding run_bulk_change and
// rolling back its transaction.
bool emit_bulk_progress(EventSink& events, std::string_view operation, uint64_t processed, uint64_t total) {
  try {
    events.emit(Event::bulk_progress, Json{{"operation", operation}, {"processed", processed}, {"total", total}});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void empty_log_after_large_change(db::Connection& conn) noexcept {
  try {
    db::empty_write_ahead_log(conn, false);
  } catch (const std::exception&) {
    let_go("the change is committed; a later write cuts the log back");
  }
}

db::BulkResult run_bulk_change(db::Connection& conn, EventSink& events, const BulkChange& change) {
  const uint64_t total = change.ids.size() * change.units_per_id;
  db::BulkResult result;
  if (total == 0) return result;
  // Units decide, not ids: 40 ids at 3 units each make 120, a large request that still fits one
  // chunk.
  const bool small = total < kBulkTransactionThreshold;
  const bool sync = outbox_queues(conn);
  try {
    // The sync actions are queued in the change's own transaction: the change and its actions
    // commit together, or neither does. A small request without actions needs none.
    std::optional<db::Transaction> transaction;
    if (!small || sync) transaction.emplace(conn);  // rolls back unless committed
    // A small request ignores large_count and reports the rows its statement changed.
    result.count = small ? static_cast<uint64_t>(change.small_statement(conn, change.ids))
                         : run_in_chunks(conn, events, change, total);
    if (sync) change.queue_sync(conn);
    if (transaction) transaction->commit();
  } catch (const db::DbError& e) {
    // Unwinding has already destroyed the transaction here, so the rollback comes before the new
    // Error.
    throw Error(change.error_text(e.chain()));
  }
  // Must follow the commit: SQLite cannot checkpoint the log from inside an open write
  // transaction.
  if (!small) empty_log_after_large_change(conn);
  return result;
}

}  // namespace velvio::services
