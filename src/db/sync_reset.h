#pragma once
// Forgetting what sync knows: the id pairs and queued changes (so the next start pushes the whole
// library afresh), the library tables a re-pull refills, and the counts the sync settings show.
// Every function runs on a connection the caller holds (the write connection for changes) and
// throws DbError; none takes a lock of its own.
#include <cstdint>

#include "core/json.h"
#include "db/sqlite.h"

namespace velvio::db {

// Notes the trashed items whose trash the server had (note_trash_from_server), then empties
// sync_id_map, sync_outbox and the refused server media, sets `sync_initial_push_done` to "false",
// `sync_last_change_id` to "0" and `sync_was_reset` to "true", and forgets a push or pull left unfinished, statement by statement: inside the caller's transaction when there
// is one, else each on its own (a failure stops the sequence and what ran before stays done).
void reset_sync_tables(Connection& conn);

// Empties the library tables that a re-pull refills (tag and album memberships, media, albums,
// tags, duplicate groups) and runs reset_sync_tables, in one transaction: all or nothing. Sources,
// the other settings and the files on disk stay.
void clear_library_for_repull(Connection& conn);

// What the sync settings show: live media with bytes, how many of them the server knows, the tag
// and album pairs, and the queued changes not sent yet.
struct SyncStats {
  int64_t total_media = 0;
  int64_t synced_media = 0;
  int64_t synced_tags = 0;
  int64_t synced_albums = 0;
  int64_t unsent_changes = 0;
};
void to_json(Json& j, const SyncStats& s);

SyncStats count_sync_stats(Connection& conn);

}  // namespace velvio::db
