/*
 * Builds and upgrades the catalogue's schema by running numbered SQL scripts, using SQLite's
 * user_version, a counter kept in the database file, to tell which have run. migration_scripts
 * lists the scripts in order, so that a script's position gives its number and the list's length
 * the current version. run_migrations reads the counter, runs the scripts beyond it, writes the
 * new number and commits all of it together, so a catalogue is at its old version or at the newest
 * one, not between. The longer scripts are constants, the short ones stand in the list itself.
 */
#include "db/migrations.h"

#include <fmt/format.h>

#include "core/log.h"

namespace velvio::db {
namespace {

// The base schema, which later scripts alter. Deleting a source keeps its items with source_id
// NULL; deleting an item takes its album entries, tags, faces and duplicate memberships along.
// SQLite does both only on a connection with foreign_keys on. AUTOINCREMENT does not reuse a
// deleted row's id, which matters because sync_id_map (migration 5) names rows by bare id, without
// a foreign key. A CHECK lets NULL pass: a rating may be NULL, but not 6. Tag names are unique
// regardless of ASCII case, so 'beach' is refused after 'Beach'. Album names may repeat until
// migration 11.
constexpr const char* kMigration1 = R"SQL(
CREATE TABLE sources (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    source_type TEXT NOT NULL CHECK (source_type IN ('local', 'network', 'onedrive', 'iphone')),
    display_name TEXT,
    is_active BOOLEAN DEFAULT TRUE,
    last_scanned_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE media (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_id INTEGER REFERENCES sources(id) ON DELETE SET NULL,
    file_path TEXT NOT NULL UNIQUE,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    file_hash TEXT,
    perceptual_hash TEXT,
    media_type TEXT NOT NULL CHECK (media_type IN ('photo', 'video')),
    mime_type TEXT,
    width INTEGER,
    height INTEGER,
    duration_seconds REAL,
    date_taken DATETIME,
    date_modified DATETIME,
    date_imported DATETIME DEFAULT CURRENT_TIMESTAMP,
    camera_make TEXT,
    camera_model TEXT,
    lens_model TEXT,
    focal_length REAL,
    aperture REAL,
    shutter_speed TEXT,
    iso INTEGER,
    gps_latitude REAL,
    gps_longitude REAL,
    rating INTEGER DEFAULT 0 CHECK (rating BETWEEN 0 AND 5),
    is_favorite BOOLEAN DEFAULT FALSE,
    is_hidden BOOLEAN DEFAULT FALSE,
    is_deleted BOOLEAN DEFAULT FALSE,
    deleted_at DATETIME,
    thumbnail_generated BOOLEAN DEFAULT FALSE,
    metadata_extracted BOOLEAN DEFAULT FALSE,
    hash_computed BOOLEAN DEFAULT FALSE,
    ai_description TEXT,
    ai_tags_json TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_media_date_taken ON media(date_taken);
CREATE INDEX idx_media_file_hash ON media(file_hash);
CREATE INDEX idx_media_perceptual_hash ON media(perceptual_hash);
CREATE INDEX idx_media_rating ON media(rating);
CREATE INDEX idx_media_source ON media(source_id);
CREATE INDEX idx_media_type ON media(media_type);
CREATE INDEX idx_media_is_deleted ON media(is_deleted);

CREATE TABLE albums (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    cover_media_id INTEGER REFERENCES media(id) ON DELETE SET NULL,
    sort_order INTEGER DEFAULT 0,
    is_smart BOOLEAN DEFAULT FALSE,
    smart_rules_json TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE album_media (
    album_id INTEGER NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    sort_order INTEGER DEFAULT 0,
    added_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (album_id, media_id)
);

CREATE TABLE tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    color TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE media_tags (
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (media_id, tag_id)
);
CREATE INDEX idx_media_tags_tag ON media_tags(tag_id);

CREATE TABLE duplicate_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_type TEXT NOT NULL CHECK (match_type IN ('exact', 'similar')),
    similarity_score REAL,
    is_resolved BOOLEAN DEFAULT FALSE,
    resolved_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE duplicate_members (
    group_id INTEGER NOT NULL REFERENCES duplicate_groups(id) ON DELETE CASCADE,
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    is_keeper BOOLEAN DEFAULT FALSE,
    PRIMARY KEY (group_id, media_id)
);

CREATE TABLE people (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    thumbnail_face_id INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE faces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    person_id INTEGER REFERENCES people(id) ON DELETE SET NULL,
    face_embedding BLOB,
    box_x INTEGER,
    box_y INTEGER,
    box_width INTEGER,
    box_height INTEGER,
    confidence REAL,
    is_confirmed BOOLEAN DEFAULT FALSE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_faces_media ON faces(media_id);
CREATE INDEX idx_faces_person ON faces(person_id);

CREATE TABLE slideshows (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    source_type TEXT NOT NULL CHECK (source_type IN ('all', 'album', 'tag', 'folder', 'favorites', 'custom')),
    source_id INTEGER,
    source_path TEXT,
    interval_seconds INTEGER DEFAULT 10,
    transition_type TEXT DEFAULT 'fade',
    shuffle BOOLEAN DEFAULT TRUE,
    include_videos BOOLEAN DEFAULT TRUE,
    video_mute BOOLEAN DEFAULT FALSE,
    min_rating INTEGER DEFAULT 0,
    date_from DATE,
    date_to DATE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE import_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_type TEXT NOT NULL,
    source_identifier TEXT,
    file_path TEXT NOT NULL,
    file_hash TEXT,
    imported_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_import_history_hash ON import_history(file_hash);

CREATE TABLE tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_type TEXT NOT NULL,
    payload_json TEXT,
    status TEXT DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'completed', 'failed')),
    progress REAL DEFAULT 0,
    error_message TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    started_at DATETIME,
    completed_at DATETIME
);
)SQL";

// Runs once per catalogue, since the version then moves past it, so values changed later are not
// reset. Numbers and booleans are kept as text ('0.95', 'false') because the value column is TEXT.
// A plain INSERT fails on a key that exists already.
constexpr const char* kMigration2 = R"SQL(
INSERT INTO settings (key, value) VALUES
    ('theme', 'dark'),
    ('thumbnail_size', 'medium'),
    ('thumbnail_cache_path', ''),
    ('database_path', ''),
    ('default_import_destination', ''),
    ('duplicate_similarity_threshold', '0.95'),
    ('scan_hidden_folders', 'false'),
    ('video_thumbnail_position', '0.1'),
    ('slideshow_default_interval', '10'),
    ('max_concurrent_thumbnails', '4'),
    ('ai_enabled', 'false'),
    ('ai_provider', 'local');
)SQL";

// The primary key gives a row at most one server id per entity type, while an album and an item
// may both have local id 7. The unique index also forbids two local rows with one server id;
// migration 6 replaces it with a plain index, so in a current catalogue a lookup by remote_id may
// find several rows. The outbox's ascending ids serve as its queue order.
constexpr const char* kMigration5 = R"SQL(
CREATE TABLE sync_id_map (
    entity_type TEXT NOT NULL,
    local_id INTEGER NOT NULL,
    remote_id INTEGER NOT NULL,
    PRIMARY KEY (entity_type, local_id)
);
CREATE UNIQUE INDEX idx_sync_remote ON sync_id_map(entity_type, remote_id);

CREATE TABLE sync_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    action_type TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    retry_count INTEGER DEFAULT 0,
    last_error TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)SQL";

// Keeps the lowest id of each album name: of albums 3 and 7, both 'Trip', album 7 goes, and its
// entries are dropped, not moved to 3. The albums are deleted last because the two statements
// before find the duplicates by reading them. Mappings need their own DELETE, having no foreign
// key to cascade; those whose album row is already gone are left alone. The unique index comes at
// the end, as it cannot be created while names repeat. Names are compared exactly, so 'Trip' and
// 'trip' both stay.
constexpr const char* kMigration11 = R"SQL(
DELETE FROM album_media WHERE album_id NOT IN (SELECT MIN(id) FROM albums GROUP BY name);
DELETE FROM sync_id_map WHERE entity_type = 'album' AND local_id IN (SELECT id FROM albums)
    AND local_id NOT IN (SELECT MIN(id) FROM albums GROUP BY name);
DELETE FROM albums WHERE id NOT IN (SELECT MIN(id) FROM albums GROUP BY name);
CREATE UNIQUE INDEX idx_albums_name ON albums(name);
)SQL";

