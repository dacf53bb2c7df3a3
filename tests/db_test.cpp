/*
 * Checks the SQLite catalogue against real files in temporary folders: the schema of a new one,
 * upgrades from older versions, refusal of newer ones, failed migrations, connection settings,
 * constraints, and the settings and id map stored in it. Most tests go through init_database_at
 * and then query under a lock. Those that need a special starting state first build it with a
 * plain open_connection, in a block that closes it again, so that initialising meets the file as a
 * later start would. Expected versions and schema names are written out here and must follow the
 * migrations.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "db/browsing_indexes.h"
#include "db/browsing_counts.h"
#include "db/browsing_tables.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/paired_flag.h"
#include "db/settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace velvio;
using namespace velvio::db;
using velvio::test::ScopedEnv;
using velvio::test::TempDir;

namespace {

// `type` is "table" or "index". SQLite's own entries, such as the automatic indexes behind UNIQUE
// constraints, are left out; the shadow tables of a virtual table are ordinary entries and do
// appear.
std::set<std::string> schema_names(Connection& conn, const std::string& type) {
  std::set<std::string> names;
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  stmt.bind(1, type);
  while (stmt.step()) names.insert(stmt.get_text(0));
  return names;
}

int64_t user_version(Connection& conn) { return conn.query_int("PRAGMA user_version").value(); }

// A catalogue brought to `version` by the first `version` scripts, as an older release left it.
std::unique_ptr<Connection> catalogue_at_version(const std::filesystem::path& path, int version) {
  auto conn = open_connection(path);
  // Script n is stored at index n - 1, so version 10 runs entries 0 to 9. The version is written
  // once at the end, and a later init_database_at continues with script 11.
  for (int n = 1; n <= version; ++n) conn->execute_batch(migration_scripts()[n - 1]);
  conn->execute_batch("PRAGMA user_version = " + std::to_string(version));
  return conn;
}

bool has_column(Connection& conn, const std::string& table, const std::string& column) {
  auto stmt = conn.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  stmt.bind_all(table, column);
  return stmt.step();
}

}  // namespace

TEST(Catalogue, NewCatalogueGetsTheWholeSchema) {
  TempDir dir;
  auto db = init_database_at(dir / "velvio.db");
  auto conn = db->lock_write();
  // The version after the last migration. A new migration raises it here and in the upgrade tests,
  // and the refused version 16 further down must stay above it.
  EXPECT_EQ(user_version(*conn), 15);

  std::set<std::string> tables{"sources", "media", "albums", "album_media", "tags", "media_tags",
                               "duplicate_groups", "duplicate_members", "people", "faces", "slideshows",
                               "settings", "import_history", "tasks", "sync_id_map", "sync_outbox",
                               "sync_refused_media", "sync_id_extra", "sync_removed_files",  // these nine and
                               "sync_removed_media", "sync_sent_creates", "sync_twin_links", "sync_deleted_named",
                               "sync_pulled_twins", "sync_server_trash", "sync_server_stars",
                               "album_page_keys", "tag_page_keys", "source_item_counts",  // these beside the numbered schema
                               "media_month_counts", "media_folder_counts",
                               "media_name_grams", "media_name_grams_config", "media_name_grams_data",  // and the
                               "media_name_grams_idx", "media_name_grams_mark"};  // name search's trigram index
  // Compares whole sets, so an unexpected table fails the test just as a missing one does.
  EXPECT_EQ(schema_names(*conn, "table"), tables);
  std::set<std::string> indexes{"idx_media_date_taken", "idx_media_file_hash", "idx_media_perceptual_hash",
                                "idx_media_rating", "idx_media_source", "idx_media_type", "idx_media_is_deleted",
                                "idx_media_tags_tag", "idx_faces_media", "idx_faces_person",
                                "idx_import_history_hash", "idx_sync_remote_lookup", "idx_albums_name"};
  // Taken from the program's own list, so a browsing index added there needs no change here.
  for (const auto& index : browsing_indexes()) indexes.insert(std::string(index.name));
  indexes.insert(kUnpairedMediaIndex);
  indexes.insert({"idx_album_page_keys_order", "idx_tag_page_keys_order"});
  EXPECT_EQ(schema_names(*conn, "index"), indexes);
  EXPECT_TRUE(has_paired_flag(*conn));  // its index above and its triggers
  EXPECT_TRUE(has_browsing_tables(*conn));
  EXPECT_TRUE(has_browsing_counts(*conn));
  // The defaults written when a catalogue is created; `theme` below stands for their values.
  EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM settings").value(), 12);
  EXPECT_EQ(get_setting(*conn, "theme"), "dark");
  for (const char* column : {"edits_json", "thumbnail_failed", "preview_generated", "preview_failed", "video_codec",
                             "thumbnail_shared", "preview_shared", "relative_path", "is_purged", "sync_paired"}) {
    EXPECT_TRUE(has_column(*conn, "media", column)) << column;
  }
  EXPECT_TRUE(has_column(*conn, "sources", "watch_enabled"));
}

TEST(Catalogue, ConnectionsCarryTheirPragmas) {
  TempDir dir;
  // Opened without migrations, so the values come from open_connection itself. SQLite keeps the
  // journal mode in the file, while settings such as foreign keys and the busy timeout belong to a
  // connection and have to be set on each one.
  auto conn = open_connection(dir / "c.db");
  EXPECT_EQ(conn->query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(conn->query_int("PRAGMA synchronous"), 1);
  EXPECT_EQ(conn->query_int("PRAGMA foreign_keys"), 1);
  // A negative size counts KiB instead of pages, so this is 64000 KiB whatever the page size. The
  // mapping limit below is in bytes: 256 * 1024 * 1024 = 268435456.
  EXPECT_EQ(conn->query_int("PRAGMA cache_size"), -64000);
  EXPECT_EQ(conn->query_int("PRAGMA mmap_size"), 268435456);
  EXPECT_EQ(conn->query_int("PRAGMA busy_timeout"), 5000);
  // Passing -1 reads the limit without changing it. It caps the bound parameters of one statement,
  // so longer id lists must be split.
  EXPECT_EQ(sqlite3_limit(conn->handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1), 32766);
}

TEST(Catalogue, OpenFailureNamesTheContext) {
  TempDir dir;
  try {
    // SQLite can create a missing file but not a missing folder, which makes the open fail. what()
    // gives just the outer context; the underlying reason is kept in causes().
    open_connection(dir / "missing-folder" / "x.db");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Failed to open database connection");
    ASSERT_FALSE(e.causes().empty());
  }
}

TEST(Catalogue, DbPathComesFromTheDataFolderAndCreatesIt) {
  TempDir dir;
  // Neither `appdata` nor `Velvio` below it has been made by the test, so get_db_path has to
  // create both levels.
  ScopedEnv env("LOCALAPPDATA", (dir / "appdata").c_str());
  auto path = get_db_path();
  EXPECT_EQ(path, dir / "appdata" / "Velvio" / "velvio.db");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "appdata" / "Velvio"));
  EXPECT_EQ(get_db_path(), path);  // a second call finds the folder
}

TEST(Catalogue, OlderCatalogueIsBroughtForwardKeepingRows) {
  TempDir dir;
  auto path = dir / "velvio.db";
  {
    auto conn = catalogue_at_version(path, 10);
    // Version 10 still allows equal album names. Albums 3 and 7 are both 'Trip', hold the same
    // media item and have remote ids 30 and 70; album 9 differs from them in case alone.
    conn->execute_batch(
        "INSERT INTO albums (id, name) VALUES (3, 'Trip'), (7, 'Trip'), (9, 'trip');"
        "INSERT INTO sources (id, path, source_type) VALUES (1, '/photos', 'local');"
        "INSERT INTO media (id, source_id, file_path, file_name, file_size, media_type, thumbnail_failed)"
        "  VALUES (1, 1, '/photos/a.jpg', 'a.jpg', 10, 'photo', TRUE);"
        "INSERT INTO album_media (album_id, media_id) VALUES (3, 1), (7, 1);"
        "INSERT INTO sync_id_map VALUES ('album', 7, 70), ('album', 3, 30);");
  }
  auto db = init_database_at(path);
  auto conn = db->lock_write();
  EXPECT_EQ(user_version(*conn), 15);
  // Of three albums two are left: 7 is folded into 3, and 9 stays because 'trip' is another name.
  // The shared media item ends up in album 3 once.
  EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM albums WHERE id IN (3, 9)"), 2);
  EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM albums"), 2);
  EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM album_media WHERE album_id = 7"), 0);
  EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM album_media WHERE album_id = 3"), 1);
  // The mapping of the removed album must go with it, or remote id 70 would lead to a local album
  // that no longer exists.
  EXPECT_EQ(get_local_id(*conn, RecordKind::album, 70), std::nullopt);
  EXPECT_EQ(get_local_id(*conn, RecordKind::album, 30), 3);
  // From here on equal names are refused by the database itself. The comparison is case-sensitive,
  // so 'TRIP' is accepted beside 'Trip' and 'trip'.
  EXPECT_THROW(conn->execute_batch("INSERT INTO albums (name) VALUES ('Trip')"), DbError);
  EXPECT_NO_THROW(conn->execute_batch("INSERT INTO albums (name) VALUES ('TRIP')"));
  // The row kept its values and gained the later columns with their defaults.
  EXPECT_EQ(conn->query_text("SELECT file_path FROM media WHERE id = 1"), "/photos/a.jpg");
  EXPECT_EQ(conn->query_int("SELECT is_purged FROM media WHERE id = 1"), 0);
  EXPECT_EQ(conn->query_int("SELECT thumbnail_failed FROM media WHERE id = 1"), 1);  // 8 and 9 ran before
}

TEST(Catalogue, NewerCatalogueIsRefusedUntouched) {
  TempDir dir;
  auto path = dir / "velvio.db";
  {
    auto conn = open_connection(path);
    // One version above the newest known. The lone table serves as a witness: any migration that
    // ran would have added others.
    conn->execute_batch("CREATE TABLE keep (x); PRAGMA user_version = 16;");
  }
  try {
    init_database_at(path);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Failed to run database migrations");
    ASSERT_FALSE(e.causes().empty());
    EXPECT_NE(e.causes()[0].find("newer"), std::string::npos);
  }
  auto conn = open_connection(path);
  // Read through a fresh connection, so this is what the file holds after the refusal.
  EXPECT_EQ(user_version(*conn), 16);
  EXPECT_EQ(schema_names(*conn, "table"), std::set<std::string>{"keep"});
}

TEST(Catalogue, FailedMigrationLeavesTheCatalogueAsItWas) {
  TempDir dir;
  auto path = dir / "velvio.db";
  {
    auto conn = catalogue_at_version(path, 6);
    // Migration 7 adds this column; having it already makes that migration fail.
    conn->execute_batch("ALTER TABLE media ADD COLUMN thumbnail_failed BOOLEAN;");
  }
  // Starts at version 6, so migration 7 is the first to run and fails on the duplicate column.
  EXPECT_THROW(init_database_at(path), Error);
  auto conn = open_connection(path);
  EXPECT_EQ(user_version(*conn), 6);
  // A full upgrade adds both columns. Their absence, with the version still 6, shows that neither
  // a partial change nor a later migration was kept.
  EXPECT_FALSE(has_column(*conn, "media", "preview_generated"));
  EXPECT_FALSE(has_column(*conn, "media", "is_purged"));
}

TEST(Catalogue, SecondStartRunsNothing) {
  TempDir dir;
  init_database_at(dir / "velvio.db");
  // The first database is closed already, as its result is not stored. Running the scripts again
  // would throw, since migration 7 would add a column that exists.
  auto db = init_database_at(dir / "velvio.db");
  EXPECT_EQ(user_version(*db->lock_read()), 15);
}

namespace {

// Sets or clears a file's immutable flag, which even root cannot write through; false when the
// file system or the process may not.
bool set_immutable(const std::filesystem::path& path, bool on) {
  // Opened for reading because an immutable file cannot be opened for writing, not even to clear
  // the flag; the ioctl needs no more than a descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes one bit of the flags just read, since the call writes back the whole set and would
    // otherwise drop the file's other attributes.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

TEST(Catalogue, ReadOnlyCatalogueIsSaidSoInTheLog) {
  TempDir dir;
  const auto path = dir / "velvio.db";
  init_database_at(path);
  // Setting the flag needs a privilege and a file system that supports it, so the test is skipped
  // where either is lacking.
  if (!set_immutable(path, true)) GTEST_SKIP() << "cannot make the catalogue read-only here";
  // Clears the flag on every way out of the test, failed assertions included. Declared after
  // `dir`, it is destroyed first; an immutable file could not be deleted along with the folder.
  struct Writable {
    std::filesystem::path path;
    ~Writable() { set_immutable(path, false); }
  } writable_again{path};

  test::LogCapture log;
  try {
    init_database_at(path);
  } catch (const std::exception&) {
    // Whether it opens further is not the point here.
  }
  EXPECT_NE(log.text().find("WARN  velvio_lib::db] Catalogue is read-only: " + path.string()), std::string::npos)
      << log.text();

  // The counter-check: the same file, writable again, must not give the message. The guard clears
  // the flag a second time later, which changes nothing.
  set_immutable(path, false);
  test::LogCapture writable_log;
  init_database_at(path);
  EXPECT_EQ(writable_log.text().find("read-only"), std::string::npos) << writable_log.text();
}

TEST(Catalogue, ConstraintsAndCascades) {
  TempDir dir;
  auto db = init_database_at(dir / "velvio.db");
  auto conn = db->lock_write();
  // Gives media item 1 a row in each table that refers to it, so that the deletions below have
  // something to cascade to.
  conn->execute_batch(
      "INSERT INTO sources (id, path, source_type) VALUES (1, '/p', 'local');"
      "INSERT INTO media (id, source_id, file_path, file_name, file_size, media_type) VALUES (1, 1, '/p/a', 'a', 1, "
      "'photo');"
      "INSERT INTO albums (id, name, cover_media_id) VALUES (1, 'A', 1);"
      "INSERT INTO album_media (album_id, media_id) VALUES (1, 1);"
      "INSERT INTO tags (id, name) VALUES (1, 'Beach');"
      "INSERT INTO media_tags (media_id, tag_id) VALUES (1, 1);"
      "INSERT INTO duplicate_groups (id, match_type) VALUES (1, 'exact');"
      "INSERT INTO duplicate_members (group_id, media_id) VALUES (1, 1);");
  // Tag names are unique without regard to case, so 'beach' collides with 'Beach'. Album names do
  // regard it, and 'a' is accepted beside 'A'.
  EXPECT_THROW(conn->execute_batch("INSERT INTO tags (name) VALUES ('beach')"), DbError);
  EXPECT_NO_THROW(conn->execute_batch("INSERT INTO albums (name) VALUES ('a')"));
  EXPECT_THROW(conn->execute_batch("INSERT INTO sources (path, source_type) VALUES ('/q', 'cloud')"), DbError);

  // Deleting a source detaches its media instead of removing them: source_id becomes NULL, which
  // reads as none. These effects depend on foreign keys being switched on, which SQLite does not
  // do by default.
  conn->execute_batch("DELETE FROM sources WHERE id = 1");
  EXPECT_TRUE(conn->query_text("SELECT source_id FROM media WHERE id = 1").value_or("") == "");
  conn->execute_batch("DELETE FROM media WHERE id = 1");
  for (const char* table : {"album_media", "media_tags", "duplicate_members"}) {
    EXPECT_EQ(conn->query_int(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The album is not deleted with its cover; just the reference is emptied.
  EXPECT_EQ(conn->query_text("SELECT cover_media_id FROM albums WHERE id = 1"), std::nullopt);
}

TEST(Settings, UpsertKeepsOneRowWithTheLatestValueAndTime) {
  TempDir dir;
  auto db = init_database_at(dir / "velvio.db");
  auto conn = db->lock_write();
  EXPECT_EQ(get_setting(*conn, "never_written"), std::nullopt);
  set_setting(*conn, "sync_enabled", "true");
  // Backdates the row, because stored times have whole seconds and two writes in the same second
  // could not be told apart.
  conn->execute_batch("UPDATE settings SET updated_at = '2000-01-01 00:00:00' WHERE key = 'sync_enabled'");
  set_setting(*conn, "sync_enabled", "false");
  EXPECT_EQ(get_setting(*conn, "sync_enabled"), "false");
  EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM settings WHERE key = 'sync_enabled'"), 1);
  auto updated = conn->query_text("SELECT updated_at FROM settings WHERE key = 'sync_enabled'").value();
  EXPECT_NE(updated, "2000-01-01 00:00:00");
  EXPECT_EQ(updated.size(), 19u);  // "%Y-%m-%d %H:%M:%S"

  // A NULL value (never written by the program) is a column type error, not "none".
  conn->execute_batch("INSERT INTO settings (key, value) VALUES ('broken', NULL)");
  // Two kinds of nothing: a key without a row gives none, as checked at the start, while a row
  // holding NULL throws.
  EXPECT_THROW(get_setting(*conn, "broken"), DbError);

  // Device keys are formed without escaping.
  set_setting(*conn, "last_import_android_AB_12", "2025-01-01 10:00:00");
  EXPECT_EQ(get_setting(*conn, "last_import_android_AB_12"), "2025-01-01 10:00:00");
}

TEST(Settings, IdMapWorksBothWays) {
  TempDir dir;
  auto db = init_database_at(dir / "velvio.db");
  auto conn = db->lock_write();
  set_remote_id(*conn, RecordKind::tag, 5, 40);
  // Replaces the first mapping, so tag 5 leads to 41 and the old remote id 40 no longer finds
  // anything.
  set_remote_id(*conn, RecordKind::tag, 5, 41);
  EXPECT_EQ(get_remote_id(*conn, RecordKind::tag, 5), 41);
  EXPECT_EQ(get_local_id(*conn, RecordKind::tag, 40), std::nullopt);
  EXPECT_EQ(get_local_id(*conn, RecordKind::tag, 41), 5);

  set_remote_id(*conn, RecordKind::media, 7, 90);
  // Two local items may share one remote id. The reverse lookup then returns either of them, and
  // callers cannot count on which.
  set_remote_id(*conn, RecordKind::media, 8, 90);
  auto local = get_local_id(*conn, RecordKind::media, 90);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(*local == 7 || *local == 8);
  EXPECT_EQ(get_media_remote_id(*conn, 8), 90);
  EXPECT_EQ(get_media_remote_id(*conn, 9), std::nullopt);

  set_remote_id(*conn, RecordKind::album, 1, 11);
  // Counts the rows of media 7 and 8, not distinct remote ids: both share 90 and still give 2.
  EXPECT_EQ(count_sync_ids(*conn), 2);  // albums and tags do not count
}

TEST(Settings, MediaRemoteIdOfADamagedCatalogueIsNone) {
  TempDir dir;
  auto conn = open_connection(dir / "empty.db");  // no tables: the lookup fails
  EXPECT_THROW(get_remote_id(*conn, RecordKind::media, 1), DbError);
  // The same lookup that throws above gives none here, so a caller of this variant cannot tell a
  // failed query from an item without a remote id.
  EXPECT_EQ(get_media_remote_id(*conn, 1), std::nullopt);
}
