#include "services/sync_outbox.h"

#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"

namespace velvio::services {

namespace {
}

void enqueue_outbox_change(db::Connection& conn, const std::string& action_type, const Json& payload) {
  try {
    if (db::get_setting(conn, "sync_enabled") != "true") return;
  } catch (const std::exception&) {
    return;  // an unreadable setting means sync is off
  }
  // nlohmann::json keeps object members sorted by name; invalid UTF-8 is replaced, not thrown.
  const std::string text = nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  try {
    conn.prepare_cached("INSERT INTO sync_outbox (action_type, payload_json) VALUES (?1, ?2)")
        .bind_all(action_type, text)
        .execute();
  } catch (const std::exception& e) {
    log::error(log::target::kSync, "Failed to insert sync outbox: {}", e.what());
  }
}

}  // namespace velvio::services
