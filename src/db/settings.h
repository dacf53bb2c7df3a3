#pragma once
// The key-value settings (and the shared root read from them) and the map between local ids and the sync server's ids.
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.h"

namespace velvio::db {

std::optional<std::string> get_setting(Connection& conn, const std::string& key);
void set_setting(Connection& conn, const std::string& key, const std::string& value);
// Removes the setting; nothing happens when it is absent.
void delete_setting(Connection& conn, const std::string& key);

// The setting `sync_shared_root` with "/" turned into "\" and one trailing "\"; none when the
// setting is absent, empty or unreadable.
std::optional<std::string> read_shared_root(db::Connection& conn);

// Entity types: "media", "album", "tag".
std::optional<int64_t> get_remote_id(Connection& conn, const std::string& entity_type, int64_t local_id);
// A failed lookup counts as "never synced".
std::optional<int64_t> get_media_remote_id(Connection& conn, int64_t media_id);
std::optional<int64_t> get_local_id(Connection& conn, const std::string& entity_type, int64_t remote_id);
void set_remote_id(Connection& conn, const std::string& entity_type, int64_t local_id, int64_t remote_id);
int64_t count_sync_ids(Connection& conn);

}  // namespace velvio::db
