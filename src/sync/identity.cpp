// Sync identity; see identity.h.
#include "sync/identity.h"

#include <string>

#include "core/error.h"
#include "db/settings.h"
#include "db/sync_pull.h"

namespace velvio::sync {
namespace {

std::string kind_text(RecordKind kind) { return std::string(record_kind_text(kind)); }

}  // namespace

std::optional<int64_t> local_id_of(db::Connection& conn, RecordKind kind, int64_t server_id) {
  return db::get_local_id(conn, kind_text(kind), server_id);
}

std::optional<int64_t> local_id_or_none(db::Connection& conn, RecordKind kind, int64_t server_id) {
  try {
    return local_id_of(conn, kind, server_id);
  } catch (const db::DbError&) {
    return std::nullopt;
  }
}

std::optional<int64_t> server_id_of(db::Connection& conn, RecordKind kind, int64_t local_id) {
  return db::get_remote_id(conn, kind_text(kind), local_id);
}

std::vector<int64_t> server_ids_of(db::Connection& conn, RecordKind kind, int64_t local_id) {
  return db::get_remote_ids(conn, kind_text(kind), local_id);
}

std::optional<int64_t> first_server_id(db::Connection& conn, RecordKind kind, int64_t local_id) {
  const std::vector<int64_t> ids = server_ids_of(conn, kind, local_id);
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

void pair(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id) {
  db::set_remote_id(conn, kind_text(kind), local_id, server_id);
}

void pair_also(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id) {
  db::add_remote_id(conn, kind_text(kind), local_id, server_id);
}

void pair_quietly(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id) {
  try {
    pair(conn, kind, local_id, server_id);
  } catch (const db::DbError&) {
    let_go("a failed write leaves the row unpaired for a later push or pull to pair");
  }
}

void pair_also_quietly(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id) {
  try {
    pair_also(conn, kind, local_id, server_id);
  } catch (const db::DbError&) {
    let_go("a failed write leaves the row unpaired for a later push or pull to pair");
  }
}

void move_pair(db::Connection& conn, RecordKind kind, int64_t server_id, int64_t to_local_id) {
  db::move_remote_id(conn, kind_text(kind), server_id, to_local_id);
}

void forget_pair(db::Connection& conn, RecordKind kind, int64_t server_id) {
  db::forget_remote_id(conn, kind_text(kind), server_id);
}

}  // namespace velvio::sync
