/*
 * Turns changes into rows of the outbox, each an action's text and a payload's text. Single
 * changes pass through queue_outbox_change, which lets errors out, or enqueue_outbox_change, which
 * logs them; changes of many items are only prepared here, for the caller to insert. Both ways
 * test outbox_queues and share payload_text, so equal changes get equal text. An item is named by
 * its server id when it has one, otherwise by its local id if the change may wait.
 */
#include "services/sync_outbox.h"

#include <stdexcept>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/outbox.h"
#include "db/settings.h"

namespace velvio::services {

bool outbox_queues(db::Connection& conn) {
  try {
    return db::get_setting(conn, db::setting::kSyncEnabled) == "true" || db::has_synced(conn);
  } catch (const std::exception&) {
    return false;  // an unreadable catalogue queues nothing
  }
}

namespace {

// The payload as stored: compact, and nlohmann::json keeps object members sorted by name; invalid
// UTF-8 is replaced, not thrown.
std::string payload_text(const Json& payload) {
  // The copy into nlohmann::json does the sorting: {"b":1,"a":2} is stored as {"a":2,"b":1}.
  return nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<db::MediaOutboxChange> media_outbox_change(db::Connection& conn, OutboxAction action,
                                                         const Json& payload, Unuploaded unuploaded) {
  // The statement appends the item's server id (or its local id, the first of the two names);
  // sorted, it must come last.
  for (const auto& [name, value] : payload.items()) {
    // Tested before outbox_queues, so a wrong payload throws even while nothing is queued.
    // "fields" passes, "name" does not.
    if (name >= kPayloadOwnIds.local) {
      throw std::logic_error(fmt::format("outbox payload member sorts after {}: {}", kPayloadOwnIds.local, name));
    }
  }
  if (!outbox_queues(conn)) return std::nullopt;
  return db::MediaOutboxChange{std::string(outbox_action_text(action)), payload_text(payload),
                               unuploaded == Unuploaded::wait_for_upload};
}

void drop_waiting_media_changes(db::Connection& conn, OutboxAction action, const Json& payload,
                                std::span<const int64_t> media_ids) {
  // Rebuilds the same action and payload text that was queued, so the payload must equal the
  // earlier one. outbox_queues is not asked, as rows may still wait after sync stops.
  db::delete_waiting_media_outbox_changes(
      conn, db::MediaOutboxChange{std::string(outbox_action_text(action)), payload_text(payload), true}, media_ids);
}

void queue_outbox_change(db::Connection& conn, OutboxAction action, const Json& payload) {
  if (!outbox_queues(conn)) return;
  db::insert_outbox_change(conn, std::string(outbox_action_text(action)), payload_text(payload));
}

void enqueue_outbox_change(db::Connection& conn, OutboxAction action, const Json& payload) {
  try {
    queue_outbox_change(conn, action, payload);
  } catch (const std::exception& e) {
    log::error(log::target::kSync, "Failed to insert sync outbox: {}", e.what());
  }
}

bool queue_media_change(db::Connection& conn, int64_t media_id, OutboxAction action, Json payload,
                        Unuploaded unuploaded) {
  // The server id wins even with wait_for_upload; the local id is only for an item without one
  // whose row still exists.
  if (const std::optional<int64_t> remote_id = db::get_media_remote_id(conn, media_id)) {
    payload[kPayloadOwnIds.remote] = *remote_id;
  } else if (unuploaded == Unuploaded::wait_for_upload && outbox_queues(conn) &&
             db::media_row_remains(conn, media_id)) {
    payload[kPayloadOwnIds.local] = media_id;
  } else {
    return false;
  }
  enqueue_outbox_change(conn, action, payload);
  return true;
}

std::optional<Json> media_link_reference(db::Connection& conn, int64_t media_id) {
  if (auto remote_id = db::get_media_remote_id(conn, media_id)) return Json{{kPayloadMediaIds.remote, *remote_id}};
  try {
    if (db::media_row_remains(conn, media_id)) return Json{{kPayloadMediaIds.local, media_id}};
  } catch (const db::DbError&) {
    let_go("a failed lookup counts as no such item");
  }
  return std::nullopt;
}

bool queue_media_update(db::Connection& conn, int64_t media_id, Json fields, Unuploaded unuploaded) {
  // With fields {"x":1} and server id 42 the stored text is {"fields":{"x":1},"remote_id":42}.
  return queue_media_change(conn, media_id, OutboxAction::media_update, Json{{"fields", std::move(fields)}},
                            unuploaded);
}

}  // namespace velvio::services