constexpr const char* kMigrationLogTarget = "velvio::migrations";

}  // namespace

const std::vector<std::string>& migration_scripts() {
  // Built on the first call and shared afterwards. A script inserted in the middle would renumber
  // those behind it, and catalogues already past that number would never run it. Migrations 8 and
  // 9 belong together: one clears thumbnail_failed where a thumbnail exists, the other where none
  // does. Migration 10 marks the metadata of items with a server mapping as extracted. The NOT
  // NULL column of migration 15 needs its default, without which SQLite refuses to add it.
  static const std::vector<std::string> scripts = {
      kMigration1,
      kMigration2,
      "ALTER TABLE sources ADD COLUMN scan_subfolders BOOLEAN DEFAULT TRUE;\n"
      "ALTER TABLE sources ADD COLUMN watch_enabled BOOLEAN DEFAULT FALSE;",
      "ALTER TABLE media ADD COLUMN edits_json TEXT;",
      kMigration5,
      "DROP INDEX IF EXISTS idx_sync_remote;\n"
      "CREATE INDEX idx_sync_remote_lookup ON sync_id_map(entity_type, remote_id);",
      "ALTER TABLE media ADD COLUMN thumbnail_failed BOOLEAN DEFAULT FALSE;",
      "UPDATE media SET thumbnail_failed = FALSE WHERE thumbnail_generated = TRUE AND thumbnail_failed = TRUE;",
      "UPDATE media SET thumbnail_failed = FALSE WHERE thumbnail_generated = FALSE AND thumbnail_failed = TRUE;",
      "UPDATE media SET metadata_extracted = TRUE\n"
      "WHERE id IN (SELECT local_id FROM sync_id_map WHERE entity_type = 'media');",
      kMigration11,
      "ALTER TABLE media ADD COLUMN preview_generated BOOLEAN DEFAULT FALSE;\n"
      "ALTER TABLE media ADD COLUMN preview_failed BOOLEAN DEFAULT FALSE;\n"
      "ALTER TABLE media ADD COLUMN video_codec TEXT;",
      "ALTER TABLE media ADD COLUMN thumbnail_shared BOOLEAN DEFAULT FALSE;\n"
      "ALTER TABLE media ADD COLUMN preview_shared BOOLEAN DEFAULT FALSE;",
      "ALTER TABLE media ADD COLUMN relative_path TEXT;",
      "ALTER TABLE media ADD COLUMN is_purged BOOLEAN NOT NULL DEFAULT FALSE;",
  };
  return scripts;
}

