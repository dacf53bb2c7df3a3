#pragma once
// Albums and their members, with the sync actions that creating, changing and deleting an album and
// linking or unlinking its items queue for the sync server. Nothing here opens a transaction: each
// statement commits on its own, and the actions are queued after the change, on the same connection,
// while the caller still holds the write connection. A failed change throws DbError and queues
// nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "db/sqlite.h"

namespace velvio::services {

// Returns the new album's id; queues "album_create" under its local id (it has no server id yet).
int64_t create_album(db::Connection& conn, const std::string& name, const std::optional<std::string>& description);

// Queues "album_update" with both fields when the album has a server id.
void update_album(db::Connection& conn, int64_t album_id, const std::string& name,
                  const std::optional<std::string>& description);

// The server id is looked up before the rows go; "album_delete" is queued when there is one.
void delete_album(db::Connection& conn, int64_t album_id);

// Link or unlink the items and move the album's `updated_at` to now (an empty list does neither);
// returns the links made or removed. "album_media_add" or "album_media_remove" is queued for every
// id given whose item exists (album and item named by their local ids while they have no server
// id), in the order given and as often as given, whether or not its link changed. The links stay changed when the `updated_at`
// statement fails; the error is still thrown.
int64_t add_to_album(db::Connection& conn, int64_t album_id, std::span<const int64_t> media_ids);
int64_t remove_from_album(db::Connection& conn, int64_t album_id, std::span<const int64_t> media_ids);

}  // namespace velvio::services
