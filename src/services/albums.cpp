// Albums and their members with their sync actions; see albums.h.
#include "services/albums.h"

#include "db/albums.h"
#include "db/queries.h"
#include "db/settings.h"
#include "services/sync_outbox.h"

namespace velvio::services {
namespace {

// A lookup that fails counts as an album that never reached the server.
std::optional<int64_t> album_remote_id(db::Connection& conn, int64_t album_id) {
  try {
    return db::get_remote_id(conn, "album", album_id);
  } catch (const db::DbError&) {
    return std::nullopt;
  }
}

// The album as a change names it: its server id under `remote_key`, or, while its create has not
// reached the server, its local id under `local_key` (the sync task puts the server id in when it
// sends the change, so the change waits instead of being lost).
// None when there is no such album.
std::optional<Json> album_reference(db::Connection& conn, int64_t album_id, const char* remote_key,
                                    const char* local_key) {
  if (auto remote_id = album_remote_id(conn, album_id)) return Json{{remote_key, *remote_id}};
  try {
    if (db::get_album(conn, album_id)) return Json{{local_key, album_id}};
  } catch (const db::DbError&) {
  }
  return std::nullopt;
}

// One membership action per id given whose item exists (named by its local id while it has no
// server id).
void queue_membership(db::Connection& conn, int64_t album_id, std::span<const int64_t> media_ids,
                      const std::string& action_type) {
  if (!is_sync_enabled(conn)) return;  // nothing would be queued: spare the lookups
  const std::optional<Json> album = album_reference(conn, album_id, "album_remote_id", "album_local_id");
  if (!album) return;
  for (int64_t media_id : media_ids) {
    if (auto media = media_link_reference(conn, media_id)) {
      Json payload = *album;
      payload.update(*media);
      enqueue_outbox_change(conn, action_type, payload);
    }
  }
}

// Runs a membership change and its `updated_at` statement, then queues its actions.
template <typename Change>
int64_t change_membership(db::Connection& conn, int64_t album_id, std::span<const int64_t> media_ids,
                          const std::string& action_type, Change change) {
  if (media_ids.empty()) return 0;
  const int64_t changed = change(conn, album_id, media_ids);
  db::touch_album(conn, album_id);
  queue_membership(conn, album_id, media_ids, action_type);
  return changed;
}

}  // namespace

int64_t create_album(db::Connection& conn, const std::string& name, const std::optional<std::string>& description) {
  const int64_t id = db::insert_album(conn, name, description);
  enqueue_outbox_change(conn, "album_create",
                        Json{{"local_id", id}, {"name", name}, {"description", db::opt_json(description)}});
  return id;
}

void update_album(db::Connection& conn, int64_t album_id, const std::string& name,
                  const std::optional<std::string>& description) {
  db::update_album(conn, album_id, name, description);
  if (!is_sync_enabled(conn)) return;
  if (auto payload = album_reference(conn, album_id, "remote_id", "local_id")) {
    (*payload)["fields"] = {{"name", name}, {"description", db::opt_json(description)}};
    enqueue_outbox_change(conn, "album_update", *payload);
  }
}

void delete_album(db::Connection& conn, int64_t album_id) {
  const std::optional<Json> payload =
      is_sync_enabled(conn) ? album_reference(conn, album_id, "remote_id", "local_id") : std::nullopt;
  db::delete_album(conn, album_id);
  if (payload) enqueue_outbox_change(conn, "album_delete", *payload);
}

int64_t add_to_album(db::Connection& conn, int64_t album_id, std::span<const int64_t> media_ids) {
  return change_membership(conn, album_id, media_ids, "album_media_add", db::insert_album_media);
}

int64_t remove_from_album(db::Connection& conn, int64_t album_id, std::span<const int64_t> media_ids) {
  return change_membership(conn, album_id, media_ids, "album_media_remove", db::delete_album_media);
}

}  // namespace velvio::services