// Does nothing on a current catalogue. A newer one or a failing script ends in an Error, and the
// caller must not go on with that catalogue.
void run_migrations(Connection& conn) {
  const auto& scripts = migration_scripts();
  const int target = static_cast<int>(scripts.size());
  // A new database file reports 0, so it runs through the whole list from migration 1.
  int version = static_cast<int>(conn.query_int("PRAGMA user_version").value_or(0));
  if (version == target) return;
  if (version > target) {
    throw Error(fmt::format("Database version {} is newer than this program supports (version {})", version, target));
  }
  // One transaction spans all the scripts, so a failure in a late one also discards the earlier
  // ones. DEFERRED takes the write lock at the first statement that writes, not here.
  Transaction tx(conn, "BEGIN DEFERRED");
  for (int n = version + 1; n <= target; ++n) {
    log::debug(kMigrationLogTarget, "Applying migration {}", n);
    // Migration n is at index n - 1: a catalogue at version 10 starts with n = 11, which is
    // scripts[10], kMigration11.
    const std::string& sql = scripts[n - 1];
    try {
      conn.execute_batch(sql);
    } catch (const DbError& e) {
      // Turns the database's error into one that names the migration and carries its SQL. Throwing
      // skips both the version update and the commit.
      throw Error(fmt::format("Migration {} failed: {}", n, e.what()), {"SQL: " + sql});
    }
  }
  conn.execute_batch(fmt::format("PRAGMA user_version = {}", target));
  tx.commit();
  log::info(kMigrationLogTarget, "Database migrated to version {}", target);
}

}  // namespace velvio::db
