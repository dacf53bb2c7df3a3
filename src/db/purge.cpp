// The statements of the purge and of the removal of rows; see purge.h.
#include "db/purge.h"

#include <algorithm>
#include <span>

namespace velvio::db {
namespace {

constexpr const char* kTrash = "is_deleted = TRUE AND is_purged = FALSE";

// A clean-up may end tens of thousands of rows at once, more than one statement can bind.
constexpr size_t kIdsPerStatement = 500;

// Runs `head` + one "?" per id + ")" with the ids bound in order, in statements of at most
// kIdsPerStatement ids; returns the rows changed.
int64_t execute_for_ids(Connection& conn, const std::string& head, const std::vector<int64_t>& ids) {
  int64_t changed = 0;
  for (size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    const std::span<const int64_t> chunk(ids.data() + at, std::min(kIdsPerStatement, ids.size() - at));
    Statement stmt = conn.prepare_cached(head + placeholders(chunk.size()) + ")");
    bind_ids(stmt, chunk);
    changed += stmt.execute();
  }
  return changed;
}

std::vector<MediaPath> read_paths(Statement& stmt) {
  std::vector<MediaPath> out;
  while (stmt.step()) out.push_back({stmt.get_int(0), stmt.get_text(1)});
  return out;
}

// In one transaction: the caller's writes, the items' links, then `last` (a statement ending in
// "IN (") on the same ids; returns the rows that `last` changed.
int64_t unlink_then(Connection& conn, const std::vector<int64_t>& ids, const char* last,
                    const AlsoInTransaction& also) {
  if (ids.empty()) return 0;
  Transaction transaction(conn);
  if (also) also(conn);
  for (const char* head : {"DELETE FROM media_tags WHERE media_id IN (", "DELETE FROM album_media WHERE media_id IN (",
                           "DELETE FROM duplicate_members WHERE media_id IN ("}) {
    execute_for_ids(conn, head, ids);
  }
  const int64_t changed = execute_for_ids(conn, last, ids);
  transaction.commit();
  return changed;
}

}  // namespace

std::vector<MediaPath> get_media_paths(Connection& conn, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  Statement stmt = conn.prepare("SELECT id, file_path FROM media WHERE id IN (" + placeholders(ids.size()) + ")");
  bind_ids(stmt, ids);
  return read_paths(stmt);
}

std::vector<MediaPath> list_trash_paths(Connection& conn) {
  Statement stmt = conn.prepare(std::string("SELECT id, file_path FROM media WHERE ") + kTrash);
  return read_paths(stmt);
}

std::vector<MediaPath> trash_paths_among(Connection& conn, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  Statement stmt = conn.prepare(std::string("SELECT id, file_path FROM media WHERE ") + kTrash + " AND id IN (" +
                                placeholders(ids.size()) + ")");
  bind_ids(stmt, ids);
  return read_paths(stmt);
}

std::vector<MediaPath> list_purged_paths(Connection& conn) {
  Statement stmt = conn.prepare("SELECT id, file_path FROM media WHERE is_purged = TRUE");
  return read_paths(stmt);
}

std::unordered_map<int64_t, int64_t> get_media_source_ids(Connection& conn, const std::vector<int64_t>& ids) {
  std::unordered_map<int64_t, int64_t> out;
  if (ids.empty()) return out;
  Statement stmt = conn.prepare("SELECT id, source_id FROM media WHERE source_id IS NOT NULL AND id IN (" +
                                placeholders(ids.size()) + ")");
  bind_ids(stmt, ids);
  while (stmt.step()) out.emplace(stmt.get_int(0), stmt.get_int(1));
  return out;
}

int64_t purge_media(Connection& conn, const std::vector<int64_t>& ids, const AlsoInTransaction& also) {
  return unlink_then(conn, ids,
                     "UPDATE media SET is_deleted = TRUE, is_purged = TRUE, thumbnail_generated = FALSE, "
                     "preview_generated = FALSE WHERE id IN (",
                     also);
}

int64_t purge_media_rows(Connection& conn, const std::vector<int64_t>& ids, const AlsoInTransaction& also) {
  return unlink_then(conn, ids, "DELETE FROM media WHERE id IN (", [&](Connection& c) {
    if (also) also(c);
    // An item that never reached the sync server is remembered by its path: another PC may
    // upload the same file before the removal reaches it.
    execute_for_ids(c,
                    "INSERT OR IGNORE INTO sync_removed_files (file_path) SELECT file_path FROM media m WHERE NOT EXISTS "
                    "(SELECT 1 FROM sync_id_map s WHERE s.entity_type = 'media' AND s.local_id = m.id) AND m.id IN (",
                    ids);
    // One that did is remembered by its server id: another PC may restore it there meanwhile.
    execute_for_ids(c,
                    "INSERT OR IGNORE INTO sync_removed_media (remote_id) SELECT remote_id FROM sync_id_map "
                    "WHERE entity_type = 'media' AND local_id IN (",
                    ids);
  });
}

}  // namespace velvio::db
