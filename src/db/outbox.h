#pragma once
// The sync outbox table: changes waiting to be sent to the sync server, oldest first.
#include <string>

#include "db/sqlite.h"

namespace velvio::db {

// Adds one change on the caller's connection (inside the caller's transaction, if any).
void insert_outbox_change(Connection& conn, const std::string& action_type, const std::string& payload_json);

}  // namespace velvio::db
