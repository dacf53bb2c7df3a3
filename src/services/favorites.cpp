// Favourites: the flag and its sync action; see favorites.h.
#include "services/favorites.h"

#include "db/favorites.h"
#include "services/bulk_change.h"
#include "services/sync_outbox.h"

namespace velvio::services {
namespace {

// Changes the favourite flag in the database and queues the new value for sync. Both public
// functions write the flag through the db layer and reach the outbox through this helper, one
// entry per id. In the single-item path the write comes first, so an exception there leaves
// nothing queued.
void queue_favorite(db::Connection& conn, int64_t media_id, bool is_favorite) {
  queue_media_change(conn, media_id, OutboxAction::media_favorite, Json{{"is_favorite", is_favorite}},
                     Unuploaded::wait_for_upload);
}

}  // namespace

void set_media_favorite(db::Connection& conn, int64_t media_id, bool is_favorite) {
  db::set_media_favorite(conn, media_id, is_favorite);
  queue_favorite(conn, media_id, is_favorite);
}

db::BulkResult set_bulk_favorite(db::Connection& conn, EventSink& events, std::span<const int64_t> ids,
                                 bool is_favorite) {
  // One update serves as both the small and the chunk statement, because it takes whatever part of
  // the ids it is given.
  auto update = [is_favorite](db::Connection& c, std::span<const int64_t> some) {
    return db::set_favorites(c, some, is_favorite);
  };
  return run_bulk_change(conn, events,
                         {.operation = "favorite",
                          .ids = ids,
                          .small_statement = update,
                          .chunk_statement = update,
                          .queue_sync = [&](db::Connection& c) {
                            for (int64_t id : ids) queue_favorite(c, id, is_favorite);
                          }});
}

}  // namespace velvio::services
