// The keys of queued changes; see queued_changes.h.
#include "sync/queued_changes.h"

#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_targets.h"
#include "core/outbox_action.h"
#include "core/outbox_payload.h"
#include "db/outbox.h"
#include "db/sync_bookkeeping.h"
#include "services/sync_outbox.h"
#include "sync/identity.h"
#include "sync/records.h"

namespace velvio::sync {
namespace {

// The items a queued payload names, as the id map stands now. A lookup that fails counts as unpaired.
class PayloadItems {
 public:
  explicit PayloadItems(db::Connection& conn) : conn_(conn) {}

  // A media item's server id: named so, or found by its local id once its upload paired it.
  std::optional<int64_t> paired_media(const Json& p, const char* remote_key, const char* local_key) const {
    if (auto remote = id_member(p, remote_key)) return remote;
    const auto local = id_member(p, local_key);
    if (!local) return std::nullopt;
    try {
      return server_id_of(conn_, RecordKind::media, *local);
    } catch (const db::DbError&) {
      return std::nullopt;
    }
  }

  // A tag or album (as itself: kPayloadOwnIds; as a link's end: kPayloadTagIds or kPayloadAlbumIds):
  // by server id, or by its local id while its create waits.
  std::optional<ItemRef> named(const Json& p, RecordKind kind, const PayloadIds& ids) const {
    if (auto remote = id_member(p, ids.remote)) return server_ref(kind, *remote);
    const auto local = id_member(p, ids.local);
    if (!local) return std::nullopt;
    try {
      // Its first server id: a poll may have merged one into it before its own create went.
      if (const auto remote = first_server_id(conn_, kind, *local)) return server_ref(kind, *remote);
    } catch (const db::DbError&) {
      let_go("keyed by its local id, as while it is unpaired");
    }
    return local_ref(kind, *local);
  }

  // The media item a change of its own names: by server id, or by its local id while unpaired.
  std::optional<ItemRef> media_item(const Json& p) const {
    if (auto id = paired_media(p, kPayloadOwnIds.remote, kPayloadOwnIds.local)) return server_ref(RecordKind::media, *id);
    if (auto local = id_member(p, kPayloadOwnIds.local)) return local_ref(RecordKind::media, *local);
    return std::nullopt;
  }

 private:
  db::Connection& conn_;
};

// A link of a tag or album (`kind`) with a media item: by server ids, or with the one end that is
// not on the server yet by its local id.
void add_link_key(WrittenKeys& keys, const PayloadItems& items, const Json& p, RecordKind kind) {
  const auto named = items.named(p, kind, kind == RecordKind::tag ? kPayloadTagIds : kPayloadAlbumIds);
  if (!named) return;
  if (const auto media = items.paired_media(p, kPayloadMediaIds.remote, kPayloadMediaIds.local)) {
    keys.insert(link_key(*named, server_ref(RecordKind::media, *media)));
  } else if (const auto local = id_member(p, kPayloadMediaIds.local); local && !named->local) {
    keys.insert(link_key(*named, local_ref(RecordKind::media, *local)));
  }
}

void add_row_keys(WrittenKeys& keys, const PayloadItems& items, OutboxAction action, const Json& p) {
  auto media_field = [&](std::string_view field) {
    if (auto item = items.media_item(p)) keys.insert(field_key(*item, field));
  };
  const bool tag = action == OutboxAction::tag_update || action == OutboxAction::tag_delete;
  const RecordKind named_kind = tag ? RecordKind::tag : RecordKind::album;
  switch (action) {
    case OutboxAction::media_tag_add:
    case OutboxAction::media_tag_remove:
      add_link_key(keys, items, p, RecordKind::tag);
      break;
    case OutboxAction::album_media_add:
    case OutboxAction::album_media_remove:
      add_link_key(keys, items, p, RecordKind::album);
      break;
    case OutboxAction::media_favorite:
      media_field("is_favorite");
      break;
    case OutboxAction::media_edits:
      media_field("edits_json");
      break;
    case OutboxAction::media_delete:
      media_field("is_deleted");
      break;
    case OutboxAction::media_update:
      if (auto item = items.media_item(p)) add_field_keys(keys, *item, p.value("fields", Json()));
      break;
    case OutboxAction::tag_update:
    case OutboxAction::album_update:
      if (auto item = items.named(p, named_kind, kPayloadOwnIds)) add_named_field_keys(keys, *item, p.value("fields", Json()));
      break;
    case OutboxAction::tag_delete:
    case OutboxAction::album_delete:
      if (auto item = items.named(p, named_kind, kPayloadOwnIds)) keys.insert(field_key(*item, kWholeItem));
      break;
    case OutboxAction::tag_create:
    case OutboxAction::album_create:
      break;  // a create writes no field of anything the server holds
  }
}

}  // namespace

WrittenKeys queued_change_keys(db::Connection& conn) {
  WrittenKeys keys;
  add_queued_change_keys(conn, keys, 0);
  return keys;
}

int64_t add_queued_change_keys(db::Connection& conn, WrittenKeys& keys, int64_t after_id) {
  std::vector<db::OutboxRow> rows;
  try {
    rows = db::get_outbox_batch(conn, services::kOutboxMaxAttempts, -1, after_id);
  } catch (const db::DbError& e) {
    log::warn(log::target::kSync, "Sync: queued changes could not be read: {}", e.what());
    return after_id;
  }
  const PayloadItems items(conn);
  for (const db::OutboxRow& row : rows) {
    const Json p = Json::parse(row.payload_json, nullptr, false);
    const std::optional<OutboxAction> action = parse_outbox_action(row.action_type);
    if (p.is_object() && action) add_row_keys(keys, items, *action, p);
  }
  return rows.empty() ? after_id : rows.back().id;
}

void name_row_after_first_unless_renamed_here(db::Connection& conn, RecordKind kind, int64_t local_id,
                                              int64_t server_id, const std::string& name) {
  try {
    const auto current = db::named_row_name(conn, kind, local_id);
    if (current && *current != name) {
      const WrittenKeys queued = queued_change_keys(conn);
      const std::optional<int64_t> first = first_server_id(conn, kind, local_id);
      if (queued.contains(field_key(local_ref(kind, local_id), "name")) ||
          (first && queued.contains(field_key(server_ref(kind, *first), "name")))) {
        log::info(log::target::kSync, "Sync: {} {} keeps its name: a rename of it is queued here",
                  record_kind_text(kind), local_id);
        return;
      }
    }
  } catch (const db::DbError&) {
    let_go("the row is named after its first server id, as before");
  }
  name_row_after_first(conn, kind, local_id, server_id, name);
}

void take_created_name(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id,
                       const std::optional<std::string>& name) {
  if (!name) return;
  try {
    name_row_after_first_unless_renamed_here(conn, kind, local_id, server_id, *name);
  } catch (const db::DbError&) {
    let_go("the row keeps the spelling given here");
  }
}

}  // namespace velvio::sync
