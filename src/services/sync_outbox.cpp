#include "services/sync_outbox.h"

#include <nlohmann/json.hpp>

#include "app/logging.h"
#include "db/settings.h"

namespace velvio::services {
namespace {
constexpr const char* kLogTarget = "velvio_lib::services::sync";
}

void enqueue_outbox_change(db::Connection& conn, const std::string& action_type, const Json& payload) {
  std::optional<std::string> enabled;
  try {
    enabled = db::get_setting(conn, "sync_enabled");
  } catch (const std::exception&) {
    return;  // an unreadable setting counts as sync disabled
  }
  if (enabled != "true") return;
  // Compact text with the members of every object in sorted order of their names.
  std::string text = nlohmann::json(payload).dump();
  try {
    conn.prepare("INSERT INTO sync_outbox (action_type, payload_json) VALUES (?1, ?2)")
        .bind_all(action_type, text)
        .execute();
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Failed to insert sync outbox: {}", e.what());
  }
}

}  // namespace velvio::services
