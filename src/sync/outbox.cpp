// The outbox's sending side; see outbox.h.
#include "sync/outbox.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "core/outbox_action.h"
#include "core/outbox_payload.h"
#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "db/trash.h"
#include "sync/identity.h"
#include "sync/protocol.h"
#include "sync/queued_changes.h"
#include "sync/records.h"
#include "platform/system.h"

namespace velvio::sync {
namespace {

// A required id is a JSON integer within 64 signed bits (id_member); anything else counts as missing.
int64_t required_id(const Json& payload, const char* key) {
  if (auto id = id_member(payload, key)) return *id;
  throw SyncError(fmt::format("Missing {}", key));
}

std::optional<std::string> text_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string required_text(const Json& payload, const char* key) {
  if (auto text = text_member(payload, key)) return *text;
  throw SyncError(fmt::format("Missing {}", key));
}

Json any_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? Json(nullptr) : *it;
}

// An entity that a payload may name by its local id while it has no server id yet: the members
// holding the local id and taking the server id, its kind and the create it waits for. Albums and tags wait for their create; media items (no create) for
// their upload.
struct LocalReference {
  PayloadIds ids;
  RecordKind kind;
  std::optional<OutboxAction> create;
};

std::vector<LocalReference> local_references(OutboxAction action) {
  const LocalReference album{kPayloadOwnIds, RecordKind::album, OutboxAction::album_create};
  const LocalReference tag{kPayloadOwnIds, RecordKind::tag, OutboxAction::tag_create};
  const LocalReference media{kPayloadMediaIds, RecordKind::media, std::nullopt};
  switch (action) {
    case OutboxAction::tag_create:
    case OutboxAction::album_create:
      return {};
    case OutboxAction::album_update:
    case OutboxAction::album_delete:
      return {album};
    case OutboxAction::tag_update:
    case OutboxAction::tag_delete:
      return {tag};
    case OutboxAction::album_media_add:
    case OutboxAction::album_media_remove:
      return {{kPayloadAlbumIds, RecordKind::album, OutboxAction::album_create}, media};
    case OutboxAction::media_tag_add:
    case OutboxAction::media_tag_remove:
      return {{kPayloadTagIds, RecordKind::tag, OutboxAction::tag_create}, media};
    case OutboxAction::media_favorite:
    case OutboxAction::media_edits:
    case OutboxAction::media_update:
    case OutboxAction::media_delete:
      return {{kPayloadOwnIds, RecordKind::media, std::nullopt}};
  }
  return {};
}

// wait: an album or tag it names is not on the server yet (the row holds back every entity it
// touches); wait_for_upload: only its media item is not (the row holds back that item's changes).
enum class Readiness { send, wait, wait_for_upload, orphaned, already_sent, item_removed };

// Puts server ids in place of local ones where the entity has one by now. An album or tag that has
// none waits while its create is still queued (or the initial push, which uploads every album and
// tag without a server id, has not finished); a media item waits while its row remains (the
// initial or the incremental push uploads it); otherwise the reference never will be resolved.
// An action nobody knows is sent as it is (and dropped there).
Readiness resolve_local_ids(db::Connection& conn, std::optional<OutboxAction> action, Json& payload,
                            bool initial_push_done, std::string& why) {
  if (!payload.is_object() || !action) return Readiness::send;
  if (action == OutboxAction::album_create || action == OutboxAction::tag_create) {
    auto local = id_member(payload, kPayloadOwnIds.local);
    const RecordKind kind = action == OutboxAction::album_create ? RecordKind::album : RecordKind::tag;
    // Paired meanwhile (by the initial push, or a poll that merged a server one into it): creating it
    // again would make a second one.
    return local && first_server_id(conn, kind, *local) ? Readiness::already_sent : Readiness::send;
  }
  Readiness readiness = Readiness::send;
  for (const LocalReference& ref : local_references(*action)) {
    if (payload.contains(ref.ids.remote)) continue;
    auto local = id_member(payload, ref.ids.local);
    if (!local) continue;  // sent as it is, to fail with its "Missing ..." text
    // A tag or album that a poll merged a server one into before its own create went stands for
    // that one (its first server id, by which every PC holds links).
    if (const std::optional<int64_t> remote = first_server_id(conn, ref.kind, *local)) {
      payload.erase(ref.ids.local);
      payload[ref.ids.remote] = *remote;
      continue;
    }
    if (!ref.create) {
      // An item in the trash is not uploaded, but another PC may upload the same file and pair it:
      // its changes wait for that as they wait for an upload.
      if (db::media_row_remains(conn, *local)) {
        readiness = Readiness::wait_for_upload;
        continue;
      }
      why = fmt::format("media {} was removed before it reached the server", *local);
      return Readiness::item_removed;
    }
    const std::string create(outbox_action_text(*ref.create));
    if (!initial_push_done || db::has_pending_outbox_row(conn, create, *local, kOutboxMaxAttempts)) {
      return Readiness::wait;
    }
    // No create of it is queued at all (a reset of sync forgot it, or it was made before this PC
    // first synced): the first push sent the row as it then was, or paired it by its name, and a
    // row gone by then left nothing on the server for the change to reach.
    if (!db::has_pending_outbox_row(conn, create, *local, std::numeric_limits<int64_t>::max())) {
      why = fmt::format("{} {} had no create to wait for; the first push sent what it held", record_kind_text(ref.kind),
                        *local);
      return Readiness::item_removed;
    }
    why = fmt::format("{} {} never reached the server", record_kind_text(ref.kind), *local);
    return Readiness::orphaned;
  }
  return readiness;
}

// A change that the server answers "not found" (404) for, naming a record by a server id that this
// PC holds no more either: the record was deleted meanwhile (another PC deleted the album that an
// item was put into here, and the poll applied that here). Nothing is left for the change to reach.
// The record, as "album 12"; none while this PC still holds every record the change names.
std::optional<std::string> gone_on_both_sides(db::Connection& conn, const std::string& action_text,
                                              const Json* payload, const SyncError& e) {
  const std::optional<OutboxAction> action = parse_outbox_action(action_text);
  const auto* refusal = dynamic_cast<const ServerRefusal*>(&e);
  if (!refusal || refusal->status() != 404 || !action || !payload) return std::nullopt;
  // Whether a row here stands for the server id (a deleted row may leave its pair behind).
  auto held_here = [&](RecordKind kind, int64_t server_id) {
    const std::optional<int64_t> local = local_id_of(conn, kind, server_id);
    if (!local) return false;
    if (kind == RecordKind::media) return db::media_row_remains(conn, *local);
    return db::named_row_name(conn, kind, *local).has_value();
  };
  try {
    for (const LocalReference& ref : local_references(*action)) {
      const std::optional<int64_t> server_id = id_member(*payload, ref.ids.remote);
      if (server_id && !held_here(ref.kind, *server_id)) {
        return fmt::format("{} {}", record_kind_text(ref.kind), *server_id);
      }
    }
  } catch (const db::DbError&) {
    let_go("counted as a refusal, and tried again");
  }
  return std::nullopt;
}

// The entities a change touches, as "album:R12" (server id) or "album:L5" (local id, not yet on the
// server); a change that fails holds back the later changes that share one of them.
std::vector<std::string> entity_keys(const std::string& action, const Json& payload) {
  std::vector<std::string> keys;
  if (!payload.is_object()) return keys;
  const std::string own = action.substr(0, action.find('_'));  // "media", "album" or "tag"
  const std::pair<const char*, std::string> members[] = {
      {kPayloadOwnIds.remote, own + ":R"},   {kPayloadOwnIds.local, own + ":L"},
      {kPayloadAlbumIds.remote, "album:R"}, {kPayloadAlbumIds.local, "album:L"},
      {kPayloadMediaIds.remote, "media:R"}, {kPayloadTagIds.remote, "tag:R"},
      {kPayloadTagIds.local, "tag:L"},      {kPayloadMediaIds.local, "media:L"},
  };
  for (const auto& [key, prefix] : members) {
    auto it = payload.find(key);
    if (it != payload.end()) keys.push_back(prefix + it->dump());
  }
  return keys;
}

Json parse_payload(const std::string& payload_json) {
  try {
    return Json::parse(payload_json);
  } catch (const std::exception& e) {
    throw SyncError(fmt::format("Invalid outbox payload: {}", e.what()));
  }
}

// Sends one change whose payload is already parsed (and its local ids resolved). An action nobody
// knows is logged and counts as sent.
std::optional<IdMapping> push_outbox_payload(const SyncClient& client, const std::string& action_text, const Json& p) {
  const std::optional<OutboxAction> action = parse_outbox_action(action_text);
  if (!action) {
    log::warn(log::target::kSync, "Unknown outbox action: {}", action_text);
    return std::nullopt;
  }
  switch (*action) {
    case OutboxAction::tag_create:
    case OutboxAction::album_create: {
      const bool tag = action == OutboxAction::tag_create;
      const RecordKind kind = tag ? RecordKind::tag : RecordKind::album;
      const std::string name = required_text(p, "name");
      const std::optional<std::string> extra = text_member(p, tag ? "color" : "description");
      const int64_t local_id = required_id(p, kPayloadOwnIds.local);
      const CreatedRecord created = create_remote_named(client, kind, name, extra);
      return IdMapping{kind, local_id, created.id, created.name};
    }
    case OutboxAction::tag_update:
      update_remote_tag(client, required_id(p, kPayloadOwnIds.remote), any_member(p, "fields"));
      break;
    case OutboxAction::tag_delete:
      delete_remote_tag(client, required_id(p, kPayloadOwnIds.remote));
      break;
    case OutboxAction::album_update:
      update_remote_album(client, required_id(p, kPayloadOwnIds.remote), any_member(p, "fields"));
      break;
    case OutboxAction::album_delete:
      delete_remote_album(client, required_id(p, kPayloadOwnIds.remote));
      break;
    case OutboxAction::media_update:
      update_remote_media(client, required_id(p, kPayloadOwnIds.remote), any_member(p, "fields"));
      break;
    case OutboxAction::media_delete:
      delete_remote_media(client, required_id(p, kPayloadOwnIds.remote));
      break;
    case OutboxAction::media_favorite: {
      const int64_t remote_id = required_id(p, kPayloadOwnIds.remote);
      set_remote_favorite(client, remote_id, any_member(p, "is_favorite") == Json(true));
      break;
    }
    case OutboxAction::media_edits:
      save_remote_edits(client, required_id(p, kPayloadOwnIds.remote), any_member(p, "edits_json"));
      break;
    case OutboxAction::media_tag_add:
    case OutboxAction::media_tag_remove: {
      const int64_t media_id = required_id(p, kPayloadMediaIds.remote);
      const int64_t tag_id = required_id(p, kPayloadTagIds.remote);
      const auto send = action == OutboxAction::media_tag_add ? add_remote_media_tag : remove_remote_media_tag;
      send(client, media_id, tag_id);
      break;
    }
    case OutboxAction::album_media_add:
    case OutboxAction::album_media_remove: {
      const int64_t album_id = required_id(p, kPayloadAlbumIds.remote);
      const int64_t media_id = required_id(p, kPayloadMediaIds.remote);
      const auto send = action == OutboxAction::album_media_add ? add_remote_album_media : remove_remote_album_media;
      send(client, album_id, media_id);
      break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<IdMapping> push_outbox_item(const SyncClient& client, const db::OutboxRow& row) {
  return push_outbox_payload(client, row.action_type, parse_payload(row.payload_json));
}

namespace {

// A create of a tag or album, as remembered while its reply is awaited (sync_bookkeeping.h).
struct SentCreate {
  RecordKind kind = RecordKind::tag;
  int64_t local_id = 0;
  std::string name;
};

std::optional<SentCreate> sent_create(const db::OutboxRow& row, const Json& payload) {
  const std::optional<OutboxAction> action = parse_outbox_action(row.action_type);
  if (action != OutboxAction::tag_create && action != OutboxAction::album_create) return std::nullopt;
  const auto local_id = id_member(payload, kPayloadOwnIds.local);
  const auto name = text_member(payload, "name");
  if (!local_id || !name) return std::nullopt;  // sent as it is, to fail with its "Missing ..." text
  return SentCreate{action == OutboxAction::tag_create ? RecordKind::tag : RecordKind::album, *local_id, *name};
}

// One outbox step: the rows it has read so far, what it holds back and what it counts.
class OutboxStep {
 public:
  OutboxStep(db::Connection& conn, const SyncClient& client) : conn_(conn), client_(client) {}

  // Sends or holds back one row; false when the server is unavailable (the step stops there).
  bool process(const db::OutboxRow& row) {
    Json payload;
    bool parsed = true;
    try {
      payload = Json::parse(row.payload_json);
    } catch (const std::exception&) {
      parsed = false;  // sending it reports "Invalid outbox payload" and counts an attempt
    }
    Readiness readiness = Readiness::send;
    std::string why;
    try {
      readiness = resolve_local_ids(conn_, parse_outbox_action(row.action_type), payload, pushed_, why);
    } catch (const std::exception&) {
      readiness = Readiness::wait;  // the id map could not be read: try again next cycle
    }
    const std::vector<std::string> keys = entity_keys(row.action_type, payload);
    if (std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return held_.contains(k); })) return true;
    if (!settle_unready(row, readiness, why, keys)) return true;
    const std::optional<SentCreate> create = sent_create(row, payload);
    if (create && !await_reply(row, *create, keys)) return true;
    return send(row, parsed ? &payload : nullptr, create.has_value(), keys);
  }

  OutboxOutcome out;

 private:
  void hold(const std::vector<std::string>& keys) { held_.insert(keys.begin(), keys.end()); }

  // What becomes of a row that is not to be sent as it is: dropped, given up or held back. True
  // when it is to be sent.
  bool settle_unready(const db::OutboxRow& row, Readiness readiness, const std::string& why,
                      const std::vector<std::string>& keys) {
    try {
      switch (readiness) {
        case Readiness::send:
          return true;
        case Readiness::already_sent:
          // A create sent before without a reply stays remembered: the server may have made it, and
          // the poll that meets it in the feed knows it for this PC's own (a pull that paired the
          // row by name could not tell it from another PC's one of that name).
          db::delete_outbox_row(conn_, row.id);
          return false;
        case Readiness::item_removed:
          // The item never reached the server, so no PC holds what the change would change.
          log::info(log::target::kSync, "Sync outbox item {} dropped: {}", row.id, why);
          db::delete_outbox_row(conn_, row.id);
          return false;
        case Readiness::wait:
          hold(keys);
          return false;
        case Readiness::wait_for_upload:
          for (const std::string& key : keys) {
            if (key.starts_with("media:L")) held_.insert(key);
          }
          return false;
        case Readiness::orphaned:
          log::warn(log::target::kSync, "Sync outbox item {} given up: {}", row.id, why);
          db::give_up_outbox_row(conn_, row.id, kOutboxMaxAttempts, why);
          hold(keys);
          return false;
      }
    } catch (const std::exception&) {
      hold(keys);
      return false;
    }
    return true;
  }

  // A create is remembered while its reply is awaited; one sent before without a reply may have
  // been made, and is held until a poll has read the feed to its end, which pairs it if it was made
  // (poll.h). True when it is to be sent.
  bool await_reply(const db::OutboxRow& row, const SentCreate& create, const std::vector<std::string>& keys) {
    try {
      if (create_sent_before(conn_, row.id)) {
        hold(keys);
        return false;
      }
      await_create_reply(conn_, row.id, create.kind, create.local_id, create.name);
      return true;
    } catch (const std::exception&) {
      hold(keys);  // sent once it can be remembered
      return false;
    }
  }

  // Sends the row (`payload` when it was read) and deletes it once the server accepted it; false
  // when the server is unavailable.
  bool send(const db::OutboxRow& row, const Json* payload, bool create, const std::vector<std::string>& keys) {
    try {
      auto mapping = payload ? push_outbox_payload(client_, row.action_type, *payload) : push_outbox_item(client_, row);
      if (mapping) {
        try {
          pair_created(conn_, row.id, mapping->kind, mapping->local_id, mapping->remote_id);
        } catch (const std::exception&) {
          let_go("the change is on the server; the poll pairs the row when it meets the create in the feed");
        }
        take_created_name(conn_, mapping->kind, mapping->local_id, mapping->remote_id, mapping->server_name);
      }
      ++out.sent;
      delete_row(row);
    } catch (const SyncError& e) {
      if (e.server_unavailable()) {
        out.server_unavailable = true;
        out.unavailable_error = e.what();
        log::warn(log::target::kSync, "Sync outbox: server unavailable, queued changes wait: {}", e.what());
        return false;
      }
      if (const std::optional<std::string> gone = gone_on_both_sides(conn_, row.action_type, payload, e)) {
        log::info(log::target::kSync, "Sync outbox item {} dropped: {} is gone on the server and here", row.id, *gone);
        delete_row(row);
        return true;
      }
      count_refusal(row, e, create);
      hold(keys);
    }
    return true;
  }

  void delete_row(const db::OutboxRow& row) {
    try {
      db::delete_outbox_row(conn_, row.id);
    } catch (const std::exception&) {
      let_go("sent again in the next cycle");
    }
  }

  // The server refused the row: one attempt is counted, and a refused create awaits no reply.
  void count_refusal(const db::OutboxRow& row, const SyncError& e, bool create) {
    ++out.failed;
    log::warn(log::target::kSync, "Sync outbox item {} failed: {}", row.id, e.what());
    if (create && refuses_request(e)) {
      try {
        stop_awaiting_create(conn_, row.id);  // refused: nothing was made
      } catch (const std::exception&) {
        let_go("the create waits for one poll before it is sent again");
      }
    }
    try {
      db::record_outbox_failure(conn_, row.id, e.what());
    } catch (const std::exception&) {
      let_go("the attempt is not counted; the item is tried again");
    }
    if (row.retry_count + 1 >= kOutboxMaxAttempts) {
      log::warn(log::target::kSync, "Sync outbox item {} given up after {} attempts", row.id, kOutboxMaxAttempts);
    }
  }

  db::Connection& conn_;
  const SyncClient& client_;
  const bool pushed_ = initial_push_done(conn_);
  std::set<std::string> held_;  // entities whose earlier change failed or waits in this step
};

}  // namespace

OutboxOutcome process_outbox(db::Connection& conn, const SyncClient& client, std::chrono::milliseconds budget) {
  const auto deadline = platform::os().steady_now() + budget;
  OutboxStep step(conn, client);
  int64_t after_id = 0;  // rows are read once per step, so one that waits or fails is not tried again
  bool any = false;
  for (bool more = true; more;) {
    std::vector<db::OutboxRow> rows;
    try {
      rows = db::get_outbox_batch(conn, kOutboxMaxAttempts, kOutboxBatchSize, after_id);
    } catch (const std::exception&) {
      break;  // the rows wait for a later cycle
    }
    more = !rows.empty();
    for (const db::OutboxRow& row : rows) {
      // The rest waits for the next cycle, so that the change poll is not kept waiting.
      if (any && platform::os().steady_now() >= deadline) {
        more = false;
        break;
      }
      any = true;
      after_id = row.id;
      if (!step.process(row)) {
        more = false;
        break;
      }
    }
  }
  try {
    step.out.given_up = db::count_given_up_outbox_rows(conn, kOutboxMaxAttempts);
  } catch (const std::exception&) {
    let_go("the count of given-up items is only reported");
  }
  return step.out;
}

}  // namespace velvio::sync
