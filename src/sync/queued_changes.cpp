// The keys of queued changes; see queued_changes.h.
#include "sync/queued_changes.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "core/outbox_action.h"
#include "core/outbox_payload.h"
#include "db/settings.h"
#include "sync/outbox.h"
#include "sync/records.h"

namespace velvio::sync {

std::string written_key(std::string_view type, int64_t id, std::string_view what) {
  return fmt::format("{}:{}:{}", type, id, what);
}

std::optional<int64_t> id_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !is_json_i64(*it)) return std::nullopt;
  return it->get<int64_t>();
}

void add_field_keys(WrittenKeys& keys, std::string_view type, int64_t id, const Json& fields) {
  if (!fields.is_object()) return;
  for (const auto& [field, value] : fields.items()) keys.insert(written_key(type, id, field));
}

WrittenKeys queued_change_keys(db::Connection& conn) {
  WrittenKeys keys;
  add_queued_change_keys(conn, keys, 0);
  return keys;
}

int64_t add_queued_change_keys(db::Connection& conn, WrittenKeys& keys, int64_t after_id) {
  std::vector<db::OutboxRow> rows;
  try {
    rows = db::get_outbox_batch(conn, kOutboxMaxAttempts, -1, after_id);
  } catch (const db::DbError& e) {
    log::warn(log::target::kSync, "Sync: queued changes could not be read: {}", e.what());
    return after_id;
  }
  // An item queued under its local id before its upload has a server id once it is paired.
  auto server_id = [&](int64_t local) -> std::optional<int64_t> {
    try {
      return db::get_remote_id(conn, "media", local);
    } catch (const db::DbError&) {
      return std::nullopt;
    }
  };
  auto paired = [&](const Json& p, const char* remote_key, const char* local_key) -> std::optional<int64_t> {
    if (auto remote = id_member(p, remote_key)) return remote;
    const auto local = id_member(p, local_key);
    return local ? server_id(*local) : std::nullopt;
  };
  // A tag or album a change names (as itself: kPayloadOwnIds; as a link's end: kPayloadTagIds or
  // kPayloadAlbumIds): by server id, or "tag_local" and "album_local" while its create waits.
  auto named = [&](const Json& p, const std::string& type,
                   const PayloadIds& ids) -> std::optional<std::pair<std::string, int64_t>> {
    if (auto remote = id_member(p, ids.remote)) return std::pair{type, *remote};
    const auto local = id_member(p, ids.local);
    if (!local) return std::nullopt;
    try {
      // Its first server id: a poll may have merged one into it before its own create went.
      if (const auto remote = db::get_remote_ids(conn, type, *local); !remote.empty()) {
        return std::pair{type, remote.front()};
      }
    } catch (const db::DbError&) {
      let_go("keyed by its local id, as while it is unpaired");
    }
    return std::pair{type + "_local", *local};
  };
  // The media item a change of its own names: by server id, or "media_local" while unpaired.
  auto media_item = [&](const Json& p) -> std::optional<std::pair<const char*, int64_t>> {
    if (auto id = paired(p, kPayloadOwnIds.remote, kPayloadOwnIds.local)) return std::pair{"media", *id};
    if (auto local = id_member(p, kPayloadOwnIds.local)) return std::pair{"media_local", *local};
    return std::nullopt;
  };
  for (const db::OutboxRow& row : rows) {
    Json p = Json::parse(row.payload_json, nullptr, false);
    const std::optional<OutboxAction> action = parse_outbox_action(row.action_type);
    if (!p.is_object() || !action) continue;
    switch (*action) {
      case OutboxAction::media_tag_add:
      case OutboxAction::media_tag_remove: {
        const auto media = paired(p, kPayloadMediaIds.remote, kPayloadMediaIds.local);
        const auto tag = named(p, "tag", kPayloadTagIds);
        if (media && tag && tag->first == "tag") {
          keys.insert(written_key("media_tag", *media, std::to_string(tag->second)));
        } else if (media && tag) {
          keys.insert(written_key("tag_local_link", tag->second, std::to_string(*media)));
        } else if (const auto local = id_member(p, kPayloadMediaIds.local); local && tag && tag->first == "tag") {
          keys.insert(written_key("media_tag_local", *local, std::to_string(tag->second)));
        }
        break;
      }
      case OutboxAction::album_media_add:
      case OutboxAction::album_media_remove: {
        const auto album = named(p, "album", kPayloadAlbumIds);
        const auto media = paired(p, kPayloadMediaIds.remote, kPayloadMediaIds.local);
        if (album && media && album->first == "album") {
          keys.insert(written_key("album_media", album->second, std::to_string(*media)));
        } else if (album && media) {
          keys.insert(written_key("album_local_link", album->second, std::to_string(*media)));
        } else if (const auto local = id_member(p, kPayloadMediaIds.local); local && album && album->first == "album") {
          keys.insert(written_key("album_media_local", *local, std::to_string(album->second)));
        }
        break;
      }
      case OutboxAction::media_favorite:
        if (auto item = media_item(p)) keys.insert(written_key(item->first, item->second, "is_favorite"));
        break;
      case OutboxAction::media_edits:
        if (auto item = media_item(p)) keys.insert(written_key(item->first, item->second, "edits_json"));
        break;
      case OutboxAction::media_delete:
        if (auto item = media_item(p)) keys.insert(written_key(item->first, item->second, "is_deleted"));
        break;
      case OutboxAction::media_update:
        if (auto item = media_item(p)) add_field_keys(keys, item->first, item->second, p.value("fields", Json()));
        break;
      case OutboxAction::tag_update:
      case OutboxAction::album_update:
        if (auto item = named(p, action == OutboxAction::tag_update ? "tag" : "album", kPayloadOwnIds)) {
          add_field_keys(keys, item->first, item->second, p.value("fields", Json()));
        }
        break;
      case OutboxAction::tag_delete:
      case OutboxAction::album_delete:
        if (auto item = named(p, action == OutboxAction::tag_delete ? "tag" : "album", kPayloadOwnIds)) {
          keys.insert(written_key(item->first, item->second, "*"));
        }
        break;
      case OutboxAction::tag_create:
      case OutboxAction::album_create:
        break;  // a create writes no field of anything the server holds
    }
  }
  return rows.empty() ? after_id : rows.back().id;
}

