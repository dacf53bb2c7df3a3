#include "db/database.h"

#include "core/log.h"
#include "core/log_targets.h"
#include "db/browsing_indexes.h"
#include "db/browsing_counts.h"
#include "db/browsing_tables.h"
#include "db/name_search.h"
#include "db/migrations.h"
#include "db/paired_flag.h"
#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "db/trash.h"
#include "platform/known_folders.h"
#include "platform/system.h"
#include "platform/file_io.h"

namespace velvio::db {

std::filesystem::path get_db_path() {
  auto base = platform::local_app_data();
  if (!base) throw Error("Could not find local app data directory");
  std::filesystem::path dir = *base / "Velvio";
  if (!platform::file_metadata(dir.native())) {
    std::error_code ec;
    platform::os().create_directories(dir, ec);
    if (ec) throw Error("Failed to create application data directory", {ec.message()});
  }
  return dir / "velvio.db";
}

std::unique_ptr<Database> init_database() { return init_database_at(get_db_path()); }

std::unique_ptr<Database> init_database_at(const std::filesystem::path& path) {
  log::info(log::target::kDb, "Opening database at: {}", path.string());
  auto write = open_connection(path);
  // Statements that fire triggers keep a statement journal; in memory it costs no file writes.
  write->execute_batch("PRAGMA temp_store = MEMORY");
  // SQLite falls back to reading a file it may not write; every change would then fail.
  if (sqlite3_db_readonly(write->handle(), "main") == 1) {
    log::warn(log::target::kDb, "Catalogue is read-only: {}", path.string());
  }
  try {
    run_migrations(*write);
  } catch (const std::exception& e) {
    throw Error::wrap("Failed to run database migrations", e);
  }
  ensure_paired_flag(*write);
  ensure_browsing_indexes(*write);
  ensure_browsing_tables(*write);
  ensure_name_search_index(*write);
  ensure_browsing_counts(*write);
  ensure_refused_media_table(*write);
  ensure_removed_files_table(*write);
  ensure_server_flag_tables(*write);
  ensure_sent_creates_table(*write);
  ensure_sync_id_extras(*write);
  fold_in_old_trash_log(*write);
  auto read = open_connection(path);
  // The browsing queries scan and sort the whole catalogue on this connection: the file is mapped up
  // to 2 GiB (a library of 1,000,000 items is about 550 MB) so scans read it without copies, and
  // their sort trees stay in memory instead of spilling to temporary files.
  read->execute_batch("PRAGMA mmap_size = 2147418112; PRAGMA temp_store = MEMORY");
  log::info(log::target::kDb, "Database initialized successfully with read/write connections");
  return std::make_unique<Database>(path, std::move(write), std::move(read));
}

}  // namespace velvio::db
