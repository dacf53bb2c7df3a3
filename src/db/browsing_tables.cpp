// The side tables of the browsing statements; see browsing_tables.h.
#include "db/browsing_tables.h"

#include "db/beside_schema.h"

namespace velvio::db {
namespace {

// The key columns have no declared type, so they hold the values of the links and items as they are
// (a date taken SQLite kept as a number sorts as one). A row is keyed by its item first: a change of
// an item finds its rows by that prefix. A change of the live condition or of the date taken of an
// item rewrites its rows; other changes of media rows touch nothing. A deleted item clears its rows itself, also on a
// connection without foreign keys, where its links stay behind.
constexpr const char* kCreateListKeys = R"SQL(
DROP TABLE IF EXISTS album_page_keys;
DROP TABLE IF EXISTS tag_page_keys;
DROP TRIGGER IF EXISTS album_page_keys_on_link_insert;
DROP TRIGGER IF EXISTS album_page_keys_on_link_delete;
DROP TRIGGER IF EXISTS album_page_keys_on_link_update;
DROP TRIGGER IF EXISTS tag_page_keys_on_link_insert;
DROP TRIGGER IF EXISTS tag_page_keys_on_link_delete;
DROP TRIGGER IF EXISTS tag_page_keys_on_link_update;
DROP TRIGGER IF EXISTS list_page_keys_on_media_update;
DROP TRIGGER IF EXISTS list_page_keys_on_media_delete;
DROP TABLE IF EXISTS source_item_counts;
DROP TRIGGER IF EXISTS source_item_counts_on_media_insert;
DROP TRIGGER IF EXISTS source_item_counts_on_media_update;
DROP TRIGGER IF EXISTS source_item_counts_on_media_delete;
CREATE TABLE album_page_keys (media_id INTEGER NOT NULL, album_id INTEGER NOT NULL, sort_order, date_taken,
    PRIMARY KEY (media_id, album_id)) WITHOUT ROWID;
CREATE INDEX idx_album_page_keys_order ON album_page_keys (album_id, sort_order, date_taken DESC, media_id DESC);
CREATE TABLE tag_page_keys (media_id INTEGER NOT NULL, tag_id INTEGER NOT NULL, date_taken,
    PRIMARY KEY (media_id, tag_id)) WITHOUT ROWID;
CREATE INDEX idx_tag_page_keys_order ON tag_page_keys (tag_id, date_taken DESC, media_id DESC);
INSERT OR REPLACE INTO album_page_keys SELECT am.media_id, am.album_id, am.sort_order, m.date_taken
    FROM album_media am INNER JOIN media m ON m.id = am.media_id WHERE m.is_deleted = FALSE AND m.file_size > 0;
INSERT OR REPLACE INTO tag_page_keys SELECT mt.media_id, mt.tag_id, m.date_taken
    FROM media_tags mt INNER JOIN media m ON m.id = mt.media_id WHERE m.is_deleted = FALSE AND m.file_size > 0;
CREATE TRIGGER album_page_keys_on_link_insert AFTER INSERT ON album_media
BEGIN
    INSERT OR REPLACE INTO album_page_keys SELECT NEW.media_id, NEW.album_id, NEW.sort_order, m.date_taken
        FROM media m WHERE m.id = NEW.media_id AND m.is_deleted = FALSE AND m.file_size > 0;
END;
CREATE TRIGGER album_page_keys_on_link_delete AFTER DELETE ON album_media
BEGIN
    DELETE FROM album_page_keys WHERE media_id = OLD.media_id AND album_id = OLD.album_id;
END;
CREATE TRIGGER album_page_keys_on_link_update AFTER UPDATE ON album_media
BEGIN
    DELETE FROM album_page_keys WHERE media_id = OLD.media_id AND album_id = OLD.album_id;
    INSERT OR REPLACE INTO album_page_keys SELECT NEW.media_id, NEW.album_id, NEW.sort_order, m.date_taken
        FROM media m WHERE m.id = NEW.media_id AND m.is_deleted = FALSE AND m.file_size > 0;
END;
CREATE TRIGGER tag_page_keys_on_link_insert AFTER INSERT ON media_tags
BEGIN
    INSERT OR REPLACE INTO tag_page_keys SELECT NEW.media_id, NEW.tag_id, m.date_taken
        FROM media m WHERE m.id = NEW.media_id AND m.is_deleted = FALSE AND m.file_size > 0;
END;
CREATE TRIGGER tag_page_keys_on_link_delete AFTER DELETE ON media_tags
BEGIN
    DELETE FROM tag_page_keys WHERE media_id = OLD.media_id AND tag_id = OLD.tag_id;
END;
CREATE TRIGGER tag_page_keys_on_link_update AFTER UPDATE ON media_tags
BEGIN
    DELETE FROM tag_page_keys WHERE media_id = OLD.media_id AND tag_id = OLD.tag_id;
    INSERT OR REPLACE INTO tag_page_keys SELECT NEW.media_id, NEW.tag_id, m.date_taken
        FROM media m WHERE m.id = NEW.media_id AND m.is_deleted = FALSE AND m.file_size > 0;
END;
CREATE TRIGGER list_page_keys_on_media_update AFTER UPDATE OF id, is_deleted, file_size, date_taken ON media
WHEN OLD.id IS NOT NEW.id OR OLD.is_deleted IS NOT NEW.is_deleted OR OLD.file_size IS NOT NEW.file_size
    OR OLD.date_taken IS NOT NEW.date_taken
BEGIN
    DELETE FROM album_page_keys WHERE media_id = OLD.id;
    DELETE FROM tag_page_keys WHERE media_id = OLD.id;
    INSERT OR REPLACE INTO album_page_keys SELECT am.media_id, am.album_id, am.sort_order, NEW.date_taken
        FROM album_media am WHERE am.media_id = NEW.id AND NEW.is_deleted = FALSE AND NEW.file_size > 0;
    INSERT OR REPLACE INTO tag_page_keys SELECT mt.media_id, mt.tag_id, NEW.date_taken
        FROM media_tags mt WHERE mt.media_id = NEW.id AND NEW.is_deleted = FALSE AND NEW.file_size > 0;
END;
CREATE TRIGGER list_page_keys_on_media_delete AFTER DELETE ON media
BEGIN
    DELETE FROM album_page_keys WHERE media_id = OLD.id;
    DELETE FROM tag_page_keys WHERE media_id = OLD.id;
END;
CREATE TABLE source_item_counts (source_id INTEGER PRIMARY KEY, item_count INTEGER NOT NULL);
INSERT INTO source_item_counts SELECT source_id, COUNT(*) FROM media
    WHERE source_id IS NOT NULL AND is_deleted = FALSE AND file_size > 0 GROUP BY source_id;
CREATE TRIGGER source_item_counts_on_media_insert AFTER INSERT ON media
WHEN NEW.source_id IS NOT NULL AND NEW.is_deleted = FALSE AND NEW.file_size > 0
BEGIN
    INSERT INTO source_item_counts (source_id, item_count) VALUES (NEW.source_id, 1)
        ON CONFLICT (source_id) DO UPDATE SET item_count = item_count + 1;
END;
CREATE TRIGGER source_item_counts_on_media_update AFTER UPDATE OF source_id, is_deleted, file_size ON media
WHEN OLD.source_id IS NOT NEW.source_id
    OR (OLD.is_deleted = FALSE AND OLD.file_size > 0) IS NOT (NEW.is_deleted = FALSE AND NEW.file_size > 0)
BEGIN
    UPDATE source_item_counts SET item_count = item_count - 1
        WHERE source_id = OLD.source_id AND OLD.is_deleted = FALSE AND OLD.file_size > 0;
    INSERT INTO source_item_counts (source_id, item_count) SELECT NEW.source_id, 1
        WHERE NEW.source_id IS NOT NULL AND NEW.is_deleted = FALSE AND NEW.file_size > 0
        ON CONFLICT (source_id) DO UPDATE SET item_count = item_count + 1;
END;
CREATE TRIGGER source_item_counts_on_media_delete AFTER DELETE ON media
WHEN OLD.is_deleted = FALSE AND OLD.file_size > 0
BEGIN
    UPDATE source_item_counts SET item_count = item_count - 1 WHERE source_id = OLD.source_id;
END;
)SQL";

// Each table, index and trigger that kCreateListKeys creates, by name: 3 tables, 2 indexes and 11
// triggers. The two must change together. A name listed here that the batch doesn't create would
// make the set look incomplete at each start, and a part created there but not listed could go
// missing unnoticed. Listing the triggers matters as much as the tables: a large insert drops
// source_item_counts_on_media_insert (browsing_upkeep.cpp) while source_item_counts stays, and the
// absent trigger is then the only sign that its numbers no longer follow the media rows.
constexpr std::string_view kTablesParts[] = {
    "album_page_keys",
    "tag_page_keys",
    "idx_album_page_keys_order",
    "idx_tag_page_keys_order",
    "album_page_keys_on_link_insert",
    "album_page_keys_on_link_delete",
    "album_page_keys_on_link_update",
    "tag_page_keys_on_link_insert",
    "tag_page_keys_on_link_delete",
    "tag_page_keys_on_link_update",
    "list_page_keys_on_media_update",
    "list_page_keys_on_media_delete",
    "source_item_counts",
    "source_item_counts_on_media_insert",
    "source_item_counts_on_media_update",
    "source_item_counts_on_media_delete"};

}  // namespace

