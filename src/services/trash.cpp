// Moves to the trash and restores, with their sync actions; see trash.h.
#include "services/trash.h"

#include <algorithm>
#include <vector>

#include "db/trash.h"
#include "services/bulk_change.h"
#include "services/sync_outbox.h"

namespace velvio::services {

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
                            for (int64_t id : ids) queue_media_change(c, id, "media_delete");
                          }});
}

db::BulkResult restore_media_items(db::Connection& conn, std::span<const int64_t> ids) {
  std::vector<int64_t> restored = db::restore_trashed_media(conn, ids);
  const db::BulkResult result{restored.size(), {}};
  if (!is_sync_enabled(conn)) return result;
  std::sort(restored.begin(), restored.end());
  for (int64_t id : ids) {
    if (std::binary_search(restored.begin(), restored.end(), id)) {
      queue_media_update(conn, id, Json{{"is_deleted", false}});
    }
  }
  return result;
}

}  // namespace velvio::services
