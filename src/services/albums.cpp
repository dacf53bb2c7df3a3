// Albums and their members with their sync actions; see albums.h.
#include "services/albums.h"

#include "db/albums.h"
#include "db/queries.h"
#include "db/settings.h"
#include "services/sync_outbox.h"

namespace velvio::services {
namespace {

// A lookup that fails counts as an album that never reached the server.
// With `every`, each server id it stands for; else its own pair only.
std::vector<int64_t> album_server_ids(db::Connection& conn, int64_t album_id, bool every) {
  try {
    if (every) return db::get_remote_ids(conn, RecordKind::album, album_id);
    if (auto remote_id = db::get_remote_id(conn, RecordKind::album, album_id)) return {*remote_id};
  } catch (const db::DbError&) {
    let_go("a failed lookup counts as an album that never reached the server");
  }
  return {};
}

// The album as changes name it: its server id under `ids.remote` (with `every`, one reference per
// server id: an album made on two PCs under one name is two on the server and one here, so a
// rename, a delete or a removed member must reach both), or, while its create has not reached the
// server, its local id under `ids.local` (the sync task puts the server id in when it sends the
// change, so the change waits instead of being lost). None when there is no such album.
std::vector<Json> album_references(db::Connection& conn, int64_t album_id, const PayloadIds& ids, bool every) {
  std::vector<Json> out;
  for (int64_t remote_id : album_server_ids(conn, album_id, every)) out.push_back(Json{{ids.remote, remote_id}});
  if (!out.empty()) return out;
  try {
    if (db::get_album(conn, album_id)) out.push_back(Json{{ids.local, album_id}});
  } catch (const db::DbError&) {
    let_go("a failed lookup counts as no such album");
  }
  return out;
}

// One membership action per id given whose item exists (named by its local id while it has no
// server id).
void queue_membership(db::Connection& conn, int64_t album_id, std::span<const int64_t> media_ids,
                      OutboxAction action) {
  if (!outbox_queues(conn)) return;  // nothing would be queued: spare the lookups
  // An added member goes to the album's first server id, which every PC holds it by; a removed one
  // leaves every server id the album stands for.
  const std::vector<Json> albums =
      album_references(conn, album_id, kPayloadAlbumIds, action == OutboxAction::album_media_remove);
  if (albums.empty()) return;
  for (int64_t media_id : media_ids) {
    if (auto media = media_link_reference(conn, media_id)) {
      for (const Json& album : albums) {
        Json payload = album;
        payload.update(*media);
        enqueue_outbox_change(conn, action, payload);
      }
    }
  }
}

// Runs a membership change and its `updated_at` statement, then queues its actions.
template <typename Change>
int64_t change_membership(db::Connection& conn, int64_t album_id, std::span<const int64_t> media_ids,
                          OutboxAction action, Change change) {
  if (media_ids.empty()) return 0;
  const int64_t changed = change(conn, album_id, media_ids);
  db::touch_album(conn, album_id);
  queue_membership(conn, album_id, media_ids, action);
  return changed;
}

}  // namespace

int64_t create_album(db::Connection& conn, const std::string& name, const std::optional<std::string>& description) {
  const int64_t id = db::insert_album(conn, name, description);
  enqueue_outbox_change(conn, OutboxAction::album_create,
                        Json{{kPayloadOwnIds.local, id}, {"name", name}, {"description", db::opt_json(description)}});
  return id;
}

void update_album(db::Connection& conn, int64_t album_id, const std::string& name,
                  const std::optional<std::string>& description) {
  db::update_album(conn, album_id, name, description);
  if (!outbox_queues(conn)) return;
  for (Json& payload : album_references(conn, album_id, kPayloadOwnIds, true)) {
    payload["fields"] = {{"name", name}, {"description", db::opt_json(description)}};
    enqueue_outbox_change(conn, OutboxAction::album_update, payload);
  }
}

void delete_album(db::Connection& conn, int64_t album_id) {
  const std::vector<Json> payloads =
      outbox_queues(conn) ? album_references(conn, album_id, kPayloadOwnIds, true) : std::vector<Json>{};
  db::delete_album(conn, album_id);
  for (const Json& payload : payloads) enqueue_outbox_change(conn, OutboxAction::album_delete, payload);
}

int64_t add_to_album(db::Connection& conn, int64_t album_id, std::span<const int64_t> media_ids) {
  return change_membership(conn, album_id, media_ids, OutboxAction::album_media_add, db::insert_album_media);
}

int64_t remove_from_album(db::Connection& conn, int64_t album_id, std::span<const int64_t> media_ids) {
  return change_membership(conn, album_id, media_ids, OutboxAction::album_media_remove, db::delete_album_media);
}

}  // namespace velvio::services
