// The keys of queued changes; see queued_changes.h.
#include "sync/queued_changes.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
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
  std::vector<db::OutboxRow> rows;
  try {
    rows = db::get_outbox_batch(conn, kOutboxMaxAttempts, -1);
  } catch (const db::DbError& e) {
    log::warn(log::target::kSync, "Sync: queued changes could not be read: {}", e.what());
    return keys;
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
  for (const db::OutboxRow& row : rows) {
    Json p = Json::parse(row.payload_json, nullptr, false);
    if (!p.is_object()) continue;
    const std::string& action = row.action_type;
    const auto media = paired(p, "media_remote_id", "media_local_id");
    if (action == "media_tag_add" || action == "media_tag_remove") {
      const auto tag = id_member(p, "tag_remote_id");
      if (media && tag) keys.insert(written_key("media_tag", *media, std::to_string(*tag)));
      continue;
    }
    if (action == "album_media_add" || action == "album_media_remove") {
      const auto album = id_member(p, "album_remote_id");
      if (album && media) keys.insert(written_key("album_media", *album, std::to_string(*media)));
      continue;
    }
    if (action.starts_with("media_")) {
      std::string type = "media";
      std::optional<int64_t> id = paired(p, "remote_id", "local_id");
      if (!id && (id = id_member(p, "local_id"))) type = "media_local";
      if (!id) continue;
      if (action == "media_favorite") keys.insert(written_key(type, *id, "is_favorite"));
      if (action == "media_edits") keys.insert(written_key(type, *id, "edits_json"));
      if (action == "media_delete") keys.insert(written_key(type, *id, "is_deleted"));
      if (action == "media_update") add_field_keys(keys, type, *id, p.value("fields", Json()));
      continue;
    }
    const auto remote = id_member(p, "remote_id");
    if (!remote) continue;
    for (const char* type : {"tag", "album"}) {
      if (action == std::string(type) + "_update") add_field_keys(keys, type, *remote, p.value("fields", Json()));
      if (action == std::string(type) + "_delete") keys.insert(written_key(type, *remote, "*"));
    }
  }
  return keys;
}

}  // namespace velvio::sync
