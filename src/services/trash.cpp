// Moves to the trash and restores, with their sync actions; see trash.h.
#include "services/trash.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "db/outbox.h"
#include "db/trash.h"
#include "services/bulk_change.h"
#include "services/sync_outbox.h"

namespace velvio::services {

namespace {

// What a restore changes of an item, as queued for the sync server.
Json restored_fields() { return Json{{"fields", Json{{"is_deleted", false}}}}; }

}  // namespace

db::BulkResult delete_media_items(db::Connection& conn, EventSink& events, std::span<const int64_t> ids) {
  auto soft_delete = [](db::Connection& c, std::span<const int64_t> some) {
    return db::soft_delete_media(c, std::vector<int64_t>(some.begin(), some.end()));
  };
  return run_bulk_change(conn, events,
                         {.operation = "delete",
                          .ids = ids,
                          .small_statement = soft_delete,
                          .chunk_statement = soft_delete,
                          .queue_sync = [&](db::Connection& c) {
                            // A restore of an item not on the server yet, still waiting, is undone:
                            // its trash goes up with the first push that pairs it.
                            drop_waiting_media_changes(c, OutboxAction::media_update, restored_fields(), ids);
                            if (auto change = media_outbox_change(c, OutboxAction::media_delete)) {
                              db::insert_media_outbox_changes(c, *change, ids);
                            }
                          }});
}

db::BulkResult restore_media_items(db::Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  // A restored item is live again: its restore waits for the pairing of an item not paired yet (a
  // reset of sync cleared its pair; the first push pairs it with the server's record, trashed), as
  // the user's other changes of a live item do.
  const auto change =
      media_outbox_change(conn, OutboxAction::media_update, restored_fields(), Unuploaded::wait_for_upload);
  db::Transaction transaction(conn);  // the restore and its sync actions commit together
  std::vector<int64_t> restored = db::restore_trashed_media(conn, ids);
  if (change) {
    std::sort(restored.begin(), restored.end());
    std::vector<int64_t> queued;
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(queued),
                 [&](int64_t id) { return std::binary_search(restored.begin(), restored.end(), id); });
    db::insert_media_outbox_changes(conn, *change, queued);
  }
  transaction.commit();
  if (ids.size() >= kBulkTransactionThreshold) empty_log_after_large_change(conn);
  return {restored.size(), {}};
}

}  // namespace velvio::services
