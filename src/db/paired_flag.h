#pragma once
// The media table's paired flag: `sync_paired` is TRUE exactly while the item has a "media" row in
// sync_id_map. A partial index holds the live, non-empty items without one, so the sync loop counts
// and lists what the server has not received yet from that index alone, instead of joining every
// item with the map in every cycle. Like the browsing indexes, the flag is not part of the numbered
// schema: every start adds it when missing, and triggers on sync_id_map (and on new media rows,
// whose id may already have a map row) keep it in step with whatever writes the map.
#include "db/sqlite.h"

namespace velvio::db {

// The partial index of the live, non-empty items that have no server id.
inline constexpr const char* kUnpairedMediaIndex = "idx_media_unpaired";

// Adds the flag with its index and triggers when missing and fills it from the map, in one
// transaction. A catalogue that cannot take them (read-only, full disk) is still opened: the
// failure is logged and the unsynced rows are found with the join as before. Runs on the write
// connection at start-up, after the migrations.
void ensure_paired_flag(Connection& conn);

// Whether this catalogue has the flag, its index and its triggers.
bool has_paired_flag(Connection& conn);

}  // namespace velvio::db
