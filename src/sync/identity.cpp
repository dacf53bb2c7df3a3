// Sync identity; see identity.h.
#include "sync/identity.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "core/outbox_payload.h"
#include "db/albums.h"
#include "db/outbox.h"
#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "db/sync_pull.h"
#include "db/tags.h"
#include "services/sync_outbox.h"
#include "utils/path_text.h"

namespace velvio::sync {

std::optional<int64_t> local_id_of(db::Connection& conn, RecordKind kind, int64_t server_id) {
  return db::get_local_id(conn, kind, server_id);
}

std::optional<int64_t> local_id_or_none(db::Connection& conn, RecordKind kind, int64_t server_id) {
  try {
    return local_id_of(conn, kind, server_id);
  } catch (const db::DbError&) {
    return std::nullopt;
  }
}

std::optional<int64_t> server_id_of(db::Connection& conn, RecordKind kind, int64_t local_id) {
  return db::get_remote_id(conn, kind, local_id);
}

std::vector<int64_t> server_ids_of(db::Connection& conn, RecordKind kind, int64_t local_id) {
  return db::get_remote_ids(conn, kind, local_id);
}

std::optional<int64_t> first_server_id(db::Connection& conn, RecordKind kind, int64_t local_id) {
  const std::vector<int64_t> ids = server_ids_of(conn, kind, local_id);
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

void pair(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id) {
  db::set_remote_id(conn, kind, local_id, server_id);
}

void pair_also(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id) {
  db::add_remote_id(conn, kind, local_id, server_id);
}

void pair_quietly(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id) {
  try {
    pair(conn, kind, local_id, server_id);
  } catch (const db::DbError&) {
    let_go("a failed write leaves the row unpaired for a later push or pull to pair");
  }
}

void pair_also_quietly(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id) {
  try {
    pair_also(conn, kind, local_id, server_id);
  } catch (const db::DbError&) {
    let_go("a failed write leaves the row unpaired for a later push or pull to pair");
  }
}

void move_pair(db::Connection& conn, RecordKind kind, int64_t server_id, int64_t to_local_id) {
  db::move_remote_id(conn, kind, server_id, to_local_id);
}

void forget_pair(db::Connection& conn, RecordKind kind, int64_t server_id) {
  db::forget_remote_id(conn, kind, server_id);
}

void name_row_after_first(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id,
                          const std::string& name) {
  db::name_after_first_server_id(conn, kind, local_id, server_id, name);
}

std::optional<int64_t> note_deleted_named(db::Connection& conn, RecordKind kind, int64_t server_id,
                                          const WrittenKeys& queued) {
  db::remember_deleted_named(conn, kind, server_id);
  const std::optional<int64_t> local = local_id_of(conn, kind, server_id);
  if (!local) return std::nullopt;
  const std::vector<int64_t> ids = server_ids_of(conn, kind, *local);
  const bool stands_for_another = std::any_of(ids.begin(), ids.end(), [&](int64_t id) {
    return id != server_id && !queued.contains(field_key(server_ref(kind, id), kWholeItem));
  });
  if (!stands_for_another) return std::nullopt;
  forget_pair(conn, kind, server_id);
  return local;
}

bool deleted_when_pulled(db::Connection& conn, RecordKind kind, int64_t server_id) {
  return db::is_deleted_named(conn, kind, server_id);
}

// Queues a change of one server tag or album as this PC's own.
void queue_named_change(db::Connection& conn, OutboxAction action, int64_t remote_id,
                        const std::optional<Json>& fields) {
  Json payload{{kPayloadOwnIds.remote, remote_id}};
  if (fields) payload["fields"] = *fields;
  services::queue_outbox_change(conn, action, payload);
}

// A local tag or album that stands for several server entities of one name (twins made on two
// PCs) passes a delete, or a rename of its first server id, on to the other twins, so the server
// keeps no twin that this PC no longer shows (the PC that made the change may not have known of
// them). Queued only when the change alters this PC, so the PCs that pass it on do not echo each
// other.
void reach_twins(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t changed, OutboxAction action,
                 const std::optional<Json>& fields) {
  for (int64_t other : server_ids_of(conn, kind, local_id)) {
    if (other != changed) queue_named_change(conn, action, other, fields);
  }
}

void drop_links_changed_here(db::Connection& conn, RecordKind kind, int64_t from, int64_t into,
                             const WrittenKeys& queued) {
  std::vector<ItemRef> rows{local_ref(kind, into)};
  for (int64_t id : server_ids_of(conn, kind, into)) rows.push_back(server_ref(kind, id));
  for (const ChangeKey& key : queued) {
    const LinkKey* link = std::get_if<LinkKey>(&key);
    if (!link || link->media.local || std::find(rows.begin(), rows.end(), link->named) == rows.end()) continue;
    const auto media = local_id_of(conn, RecordKind::media, link->media.id);
    if (!media) continue;
    const std::array<int64_t, 1> one{*media};
    kind == RecordKind::tag ? db::remove_media_tag(conn, *media, from) : db::delete_album_media(conn, from, one);
  }
}

namespace {

// Queues the link of a server tag or album with a server media item.
void queue_link_add(db::Connection& conn, RecordKind kind, int64_t named_id, int64_t media_id) {
  const bool tag = kind == RecordKind::tag;
  services::queue_outbox_change(conn, tag ? OutboxAction::media_tag_add : OutboxAction::album_media_add,
                                  Json{{(tag ? kPayloadTagIds : kPayloadAlbumIds).remote, named_id},
                                       {kPayloadMediaIds.remote, media_id}});
}

// Sends the row's links, colour or description and queued changes to `kept`, and deletes `twins`
// on the server.
void merge_into_kept(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t kept,
                     const std::vector<int64_t>& twins) {
  if (twins.empty()) return;
  const std::string_view entity_type = record_kind_text(kind);
  const bool tag = kind == RecordKind::tag;
  for (int64_t twin : twins) {
    log::info(log::target::kSync, "Sync: {} {} is a twin of {} {}: its links go to that one and it is deleted",
              entity_type, twin, entity_type, kept);
    db::readdress_queued_changes(conn, kind, twin, kept);
  }
  // What this PC gave its own one (a colour, a description) is the row's: the kept one gets it too.
  // The name is the kept one's already (the row is named after it).
  if (const auto extra = db::named_row_extra(conn, kind, local_id)) {
    queue_named_change(conn, tag ? OutboxAction::tag_update : OutboxAction::album_update, kept,
                       Json{{tag ? "color" : "description", *extra}});
  }
  for (int64_t media : db::linked_media_server_ids(conn, kind, local_id)) queue_link_add(conn, kind, kept, media);
  for (int64_t twin : twins) {
    queue_named_change(conn, tag ? OutboxAction::tag_delete : OutboxAction::album_delete, twin, std::nullopt);
  }
}

}  // namespace

void merge_twin_on_server(db::Connection& conn, RecordKind kind, int64_t local_id,
                          std::optional<int64_t> own_of_joined) {
  std::vector<int64_t> twins;  // this PC's own ones, to go
  if (auto former = db::pair_with_first_server_id(conn, kind, local_id)) twins.push_back(*former);
  const std::vector<int64_t> ids = server_ids_of(conn, kind, local_id);
  if (ids.empty()) return;
  const int64_t kept = ids.front();
  if (own_of_joined && *own_of_joined != kept && std::ranges::find(ids, *own_of_joined) != ids.end() &&
      std::ranges::find(twins, *own_of_joined) == twins.end()) {
    twins.push_back(*own_of_joined);
  }
  merge_into_kept(conn, kind, local_id, kept, twins);
}

void merge_every_twin_on_server(db::Connection& conn, RecordKind kind, int64_t local_id) {
  db::pair_with_first_server_id(conn, kind, local_id);
  const std::vector<int64_t> ids = server_ids_of(conn, kind, local_id);
  if (ids.size() < 2) return;
  merge_into_kept(conn, kind, local_id, ids.front(), std::vector<int64_t>(ids.begin() + 1, ids.end()));
}

void note_twins_met_by_pull(db::Connection& conn, RecordKind kind, int64_t local_id) {
  if (server_ids_of(conn, kind, local_id).size() > 1) db::remember_pulled_twins(conn, kind, local_id);
}

bool twins_met_by_pull(db::Connection& conn) { return db::has_pulled_twins(conn); }

void merge_twins_met_by_pull(db::Connection& conn) {
  for (const auto& [kind, local_id] : db::take_pulled_twins(conn)) merge_every_twin_on_server(conn, kind, local_id);
}

// The items the twin `remote_id` brought to row `from` go with it to row `into`.
void move_twin_links(db::Connection& conn, RecordKind kind, int64_t remote_id, int64_t from, int64_t into) {
  const bool tag = kind == RecordKind::tag;
  for (int64_t media : db::twin_links(conn, kind, remote_id)) {
    const int64_t one[] = {media};
    const int64_t removed = tag ? db::remove_media_tag(conn, media, from) : db::delete_album_media(conn, from, one);
    if (removed) tag ? db::link_media_tag(conn, media, into) : db::link_album_media(conn, into, media, 0);
  }
}

void note_twin_link(db::Connection& conn, RecordKind kind, int64_t row, int64_t via, int64_t item, bool added) {
  const std::vector<int64_t> ids = server_ids_of(conn, kind, row);
  if (added && !ids.empty() && via != ids.front()) {
    db::remember_twin_link(conn, kind, via, item);
  } else if (!added) {
    db::forget_twin_links(conn, kind, item, ids);
  }
}

void remove_link_from_twins(db::Connection& conn, RecordKind kind, int64_t row, int64_t via, int64_t media_server_id) {
  const bool tag = kind == RecordKind::tag;
  for (int64_t twin : server_ids_of(conn, kind, row)) {
    if (twin == via) continue;
    services::queue_outbox_change(
        conn, tag ? OutboxAction::media_tag_remove : OutboxAction::album_media_remove,
        Json{{(tag ? kPayloadTagIds : kPayloadAlbumIds).remote, twin}, {kPayloadMediaIds.remote, media_server_id}});
  }
}

void withdraw_link_removal_from_twins(db::Connection& conn, RecordKind kind, int64_t row, int64_t via,
                                      int64_t media_server_id) {
  for (int64_t twin : server_ids_of(conn, kind, row)) {
    if (twin != via) db::drop_queued_link_removals(conn, kind, twin, media_server_id);
  }
}

namespace {

// The server ids of the tag or album row that server id `id` is paired with here; none when it is
// not paired (or on a catalogue failure).
std::vector<int64_t> row_server_ids(db::Connection& conn, RecordKind kind, int64_t id) {
  try {
    if (const auto local = local_id_of(conn, kind, id)) return server_ids_of(conn, kind, *local);
  } catch (const db::DbError&) {
    let_go("the change is held against its own server id only");
  }
  return {};
}

}  // namespace

void key_twins_alike(db::Connection& conn, WrittenKeys& keys) {
  std::vector<ChangeKey> twin_keys;
  std::vector<ChangeKey> merged_twins;
  std::map<ItemRef, std::vector<int64_t>> rows;  // server id -> its row's server ids
  for (const ChangeKey& key : keys) {
    const FieldKey* field = std::get_if<FieldKey>(&key);
    if (!field || field->item.local || !is_named_kind(field->item.kind)) continue;
    const ItemRef item = field->item;
    auto row = rows.find(item);
    if (row == rows.end()) row = rows.emplace(item, row_server_ids(conn, item.kind, item.id)).first;
    if (field->field == kWholeItem) {
      if (!row->second.empty() && row->second.front() != item.id) merged_twins.push_back(key);
      continue;
    }
    // A twin's rename is answered whatever this PC wrote to the first one's name (rename_later_twin):
    // that write did not reach the twin.
    if (row->second.empty() || row->second.front() != item.id || field->field == "name") continue;
    for (int64_t twin : row->second) {
      const bool merged_here = keys.contains(field_key(server_ref(item.kind, twin), kWholeItem));
      if (twin != item.id && !merged_here) twin_keys.push_back(field_key(server_ref(item.kind, twin), field->field));
    }
  }
  for (const ChangeKey& key : merged_twins) keys.erase(key);
  keys.insert(twin_keys.begin(), twin_keys.end());
}

bool row_holds_twins(db::Connection& conn, const SyncChange& change) {
  const std::optional<RecordKind> kind = parse_record_kind(change.entity_type);
  return kind && is_named_kind(*kind) && change.action != "delete" &&
         row_server_ids(conn, *kind, change.entity_id).size() > 1;
}

bool is_own_change(const SyncChange& change, const SyncConfig& config) {
  return change.device_id && *change.device_id == config.device_remote_id;
}

bool gone_before_row_of_its_name(db::Connection& conn, const std::vector<SyncChange>& changes, size_t at,
                                 const SyncConfig& config) {
  const SyncChange& create = changes[at];  // or a rename
  const std::optional<RecordKind> kind = parse_record_kind(create.entity_type);
  const bool names = create.action == "create" || create.action == "update";
  if (!names || !kind || !is_named_kind(*kind) || is_own_change(create, config)) return false;
  const Json fields = create.changed_fields.value_or(Json());
  const Json name = fields.is_object() ? fields.value("name", Json()) : Json();
  if (!name.is_string()) return false;
  auto same_entity = [&](const SyncChange& c, const char* action, int64_t id) {
    return c.entity_type == create.entity_type && c.action == action && c.entity_id == id;
  };
  const auto from = changes.begin() + static_cast<std::ptrdiff_t>(at) + 1;
  const auto deleted = std::find_if(from, changes.end(), [&](const SyncChange& c) {
    return same_entity(c, "delete", create.entity_id);
  });
  if (deleted == changes.end()) return false;
  const auto row = kind == RecordKind::tag ? db::find_tag_by_name(conn, name.get<std::string>())
                                           : db::find_album_by_name(conn, name.get<std::string>());
  if (!row || local_id_of(conn, *kind, create.entity_id) == row) return false;
  const std::vector<int64_t> ids = server_ids_of(conn, *kind, *row);
  if (ids.empty()) {
    return std::none_of(from, deleted, [&](const SyncChange& c) {
      return is_own_change(c, config) && c.entity_type == create.entity_type && c.action == "create";
    });
  }
  return std::ranges::all_of(ids, [&](int64_t id) {
    return std::any_of(deleted, changes.end(), [&](const SyncChange& c) { return same_entity(c, "create", id); });
  });
}

namespace {

// The items that the merged twin brought to the row from the feed (another PC, which held it apart,
// put them in before this PC's delete reached the server) left the server with that delete: they go
// to the one kept, as the merge sent the row's items known then.
void give_late_twin_links_to_kept(db::Connection& conn, RecordKind kind, int64_t row, int64_t twin, int64_t kept) {
  const std::vector<int64_t> linked = db::linked_media_server_ids(conn, kind, row);
  for (int64_t media : db::twin_links(conn, kind, twin)) {
    const std::optional<int64_t> server_media = db::get_media_remote_id(conn, media);
    if (server_media && std::ranges::find(linked, *server_media) != linked.end()) {
      queue_link_add(conn, kind, kept, *server_media);
    }
  }
}

}  // namespace

void forget_own_deleted_twin(db::Connection& conn, const SyncChange& change) {
  const std::optional<RecordKind> kind = parse_record_kind(change.entity_type);
  if (change.action != "delete" || !kind || !is_named_kind(*kind)) return;
  const std::optional<int64_t> local = local_id_of(conn, *kind, change.entity_id);
  if (!local) return;
  const std::vector<int64_t> ids = server_ids_of(conn, *kind, *local);
  if (ids.size() > 1 && ids.front() != change.entity_id) {
    give_late_twin_links_to_kept(conn, *kind, *local, change.entity_id, ids.front());
    forget_pair(conn, *kind, change.entity_id);
  }
}

void await_create_reply(db::Connection& conn, int64_t outbox_id, RecordKind kind, int64_t local_id,
                        const std::string& name) {
  db::remember_sent_create(conn, outbox_id, kind, local_id, name);
}

bool create_sent_before(db::Connection& conn, int64_t outbox_id) { return db::is_sent_create(conn, outbox_id); }

void stop_awaiting_create(db::Connection& conn, int64_t outbox_id) { db::forget_sent_create(conn, outbox_id); }

void pair_created(db::Connection& conn, int64_t outbox_id, RecordKind kind, int64_t local_id, int64_t server_id) {
  pair(conn, kind, local_id, server_id);
  log::info(log::target::kSync, "Stored {} ID mapping: local {} -> remote {}", record_kind_text(kind), local_id,
            server_id);
  stop_awaiting_create(conn, outbox_id);
}

void forget_unanswered_creates(db::Connection& conn) { db::forget_sent_creates(conn); }

namespace {

// While the reply was awaited, the row may have joined another PC's one of its name (equal names
// meet in one), which was renamed since: the row follows that one, its first server id, and the
// server's one made for this row, a twin of it that still has the name it was made with, is given
// the row's name, as twins are held to the first one's name.
void give_twin_the_row_name(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id,
                            const std::string& made_as) {
  const std::string_view type = record_kind_text(kind);
  const auto current = db::named_row_name(conn, kind, local_id);
  if (!current || *current == made_as || first_server_id(conn, kind, local_id) == server_id) return;
  log::info(log::target::kSync, "Sync: {} {}, made for {} {} here, is given its name {}", type, server_id, type,
            local_id, utils::quoted_path(*current));
  const OutboxAction update = kind == RecordKind::tag ? OutboxAction::tag_update : OutboxAction::album_update;
  services::queue_outbox_change(conn, update, Json{{kPayloadOwnIds.remote, server_id}, {"fields", {{"name", *current}}}});
}

// The row that a lost create was sent for may have gone while the reply was awaited: a delete of
// another PC's tag or album that it had joined (equal names meet in one) deleted it. What the server
// made of the create is then deleted too, or no PC would show it. A row deleted here has its delete
// queued already, under its local id, which now finds this server id.
void delete_if_gone_meanwhile(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id) {
  const std::string_view type = record_kind_text(kind);
  const bool tag = kind == RecordKind::tag;
  if (db::named_row_name(conn, kind, local_id)) return;
  const OutboxAction delete_action = tag ? OutboxAction::tag_delete : OutboxAction::album_delete;
  const std::string delete_text(outbox_action_text(delete_action));
  if (db::has_pending_outbox_row(conn, delete_text, local_id, services::kOutboxMaxAttempts)) return;
  log::info(log::target::kSync, "Sync: {} {} was deleted here while its create was on its way: deleted there too", type,
            local_id);
  services::queue_outbox_change(conn, delete_action, Json{{kPayloadOwnIds.remote, server_id}});
}

// This PC's create of a tag or album (`server_id`) whose row was deleted here before this PC met
// another PC's one of its name, which came first in the feed, and `row`, the row this PC has made of
// that one since: the user deleted the one this PC showed, which every PC holds as one with that
// one, so it goes too, here and on the server (the other PCs kept the row for the first one when
// this PC's delete came through).
void delete_row_met_after_twin_deleted_here(db::Connection& conn, RecordKind kind, int64_t row, int64_t server_id) {
  const bool tag = kind == RecordKind::tag;
  for (int64_t id : server_ids_of(conn, kind, row)) {
    if (id == server_id) continue;  // its delete is queued already
    log::info(log::target::kSync, "Sync: {} {} was deleted here before {} {} of its name came: that one goes too",
              record_kind_text(kind), server_id, record_kind_text(kind), id);
    services::queue_outbox_change(conn, tag ? OutboxAction::tag_delete : OutboxAction::album_delete,
                                    Json{{kPayloadOwnIds.remote, id}});
  }
  tag ? db::delete_tag(conn, row) : db::delete_album(conn, row);
}

// The same, for the row of its name here.
void delete_twin_of_row_deleted_here(db::Connection& conn, RecordKind kind, int64_t server_id,
                                     const std::string& name) {
  const auto row = kind == RecordKind::tag ? db::find_tag_by_name(conn, name) : db::find_album_by_name(conn, name);
  if (!row) return;
  const auto first = first_server_id(conn, kind, *row);
  if (!first || *first > server_id) return;
  delete_row_met_after_twin_deleted_here(conn, kind, *row, server_id);
}

}  // namespace

OwnCreate lost_own_create(db::Connection& conn, const SyncChange& change, const WrittenKeys& queued) {
  const std::optional<RecordKind> kind = parse_record_kind(change.entity_type);
  if (change.action != "create" || !kind || !is_named_kind(*kind)) return OwnCreate::passed_over;
  const std::string& type = change.entity_type;
  const bool tag = kind == RecordKind::tag;
  const std::optional<int64_t> paired = local_id_of(conn, *kind, change.entity_id);
  const Json fields = change.changed_fields.value_or(Json());
  const Json name = fields.is_object() ? fields.value("name", Json()) : Json();
  const std::optional<db::SentCreateRow> taken =
      name.is_string() ? db::take_sent_create(conn, *kind, name.get<std::string>()) : std::nullopt;
  if (!taken) {
    if (paired && name.is_string() && !db::named_row_name(conn, *kind, *paired)) {
      delete_twin_of_row_deleted_here(conn, *kind, change.entity_id, name.get<std::string>());
    }
    return paired ? OwnCreate::passed_over : OwnCreate::to_apply;
  }
  // The create is made: its outbox row goes, also when the row it was sent for has since been
  // merged into another (the create then belongs to that one) and would no longer find its pair.
  db::delete_outbox_row(conn, taken->outbox_id);
  const int64_t local = taken->local_id;
  if (!paired) {
    const std::optional<int64_t> own = server_id_of(conn, *kind, local);
    pair_also(conn, *kind, local, change.entity_id);
    log::info(log::target::kSync, "Sync: {} {} paired with {} {}, whose create's reply was lost", type,
              change.entity_id, type, local);
    // The row met another PC's one of its name while the reply was awaited: this one is its twin,
    // and nothing was sent to it.
    merge_twin_on_server(conn, *kind, local);
    if (own && *own < change.entity_id) {
      log::info(log::target::kSync, "Sync: {} {} is a twin of {} {}: it is deleted", type, change.entity_id, type, *own);
      services::queue_outbox_change(conn, tag ? OutboxAction::tag_delete : OutboxAction::album_delete,
                                      Json{{kPayloadOwnIds.remote, change.entity_id}});
    }
  } else if (*paired != local) {
    // A pull made a row of its own of the server's one, under its name on the server, while the
    // row the create was sent for had another name here (or was deleted). The two become one: the
    // pull's row gives way to the other, and when either was deleted here since, so was the
    // server's one (its delete is queued, or is queued below), and the other goes too. The pull's
    // row may stand for another PC's one of the name as well, which this PC met only after the
    // user deleted the row the create was sent for: that one goes with it.
    const bool pulled_kept = db::named_row_name(conn, *kind, *paired).has_value();
    const bool local_kept = db::named_row_name(conn, *kind, local).has_value();
    if (pulled_kept && local_kept) {
      drop_links_changed_here(conn, *kind, *paired, local, queued);
      db::merge_synced_into(conn, *kind, *paired, local);
    } else if (pulled_kept) {
      delete_row_met_after_twin_deleted_here(conn, *kind, *paired, change.entity_id);
    } else if (local_kept) {
      tag ? db::delete_tag(conn, local) : db::delete_album(conn, local);
    }
    pair_also(conn, *kind, local, change.entity_id);
    log::info(log::target::kSync, "Sync: {} {} is the one made for {} {} here (its create's reply was lost): "
              "the row a pull made of it gives way to that one{}", type, change.entity_id, type, local,
              pulled_kept && local_kept ? "" : " (deleted here since: both go)");
    // The pull's row deleted here: its delete went to the server's one.
    if (!pulled_kept) return OwnCreate::paired;
  }
  if (paired && first_server_id(conn, *kind, local) != change.entity_id) {
    // A pull paired the row (or the row it made, which gave way to this one) by name with the
    // server's ones of its name, another PC's first: the one this create made is this PC's twin of
    // that one, merged into it as this PC's own.
    merge_twin_on_server(conn, *kind, local, change.entity_id);
    return OwnCreate::paired;
  }
  delete_if_gone_meanwhile(conn, *kind, local, change.entity_id);
  give_twin_the_row_name(conn, *kind, local, change.entity_id, name.get<std::string>());
  return OwnCreate::paired;
}


}  // namespace velvio::sync
