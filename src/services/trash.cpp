// Moves to the trash and restores, with their sync actions; see trash.h.
#include "services/trash.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "db/outbox.h"
#include "db/trash.h"
#include "db/trash_log.h"
#include "services/app_state.h"
#include "services/bulk_change.h"
#include "services/sync_outbox.h"

namespace velvio::services {
namespace {

// Whether a change of these items goes through the trash log: a large one, where the catalogue has it.
bool through_trash_log(db::Connection& conn, std::span<const int64_t> ids) {
  return ids.size() >= kLoggedTrashChange && db::has_trash_log(conn);
}

}  // namespace

db::BulkResult delete_media_items(db::Connection& conn, EventSink& events, std::span<const int64_t> ids) {
  auto soft_delete = [](db::Connection& c, std::span<const int64_t> some) {
    return db::soft_delete_media(c, std::vector<int64_t>(some.begin(), some.end()));
  };
  const bool logged = through_trash_log(conn, ids);
  auto chunk = [&](db::Connection& c, std::span<const int64_t> some) {
    return logged ? db::log_media_trash(c, some) : soft_delete(c, some);
  };
  return run_bulk_change(conn, events,
                         {.operation = "delete",
                          .ids = ids,
                          .small_statement = soft_delete,
                          .chunk_statement = chunk,
                          .queue_sync = [&](db::Connection& c) {
                            if (auto change = media_outbox_change(c, OutboxAction::media_delete)) {
                              db::insert_media_outbox_changes(c, *change, ids);
                            }
                          }});
}

db::BulkResult restore_media_items(db::Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  const auto change =
      media_outbox_change(conn, OutboxAction::media_update, Json{{"fields", Json{{"is_deleted", false}}}});
  db::Transaction transaction(conn);  // the restore and its sync actions commit together
  std::vector<int64_t> restored =
      through_trash_log(conn, ids) ? db::log_media_restore(conn, ids) : db::restore_trashed_media(conn, ids);
  if (change) {
    std::sort(restored.begin(), restored.end());
    std::vector<int64_t> queued;
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(queued),
                 [&](int64_t id) { return std::binary_search(restored.begin(), restored.end(), id); });
    db::insert_media_outbox_changes(conn, *change, queued);
  }
  transaction.commit();
  return {restored.size(), {}};
}

void apply_trash_log_in_background(const AppState& app) {
  if (!db::trash_log_pending(*app.db->lock_read())) return;
  app.jobs->start(app, {.name = "Applying the trash log",
                        .kind = std::nullopt,
                        .work = [](JobContext& ctx) { db::apply_whole_trash_log(*ctx.app.db, ctx.stop); },
                        .complete = [](const AppState&, const std::optional<std::string>&) {}});
}

}  // namespace velvio::services
