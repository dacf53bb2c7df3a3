// Resetting sync's bookkeeping and the library tables; see sync_reset.h.
#include "db/sync_reset.h"

#include <utility>

#include "db/queries.h"
#include "db/settings_keys.h"
#include "db/sync_bookkeeping.h"

namespace velvio::db {

void reset_sync_tables(Connection& conn) {
  // Has to come before the deletes: once `sync_id_map` is empty, the pairs no longer tell which
  // items the server knew.
  note_flags_from_server(conn);
  conn.execute_batch("DELETE FROM sync_id_map");
  conn.execute_batch("DELETE FROM sync_id_extra");
  conn.execute_batch("DELETE FROM sync_outbox");
  conn.execute_batch("DELETE FROM sync_refused_media");
  conn.execute_batch("DELETE FROM sync_removed_files");
  conn.execute_batch("DELETE FROM sync_removed_media");
  conn.execute_batch("DELETE FROM sync_sent_creates");
  conn.execute_batch("DELETE FROM sync_pulled_twins");
  // Settings are stored as text, hence "false" and "0". Change id "0" goes with the emptied pairs:
  // keeping a later id would skip changes whose records are no longer paired.
  const std::pair<const char*, const char*> reset[] = {{setting::kSyncInitialPushDone, "false"},
                                                       {setting::kSyncLastChangeId, "0"},
                                                       {setting::kSyncWasReset, "true"}};
  for (const auto& [key, value] : reset) {
    // REPLACE covers both a key that exists and one that was never written.
    conn.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)").bind_all(key, value).execute();
  }
  // A push or a pull cut off before the reset is not continued: the next start begins afresh.
  conn.prepare("DELETE FROM settings WHERE key IN (?1, ?2)")
      .bind_all(setting::kSyncInitialPushStarted, setting::kSyncPullUnfinished)
      .execute();
}

void clear_library_for_repull(Connection& conn) {
  // `reset_sync_tables` opens no transaction of its own, so its statements fall under this one and
  // are undone with the rest when anything throws before the commit.
  Transaction tx(conn);
  // Memberships go before the media, albums and tags they refer to.
  for (const char* sql : {"DELETE FROM media_tags", "DELETE FROM album_media", "DELETE FROM media",
                          "DELETE FROM albums", "DELETE FROM tags", "DELETE FROM duplicate_groups",
                          "DELETE FROM duplicate_members"}) {
    conn.execute_batch(sql);
  }
  reset_sync_tables(conn);
  tx.commit();
}

void to_json(Json& j, const SyncStats& s) {
  // These keys are what readers of the JSON see; renaming a struct field must not change them by
  // accident.
  j = Json{{"total_media", s.total_media},
           {"synced_media", s.synced_media},
           {"synced_tags", s.synced_tags},
           {"synced_albums", s.synced_albums},
           {"unsent_changes", s.unsent_changes}};
}

SyncStats count_sync_stats(Connection& conn) {
  SyncStats s;
  s.total_media = count_local_media(conn);
  // The join leaves out pairs whose media row is gone, and the filter those in the trash or
  // without bytes. Of three pairs, one trashed and one of size 0, only one is counted.
  s.synced_media = conn.query_int(
                           "SELECT COUNT(*) FROM sync_id_map m JOIN media ON media.id = m.local_id "
                           "WHERE m.entity_type = 'media' AND media.is_deleted = FALSE AND media.file_size > 0")
                       .value_or(0);
  // Counts own pairs, not further ids: a tag that stands for two server tags counts once.
  s.synced_tags = conn.query_int("SELECT COUNT(*) FROM sync_id_map WHERE entity_type = 'tag'").value_or(0);
  s.synced_albums = conn.query_int("SELECT COUNT(*) FROM sync_id_map WHERE entity_type = 'album'").value_or(0);
  // Counts the whole queue, including changes that have already failed several attempts.
  s.unsent_changes = conn.query_int("SELECT COUNT(*) FROM sync_outbox").value_or(0);
  return s;
}

}  // namespace velvio::db
