// The paired flag of media rows; see paired_flag.h.
#include "db/paired_flag.h"

#include "db/beside_schema.h"

namespace velvio::db {
namespace {

// The index carries the columns of its condition: SQLite 3.40 reads the columns a statement names
// from the table even when the partial index already guarantees them. The flag leads, so the
// statements' equality on it makes SQLite prefer this index to the one of the trash flag. A map
// row may point at a media id that has no row (yet): a row inserted later with that id starts out
// paired. Only a change of a row's pair touches the media table; a new server id for the same item
// does not. A catalogue that has the column but lost a part gets every part anew and its flags set
// again.
constexpr const char* kCreatePairedFlag = R"SQL(
DROP INDEX IF EXISTS idx_media_unpaired;
DROP TRIGGER IF EXISTS media_paired_on_map_insert;
DROP TRIGGER IF EXISTS media_paired_on_map_delete;
DROP TRIGGER IF EXISTS media_paired_on_map_update;
DROP TRIGGER IF EXISTS media_paired_on_insert;
DROP TRIGGER IF EXISTS media_paired_on_id_change;
UPDATE media SET sync_paired = TRUE
    WHERE sync_paired = FALSE AND id IN (SELECT local_id FROM sync_id_map WHERE entity_type = 'media');
UPDATE media SET sync_paired = FALSE
    WHERE sync_paired = TRUE AND id NOT IN (SELECT local_id FROM sync_id_map WHERE entity_type = 'media');
CREATE INDEX idx_media_unpaired ON media(sync_paired, id, is_deleted, file_size)
    WHERE file_size > 0 AND is_deleted = FALSE AND sync_paired = FALSE;
CREATE TRIGGER media_paired_on_map_insert AFTER INSERT ON sync_id_map WHEN NEW.entity_type = 'media'
BEGIN
    UPDATE media SET sync_paired = TRUE WHERE id = NEW.local_id AND sync_paired = FALSE;
END;
CREATE TRIGGER media_paired_on_map_delete AFTER DELETE ON sync_id_map WHEN OLD.entity_type = 'media'
BEGIN
    UPDATE media SET sync_paired = FALSE WHERE id = OLD.local_id AND sync_paired = TRUE;
END;
CREATE TRIGGER media_paired_on_map_update AFTER UPDATE OF entity_type, local_id ON sync_id_map
BEGIN
    UPDATE media SET sync_paired = FALSE WHERE OLD.entity_type = 'media' AND id = OLD.local_id;
    UPDATE media SET sync_paired = TRUE WHERE NEW.entity_type = 'media' AND id = NEW.local_id;
END;
CREATE TRIGGER media_paired_on_insert AFTER INSERT ON media
WHEN EXISTS (SELECT 1 FROM sync_id_map WHERE entity_type = 'media' AND local_id = NEW.id)
BEGIN
    UPDATE media SET sync_paired = TRUE WHERE id = NEW.id;
END;
CREATE TRIGGER media_paired_on_id_change AFTER UPDATE OF id ON media WHEN OLD.id <> NEW.id
BEGIN
    UPDATE media SET sync_paired = EXISTS (SELECT 1 FROM sync_id_map WHERE entity_type = 'media' AND local_id = NEW.id)
        WHERE id = NEW.id;
END;
)SQL";

// The objects above: the catalogue has the flag when it has all of them.
constexpr std::string_view kFlagParts[] = {
    "idx_media_unpaired",
    "media_paired_on_map_insert",
    "media_paired_on_map_delete",
    "media_paired_on_map_update",
    "media_paired_on_insert",
    "media_paired_on_id_change"};

}  // namespace

bool has_paired_flag(Connection& conn) {
  return schema_has_all(conn, kFlagParts);
}

void ensure_paired_flag(Connection& conn) {
  ensure_beside_schema(conn,
                       {kFlagParts, "Added the paired flag of media items",
                        "Could not add the paired flag, the sync loop's counts stay slow"},
                       [](Connection& c) {
                         if (!c.query_int("SELECT 1 FROM pragma_table_info('media') WHERE name = 'sync_paired'")) {
                           c.execute_batch("ALTER TABLE media ADD COLUMN sync_paired BOOLEAN NOT NULL DEFAULT FALSE");
                         }
                         c.execute_batch(kCreatePairedFlag);
                       });
}

}  // namespace velvio::db
