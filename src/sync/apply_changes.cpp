// Applying remote changes; see apply_changes.h.
#include "sync/apply_changes.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/log_targets.h"
#include "core/outbox_payload.h"
#include "db/albums.h"
#include "db/edits.h"
#include "db/favorites.h"
#include "db/media_dates.h"
#include "db/settings.h"
#include "db/sources.h"
#include "db/sync_bookkeeping.h"
#include "db/sync_pull.h"
#include "db/tags.h"
#include "db/trash.h"
#include "services/sync_outbox.h"
#include "sync/identity.h"
#include "sync/queued_changes.h"
#include "sync/remote_input.h"
#include "utils/path_text.h"

namespace velvio::sync {
namespace {

// Readings of the values of changed_fields; a missing key reads as absent.
const Json* field(const std::optional<Json>& fields, const char* key) {
  if (!fields || !fields->is_object()) return nullptr;
  auto it = fields->find(key);
  return it == fields->end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const std::optional<Json>& fields, const char* key) {
  const Json* v = field(fields, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> integer_of(const std::optional<Json>& fields, const char* key) {
  const Json* v = field(fields, key);
  if (!v || !is_json_i64(*v)) return std::nullopt;
  return v->get<int64_t>();
}

std::optional<int32_t> int32_of(const std::optional<Json>& fields, const char* key) {
  auto v = integer_of(fields, key);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<double> number_of(const std::optional<Json>& fields, const char* key) {
  const Json* v = field(fields, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// One reading of a flag for creates and updates alike: JSON true, or an integer other than 0.
bool flag_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return is_json_i64(v) && v.get<int64_t>() != 0;
}

bool flag_of(const std::optional<Json>& fields, const char* key) {
  const Json* v = field(fields, key);
  return v && flag_of(*v);
}

// The local row of a server id: none when this PC has not paired it, or when the paired row is
// gone here (deleted on this PC); the change is then applied as nothing.
std::optional<int64_t> look_up(db::Connection& conn, const SyncChange& c, RecordKind kind, int64_t server_id) {
  auto id = local_id_of(conn, kind, server_id);
  if (id && !db::synced_row_exists(conn, kind, *id)) {
    log::info(log::target::kSync, "Sync: change {} passed over: {} {} is gone here", c.id, record_kind_text(kind),
              server_id);
    return std::nullopt;
  }
  return id;
}

std::optional<int64_t> find_by_name(db::Connection& conn, bool tag, const std::string& name) {
  return tag ? db::find_tag_by_name(conn, name) : db::find_album_by_name(conn, name);
}

// One change of a tag or album, with what it names read once.
struct NamedChange {
  const SyncChange& c;
  bool tag;
  RecordKind kind;
  std::string type;  // the kind's text, for the log
};

// The colour or description a tag's or album's update gives, if it gives one: a tag's update sends
// the colour it does not change as null; an album's update sends the description it leaves the
// album with, none included.
std::optional<std::optional<std::string>> given_extra(const NamedChange& n) {
  const auto& f = n.c.changed_fields;
  if (n.tag) {
    if (auto colour = text_of(f, "color")) return colour;
    return std::nullopt;
  }
  if (!field(f, "description")) return std::nullopt;
  return text_of(f, "description");
}

void set_extra(db::Connection& conn, const NamedChange& n, int64_t id, const std::optional<std::string>& extra) {
  n.tag ? db::recolor_tag(conn, id, extra) : db::set_album_description(conn, id, extra);
}

// A create pairs the local one of that name, or a new one.
void apply_named_create(db::Connection& conn, const NamedChange& n) {
  const SyncChange& c = n.c;
  auto name = text_of(c.changed_fields, "name");
  if (!name || name->empty()) return;
  if (local_id_of(conn, n.kind, c.entity_id)) return;  // paired already
  if (deleted_when_pulled(conn, n.kind, c.entity_id)) {
    log::info(log::target::kSync, "Sync: change {} passed over: {} {} was deleted when this PC pulled", c.id, n.type,
              c.entity_id);
    return;
  }
  auto id = find_by_name(conn, n.tag, *name);
  const auto extra = text_of(c.changed_fields, n.tag ? "color" : "description");
  if (!id) {
    id = n.tag ? db::insert_tag_if_new(conn, *name, extra) : db::insert_album_if_new(conn, *name, extra);
  } else if (extra && !db::named_row_extra(conn, n.kind, *id)) {
    // A row of that name without a colour or description shows the one the create brings, as a PC
    // that makes its row from the create does; one it has stays, and a merge sends it to the one kept.
    set_extra(conn, n, *id, extra);
  }
  if (!id) return;
  pair_also(conn, n.kind, *id, c.entity_id);
  name_row_after_first_unless_renamed_here(conn, n.kind, *id, c.entity_id, *name);
  merge_twin_on_server(conn, n.kind, *id);
}

void apply_named_delete(db::Connection& conn, const NamedChange& n, int64_t id) {
  const SyncChange& c = n.c;
  const auto ids = server_ids_of(conn, n.kind, id);
  if (ids.size() > 1 && ids.front() != c.entity_id) {
    // A twin merged into the first one on the server (or deleted on a PC that knew only that
    // one): the row stays, for the first one.
    log::info(log::target::kSync, "Sync: {} {}, a twin of {} {}, deleted: the row stays", n.type, c.entity_id, n.type,
              ids.front());
    forget_pair(conn, n.kind, c.entity_id);
    return;
  }
  reach_twins(conn, n.kind, id, c.entity_id, n.tag ? OutboxAction::tag_delete : OutboxAction::album_delete,
              std::nullopt);
  n.tag ? db::delete_tag(conn, id) : db::delete_album(conn, id);
}

// A rename of a twin other than the first: every PC names the row after its first server id, so
// the server's twins are held to that name (renames that cross would otherwise pass each other on
// without end). The PC that renamed this twin alone did not know of the first. A name that
// another row here has is no such rename: the PC that sent it holds this twin with that row (it
// met them in another order) and gives the twin that row's name back, or renamed it as part of
// that row. The twin joins that row here too, so both PCs hold it alike, unless that row is this
// PC's own, not on the server yet (a row of no server id is no row of the other PC's); answering
// in kind would go back and forth for ever. The row the change ends on.
int64_t rename_later_twin(db::Connection& conn, const NamedChange& n, int64_t id, const std::string& name,
                          const std::optional<std::string>& current) {
  const SyncChange& c = n.c;
  const auto holder = find_by_name(conn, n.tag, name);
  if (holder && *holder != id && first_server_id(conn, n.kind, *holder)) {
    log::info(log::target::kSync, "Sync: {} {} renamed to {}, which {} {} has here: it joins that one", n.type,
              c.entity_id, utils::quoted_path(server_text(name)), n.type, *holder);
    const bool own = server_id_of(conn, n.kind, id) == c.entity_id;
    move_twin_links(conn, n.kind, c.entity_id, id, *holder);
    move_pair(conn, n.kind, c.entity_id, *holder);
    name_row_after_first(conn, n.kind, *holder, c.entity_id, name);
    merge_twin_on_server(conn, n.kind, *holder, own ? std::optional(c.entity_id) : std::nullopt);
    return *holder;
  }
  if (current && *current != name && (!holder || *holder == id)) {
    log::info(log::target::kSync, "Sync: {} {} renamed to {}, a twin of {} {}: given that name back", n.type,
              c.entity_id, utils::quoted_path(server_text(name)), n.type, utils::quoted_path(*current));
    queue_named_change(conn, n.tag ? OutboxAction::tag_update : OutboxAction::album_update, c.entity_id,
                       Json{{"name", *current}});
  }
  return id;
}

// A rename of the row's first server id; into a name that another local one has, it merges the
// two. The row the change ends on. `holder_keeps_extra`: the other one's colour or description was
// given here later than this change, and stays.
int64_t rename_first_twin(db::Connection& conn, const NamedChange& n, int64_t id, const std::string& name,
                          const std::optional<std::string>& current, bool holder_keeps_extra) {
  const SyncChange& c = n.c;
  const OutboxAction update = n.tag ? OutboxAction::tag_update : OutboxAction::album_update;
  if (current != name) reach_twins(conn, n.kind, id, c.entity_id, update, Json{{"name", name}});
  auto holder = find_by_name(conn, n.tag, name);
  if (!holder || *holder == id) {
    n.tag ? db::rename_tag(conn, id, name) : db::rename_album(conn, id, name);
    return id;
  }
  log::info(log::target::kSync, "Sync: {} {} renamed to {}, which {} {} has here: merged into it", n.type,
            c.entity_id, utils::quoted_path(server_text(name)), n.type, *holder);
  const std::optional<int64_t> own = server_id_of(conn, n.kind, id);
  // The merged row's colour or description is the one this change gives, the latest, or else the
  // one the row taken in brings along (the PCs that held the two as one row took it from the feed).
  // It is set before the merge, which sends the row's to the one kept on the server: the holder's
  // own older value would otherwise go over it there.
  std::optional<std::optional<std::string>> extra = given_extra(n);
  if (!extra) {
    if (auto carried = db::named_row_extra(conn, n.kind, id)) extra = std::move(carried);
  }
  if (extra && !holder_keeps_extra) set_extra(conn, n, *holder, *extra);
  drop_links_changed_here(conn, n.kind, id, *holder, queued_change_keys(conn));
  db::merge_synced_into(conn, n.kind, id, *holder);
  name_row_after_first(conn, n.kind, *holder, c.entity_id, name);
  merge_twin_on_server(conn, n.kind, *holder, own);
  return *holder;
}

// Whether the rename to `name` may join row `id` to another row here whose colour or description
// this PC gave after the change (queued, or its own change later in the feed): the merged row keeps
// that later value, which the merge sends to the server's kept one, rather than the older one of
// the change or of the row taken in.
bool joined_row_keeps_extra(db::Connection& conn, const NamedChange& n, int64_t id, const std::string& name,
                            const WrittenHereLater& written_later) {
  if (!written_later) return false;
  const auto holder = find_by_name(conn, n.tag, name);
  return holder && *holder != id && written_later(n.kind, *holder, n.tag ? "color" : "description");
}

// A colour or description the feed gives a twin that this PC merged into the row's first one, its
// delete still queued here, is the row's on every PC that holds the two as one, but the server's
// twin takes it with it: the merging PC sends it on to the one kept, after what the merge sent.
void give_merged_twins_extra_to_kept(db::Connection& conn, const NamedChange& n, int64_t row,
                                     const std::optional<std::string>& extra) {
  const std::optional<int64_t> kept = first_server_id(conn, n.kind, row);
  if (!kept || *kept == n.c.entity_id) return;
  if (!queued_change_keys(conn).contains(field_key(server_ref(n.kind, n.c.entity_id), kWholeItem))) return;
  queue_named_change(conn, n.tag ? OutboxAction::tag_update : OutboxAction::album_update, *kept,
                     Json{{n.tag ? "color" : "description", extra ? Json(*extra) : Json(nullptr)}});
}

// Tags and albums: a create pairs the local one of that name, or a new one; a rename into a name
// that another local one has merges the two. Every PC resolves an equal name this way, so both
// server ids end on one local row everywhere.
void apply_named(db::Connection& conn, const SyncChange& c, RecordKind kind, const WrittenHereLater& written_later) {
  const bool tag = kind == RecordKind::tag;
  const NamedChange n{c, tag, kind, std::string(record_kind_text(kind))};
  if (c.action == "create") return apply_named_create(conn, n);
  auto id = look_up(conn, c, n.kind, c.entity_id);
  if (!id) return;
  if (c.action == "delete") return apply_named_delete(conn, n, *id);
  const auto& f = c.changed_fields;
  bool keeps_extra = false;
  if (auto name = text_of(f, "name")) {
    const int64_t renamed = *id;
    const auto current = db::named_row_name(conn, n.kind, renamed);
    const bool holder_keeps_extra = joined_row_keeps_extra(conn, n, renamed, *name, written_later);
    id = first_server_id(conn, n.kind, renamed) != c.entity_id
             ? rename_later_twin(conn, n, renamed, *name, current)
             : rename_first_twin(conn, n, renamed, *name, current, holder_keeps_extra);
    keeps_extra = holder_keeps_extra && *id != renamed;
  }
  if (const auto extra = given_extra(n); extra && !keeps_extra) {
    set_extra(conn, n, *id, *extra);
    give_merged_twins_extra_to_kept(conn, n, *id, *extra);
  }
}

// The paired row's flags, edits and date, and a thumbnail made again elsewhere.
void update_paired_media(db::Connection& conn, int64_t id, const SyncChange& c, RegenerationList& regeneration) {
  const auto& f = c.changed_fields;
  if (const Json* v = field(f, "is_favorite")) db::set_media_favorite(conn, id, flag_of(*v));
  if (const Json* v = field(f, "is_deleted")) {
    if (flag_of(*v)) {
      db::soft_delete_media(conn, {id});
    } else {
      db::restore_synced_media(conn, id);
    }
  }
  if (const Json* v = field(f, "edits_json")) {
    if (v->is_null()) {
      db::set_edits_json(conn, id, std::nullopt);
    } else if (auto text = checked_edits_text(*v, "media " + std::to_string(c.entity_id))) {
      db::set_edits_json(conn, id, text);
    }
  }
  if (auto date = readable_date(text_of(f, "date_taken"))) db::set_date_taken(conn, id, *date);
  if (field(f, "thumbnail_regenerated")) {
    try {
      if (auto file = db::get_media_file(conn, id)) regeneration.push_back(*file);
    } catch (const db::DbError& e) {
      if (db::failure_may_pass(e.code())) throw;
      let_go("the item's thumbnail is not remade now; the change itself is applied");
    }
  }
}

}  // namespace

void adopt_server_media(db::Connection& conn, int64_t local_id, int64_t server_id, const Json& server_fields,
                        const WrittenKeys& queued) {
  SyncChange taken;
  taken.entity_type = record_kind_text(RecordKind::media);
  taken.entity_id = server_id;
  taken.changed_fields = Json::object();
  // An item is never uploaded from the trash, so a trash of it before its pairing is queued
  // nowhere: the user moved it there here, and that goes to the server now. A trash or star the
  // server already had when sync was reset here is the server's: its value now stands.
  const bool trashed_here = db::media_is_deleted(conn, local_id).value_or(false) &&
                            !db::is_flag_from_server(conn, db::ServerFlag::trash, local_id);
  for (const char* name : {"is_favorite", "is_deleted", "date_taken", "edits_json"}) {
    if (!server_fields.is_object() || !server_fields.contains(name)) continue;
    if (queued.contains(field_key(server_ref(RecordKind::media, server_id), name)) ||
        queued.contains(field_key(local_ref(RecordKind::media, local_id), name))) {
      continue;  // this PC's own change of the field is still to reach the server, and wins there
    }
    if (std::string_view(name) == "is_deleted" && trashed_here && !flag_of(server_fields[name])) {
      services::queue_outbox_change(conn, OutboxAction::media_delete, Json{{kPayloadOwnIds.remote, server_id}});
      continue;
    }
    // A star given here before the pairing is kept and goes to the server, as a trash is.
    if (std::string_view(name) == "is_favorite" && !flag_of(server_fields[name]) &&
        db::media_is_favorite(conn, local_id).value_or(false) &&
        !db::is_flag_from_server(conn, db::ServerFlag::star, local_id)) {
      services::enqueue_outbox_change(conn, OutboxAction::media_favorite,
                                      Json{{"is_favorite", true}, {kPayloadOwnIds.remote, server_id}});
      continue;
    }
    (*taken.changed_fields)[name] = server_fields[name];
  }
  RegenerationList unused;
  update_paired_media(conn, local_id, taken, unused);
  // A change from the feed never clears a date, but the server's whole record without one means
  // the item has none: a date given here whose change a reset of sync forgot gives way to it.
  if (const Json* date = field(taken.changed_fields, "date_taken"); date && date->is_null()) {
    db::clear_date_taken(conn, local_id);
  }
}

void trash_record_of_removed_item(db::Connection& conn, int64_t server_id) {
  // Remembered as refused, so the count checks know it and it is trashed once, and as removed,
  // so that a restore of it elsewhere trashes it again.
  db::remember_removed_media(conn, server_id);
  if (db::remember_refused_media(conn, server_id)) {
    services::queue_outbox_change(conn, OutboxAction::media_delete, Json{{kPayloadOwnIds.remote, server_id}});
  }
}

void adopt_server_media(db::Connection& conn, int64_t local_id, const RemoteMedia& record, const WrittenKeys& queued) {
  const Json fields{{"is_favorite", record.is_favorite},
                    {"is_deleted", record.is_deleted},
                    {"date_taken", record.date_taken ? Json(*record.date_taken) : Json()},
                    {"edits_json", record.edits_json.value_or(Json())}};
  adopt_server_media(conn, local_id, record.id, fields, queued);
}

namespace {

void create_media(db::Connection& conn, const SyncChange& c, const std::string& shared_root) {
  const auto& f = c.changed_fields;
  auto relative = text_of(f, "relative_path");
  if (!relative || relative->empty()) {
    log::warn(log::target::kSync, "Sync: media create {} has no relative_path, skipping", c.entity_id);
    return;
  }
  auto path = join_under_shared_root(shared_root, *relative);
  if (!path) {
    log::warn(log::target::kSync, "Sync: media create {} has an unsafe relative path {}, skipping", c.entity_id,
              utils::quoted_path(server_text(*relative)));
    return;
  }
  if (db::is_removed_file(conn, *path)) {
    log::info(log::target::kSync, "Sync: media create {} is of a file deleted here before it was uploaded: trashed",
              c.entity_id);
    trash_record_of_removed_item(conn, c.entity_id);
    return;
  }
  const int64_t source_id = shared_root_source_id(conn, shared_root);
  db::SyncedMediaValues v;
  v.file_name = text_of(f, "file_name").value_or("");
  v.file_size = integer_of(f, "file_size").value_or(0);
  v.file_hash = text_of(f, "file_hash");
  v.media_type = text_of(f, "media_type").value_or("photo");
  v.width = int32_of(f, "width");
  v.height = int32_of(f, "height");
  v.date_taken = text_of(f, "date_taken");
  v.date_modified = text_of(f, "date_modified");
  v.date_imported = text_of(f, "date_imported");
  v.camera_make = text_of(f, "camera_make");
  v.camera_model = text_of(f, "camera_model");
  v.lens_model = text_of(f, "lens_model");
  v.focal_length = number_of(f, "focal_length");
  v.aperture = number_of(f, "aperture");
  v.shutter_speed = text_of(f, "shutter_speed");
  v.iso = int32_of(f, "iso");
  v.gps_latitude = number_of(f, "gps_latitude");
  v.gps_longitude = number_of(f, "gps_longitude");
  v.is_favorite = flag_of(f, "is_favorite");
  v.is_deleted = flag_of(f, "is_deleted");
  check_synced_dates(v);
  if (const Json* e = field(f, "edits_json"); e && !e->is_null()) v.edits_json = checked_edits_text(*e, v.file_name);
  const std::optional<int64_t> id = db::insert_synced_media(conn, source_id, *path, v);
  if (id) {
    pair(conn, RecordKind::media, *id, c.entity_id);
    log::info(log::target::kSync, "Sync: created new media {} (local_id={}) from remote", server_text(v.file_name), *id);
    return;
  }
  // The file is catalogued here already (the cloud client brought it, and a scan found it before
  // this PC uploaded it): pair the row and take what the other PCs made of the record.
  if (auto existing = db::find_media_by_path(conn, *path)) {
    pair(conn, RecordKind::media, *existing, c.entity_id);
    adopt_server_media(conn, *existing, c.entity_id, f.value_or(Json::object()), queued_change_keys(conn));
  }
}

// A restore, from the server's trash, of an item whose file this PC deleted from disk: the PC
// that restored it had not seen the deletion. The file is gone from every PC's shared root, so
// the item goes back to the trash there.
bool restores_removed_media(db::Connection& conn, const SyncChange& c) {
  const Json* deleted = field(c.changed_fields, "is_deleted");
  if (c.action != "update" || !deleted || flag_of(*deleted) || !db::is_removed_media(conn, c.entity_id)) return false;
  log::info(log::target::kSync, "Sync: media {} restored elsewhere, its file was deleted here: trashed again",
            c.entity_id);
  services::queue_outbox_change(conn, OutboxAction::media_delete, Json{{kPayloadOwnIds.remote, c.entity_id}});
  return true;
}

void apply_media(db::Connection& conn, const SyncChange& c, const SyncConfig& config, RegenerationList& regeneration) {
  auto id = look_up(conn, c, RecordKind::media, c.entity_id);
  if (!id && restores_removed_media(conn, c)) return;
  if (c.action == "delete") {
    if (id) db::soft_delete_media(conn, {*id});
    return;
  }
  if (!c.changed_fields || c.changed_fields->is_null()) return;
  if (id) {
    update_paired_media(conn, *id, c, regeneration);
  } else if (c.action == "create" && config.shared_root && !local_id_of(conn, RecordKind::media, c.entity_id)) {
    create_media(conn, c, *config.shared_root);
  }
}

// media_tag: the media's server id and "tag_id"; album_media: the album's server id and "media_id".
void apply_link(db::Connection& conn, const SyncChange& c) {
  const bool tag_link = c.entity_type == "media_tag";
  const RecordKind named = tag_link ? RecordKind::tag : RecordKind::album;
  const int64_t other = integer_of(c.changed_fields, tag_link ? "tag_id" : "media_id").value_or(0);
  auto owner = look_up(conn, c, tag_link ? RecordKind::media : RecordKind::album, c.entity_id);
  if (!owner) return;
  auto member = look_up(conn, c, tag_link ? RecordKind::tag : RecordKind::media, other);
  if (!member) return;
  const int64_t ids[] = {*member};
  const int64_t row = tag_link ? *member : *owner;
  const int64_t item = tag_link ? *owner : *member;
  const int64_t via = tag_link ? other : c.entity_id;
  if (c.action == "create") {
    const int64_t added =
        tag_link ? db::link_media_tag(conn, *owner, *member) : db::link_album_media(conn, *owner, *member, 0);
    note_twin_link(conn, named, row, via, item, added != 0);
    if (added != 0) withdraw_link_removal_from_twins(conn, named, row, via, tag_link ? c.entity_id : other);
    return;
  }
  note_twin_link(conn, named, row, via, item, false);
  const int64_t removed =
      tag_link ? db::remove_media_tag(conn, *owner, *member) : db::delete_album_media(conn, *owner, ids);
  if (removed != 0) remove_link_from_twins(conn, named, row, via, tag_link ? c.entity_id : other);
}

}  // namespace

void apply_remote_change(db::Connection& conn, const SyncChange& change, const SyncConfig& config,
                         RegenerationList& regeneration, const LastLook& last_look,
                         const WrittenHereLater& written_later) {
  const std::string& type = change.entity_type;
  const std::string& action = change.action;
  const bool known_action = action == "create" || action == "update" || action == "delete";
  const std::optional<RecordKind> kind = parse_record_kind(type);
  const bool link = type == "media_tag" || type == "album_media";
  if (!known_action || (link && action == "update") || (!kind && !link)) {
    log::warn(log::target::kSync, "Sync: unknown change type: {}/{}", server_text(type), server_text(action));
    return;
  }
  const std::optional<SyncChange> part = last_look ? last_look(change) : std::optional(change);
  const bool has_fields = part && part->changed_fields && !part->changed_fields->is_null();
  if (!part) {
    // nothing of it is left to apply
  } else if (kind && is_named_kind(*kind)) {
    if (has_fields || action == "delete") apply_named(conn, *part, *kind, written_later);
  } else if (kind) {
    apply_media(conn, *part, config, regeneration);
  } else if (has_fields) {
    apply_link(conn, *part);
  }
}

}  // namespace velvio::sync
