#pragma once
// Sending this device's library to the sync server: the first full push, which pairs what the
// server already holds and uploads the rest with tags, albums and their memberships, and the
// incremental push of media catalogued since, in batches. The first push runs on a catalogue
// connection of its own, opened from the database's path; the incremental push on the sync
// loop's.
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

// The incremental push step on `conn` (the sync loop's connection); never throws.
void push_new_media(EventSink& events, const SyncClient& client, const SyncConfig& config, db::Connection& conn);

}  // namespace velvio::sync
