#pragma once
// The outbox through which every change that other PCs must learn is queued for the sync server.
#include <string>

#include "app/json.h"
#include "db/sqlite.h"

namespace velvio::services {

// Queues one change on the caller's own connection (inside the caller's transaction, when it has
// one), but only while the setting `sync_enabled` is exactly "true". Never fails its caller: a
// failed insert is logged and dropped.
void enqueue_outbox_change(db::Connection& conn, const std::string& action_type, const Json& payload);

}  // namespace velvio::services