bool key_local_item_by_server_id(WrittenKeys& keys, std::string_view type, int64_t local_id, int64_t server_id) {
  bool moved = false;
  // The keys of one local item are neighbours in the set: they share the prefix "type:id:".
  auto rekey = [&](std::string_view local_type, auto server_key) {
    const std::string prefix = written_key(local_type, local_id, "");
    for (auto it = keys.lower_bound(prefix); it != keys.end() && it->starts_with(prefix);) {
      keys.insert(server_key(std::string_view(*it).substr(prefix.size())));
      it = keys.erase(it);
      moved = true;
    }
  };
  const std::string local_type = std::string(type) + "_local";
  rekey(local_type, [&](std::string_view field) { return written_key(type, server_id, field); });
  if (type == "media") {
    rekey("media_tag_local", [&](std::string_view tag) { return written_key("media_tag", server_id, tag); });
    rekey("album_media_local", [&](std::string_view album) {
      return written_key("album_media", std::stoll(std::string(album)), std::to_string(server_id));
    });
  } else if (type == "tag") {
    rekey("tag_local_link", [&](std::string_view media) {
      return written_key("media_tag", std::stoll(std::string(media)), std::to_string(server_id));
    });
  } else if (type == "album") {
    rekey("album_local_link", [&](std::string_view media) { return written_key("album_media", server_id, media); });
  }
  return moved;
}

}  // namespace velvio::sync
