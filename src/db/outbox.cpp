#include "db/outbox.h"

namespace velvio::db {

void insert_outbox_change(Connection& conn, const std::string& action_type, const std::string& payload_json) {
  conn.prepare_cached("INSERT INTO sync_outbox (action_type, payload_json) VALUES (?1, ?2)")
      .bind_all(action_type, payload_json)
      .execute();
}

}  // namespace velvio::db
