#pragma once
// Sending this device's library to the sync server: the first full push, which pairs what the
// server already holds and uploads the rest with tags, albums and their memberships, and the
// incremental push of media catalogued since, in batches. Both run on catalogue connections of
// their own, opened from the database's path.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.h"
#include "db/database.h"
#include "sync/client.h"
#include "sync/config.h"

namespace velvio::sync {

std::string sync_relative_path(std::string_view file_path, std::string_view file_name,
                               const std::optional<std::string>& shared_root);

// throws SyncError with the error text; opens its own catalogue connection from the database's path
void push_initial_state(EventSink& events, const SyncConfig& config, const SyncClient& client,
                        const std::atomic<bool>& running, const db::Database& database);

// The incremental push step; never throws.
void push_new_media(EventSink& events, const SyncClient& client, const SyncConfig& config,
                    const db::Database& database);

}  // namespace velvio::sync