// All or nothing: one absent trigger makes the whole set unusable, the album and tag keys
// included, since a table without one of its triggers may hold old rows that look valid. Only
// names are handed over, so a trigger whose body changes in the batch under the same name isn't
// told apart from the one a catalogue already has. In source_item_counts a folder without live
// items may have no row (nothing was ever counted in) or a row of 0 (the triggers subtract but
// don't delete), so a reader has to take both as zero.
bool has_browsing_tables(Connection& conn) {
  return schema_has_all(conn, kTablesParts);
}

// The batch rebuilds the whole set even when one part is missing. Its CREATE statements have no IF
// NOT EXISTS, so the DROPs before them must cover whatever is left over; the two indexes go with
// their tables. Refilling also corrects counts that went stale while a trigger was away: a folder
// counted at 5 that got 1000 live rows without the insert trigger still says 5, and the GROUP BY
// over media writes 1005. The drops, the fill and the new triggers must share one transaction, or
// a write between fill and trigger would be lost to the tables.
void ensure_browsing_tables(Connection& conn) {
  ensure_beside_schema(conn,
                       {kTablesParts, "Built the side tables of browsing",
                        "Could not build the side tables of browsing, album and tag pages stay slow"},
                       [](Connection& c) { c.execute_batch(kCreateListKeys); });
}

}  // namespace velvio::db
