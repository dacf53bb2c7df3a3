#include "services/purge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/outbox.h"
#include "db/settings.h"
#include "db/sources.h"
#include "services/thumbnails/cache_paths.h"
#include "services/file_presence.h"
#include "services/jobs/job_runner.h"
#include "services/source_folders.h"
#include "services/sync_outbox.h"
#include "utils/path_text.h"

namespace velvio::services {
namespace fs = std::filesystem;
namespace {

// One kind of cache file of one item: the file its location names and, with a shared root, the
// local one named by its id (made before the root was set). Each is removed below its checked
// folder, never through a link; a file that is not there, or cannot go, is left as it is.
void remove_cache_files(CacheFolders& folders, CacheKind kind, const CacheLocation& location, int64_t id) {
  auto remove = [&](const CacheLocation& at) {
    try {
      const platform::FileBelow file = folders.file(kind, at, id);
      file.folder.remove_file(file.relative);
    } catch (const std::exception&) {
      let_go("the name cannot be formed, or the folder is missing or refused: nothing to delete");
    }
  };
  remove(location);
  if (location.shared_root) remove(CacheLocation{{}, std::nullopt});
}

// Whether nothing stands at a catalogued path as the user sees it, looked at without following a
// link: the file's folder, or the deepest of its folders that is still there, is a real folder (no
// link on the way) that lacks the next name, or holds a file where a folder of the path should be.
// A folder swapped for a link, or one that cannot be read, says nothing is missing.
bool missing_from_real_folder(const fs::path& path) {
  for (fs::path below = path; below.has_relative_path(); below = below.parent_path()) {
    std::optional<platform::RealFolder> folder;
    try {
      folder.emplace(platform::RealFolder::open_exact(below.parent_path()));
    } catch (const std::exception&) {
      continue;  // gone, refused or unreadable: what stands above it decides
    }
    const auto entry = folder->entry_metadata(below.filename().string());
    if (!entry) return errno == ENOENT;
    return below != path && S_ISREG(entry->st_mode);
  }
  return false;
}

// What became of an item's file.
struct Removal {
  enum { removed, missing, kept } outcome;
  std::string reason;  // for kept: why the file could not go
};

// Removes a catalogued file from its real folder: a link at its place goes as a link, and a link
// on the way to it (a source folder replaced by one) is refused. The file is removed through the
// folder that was checked, never again by path, so a folder swapped meanwhile takes nothing else.
Removal remove_from_real_folder(const std::string& file_path) {
  const fs::path path(file_path);
  try {
    if (platform::RealFolder::open_exact(path.parent_path()).remove_file(path.filename())) return {Removal::removed, {}};
    const int error = errno;
    if (error == ENOENT && missing_from_real_folder(path)) return {Removal::missing, {}};
    return {Removal::kept, std::strerror(error)};
  } catch (const std::exception& e) {
    return {Removal::kept, e.what()};
  }
}

// The caller's sync actions inside the purge's transaction: `change` for each of `ids` with a
// server id, in the order given.
db::AlsoInTransaction queue_for(const std::optional<db::MediaOutboxChange>& change, const std::vector<int64_t>& ids) {
  if (!change) return {};
  return [&change, &ids](db::Connection& c) { db::insert_media_outbox_changes(c, *change, ids); };
}

db::AlsoInTransaction marking_cache_removal(db::AlsoInTransaction also) {
  return [also = std::move(also)](db::Connection& c) {
    db::set_setting(c, db::setting::kPurgeCacheRemovalPending, "true");
    if (also) also(c);
  };
}

// The purge's cache files, then the end of the mark; the write lock is taken only for the mark.
void remove_purged_cache_files(db::Database& db, const std::vector<db::MediaPath>& items,
                               const std::optional<std::string>& root) {
  remove_thumbnails_and_previews(items, root);
  try {
    db::delete_setting(*db.lock_write(), db::setting::kPurgeCacheRemovalPending);
  } catch (const std::exception& e) {
    log::warn(log::target::kThumbnail, "Failed to clear the purge's cache mark: {}", e.what());
  }
}

std::vector<int64_t> ids_of(const std::vector<db::MediaPath>& items) {
  std::vector<int64_t> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

}  // namespace

void to_json(Json& j, const DeleteFromDiskResult& r) {
  j = Json::object();
  j["deleted"] = r.deleted;
  j["failed"] = r.failed;
}

void remove_thumbnails_and_previews(const std::vector<db::MediaPath>& items,
                                    const std::optional<std::string>& shared_root) {
  CacheFolders folders(shared_root, false);
  for (const auto& item : items) {
    const CacheLocation location = cache_location(item.file_path, shared_root);
    remove_cache_files(folders, CacheKind::Thumbnail, location, item.id);
    remove_cache_files(folders, CacheKind::Preview, location, item.id);
  }
}

void remove_leftover_cache_files(db::Database& db) {
  try {
    std::vector<db::MediaPath> purged;
    std::optional<std::string> root;
    {
      auto conn = db.lock_read();
      if (!db::get_setting(*conn, db::setting::kPurgeCacheRemovalPending)) return;
      purged = db::list_purged_paths(*conn);
      root = db::read_shared_root(*conn);
    }
    log::info(log::target::kThumbnail, "Removing the cache files of purged items that an ended purge left");
    remove_purged_cache_files(db, purged, root);
  } catch (const std::exception& e) {
    log::warn(log::target::kThumbnail, "Failed to remove the cache files of purged items: {}", e.what());
  }
}

void spawn_leftover_cache_removal(const AppState& app) {
  app.jobs->start(app, Job{"Leftover cache removal", std::nullopt,
                           [](JobContext& ctx) { remove_leftover_cache_files(*ctx.app.db); },
                           [](const AppState&, const std::optional<std::string>&) {}});
}

namespace {

// A purge goes in batches of this many items, each in a write transaction of its own, so a write to
// other items waits at most for one batch.
constexpr size_t kPurgeBatch = 2000;

// Purges `ids` batch by batch. Each batch holds the write lock only for its transaction: `purge`
// marks the pending cache removal, queues its sync actions and turns its rows into tombstones,
// and returns the rows it purged. The cache files go after the last commit, outside the lock: a
// failed transaction must not leave rows that claim thumbnails which are no longer there. A failure
// leaves the batches before it purged, each item whole; the mark makes the next purge remove their
// cache files.
template <typename PurgeBatch>
db::BulkResult purge_in_batches(db::Database& db, const std::vector<int64_t>& ids, PurgeBatch&& purge) {
  remove_leftover_cache_files(db);
  std::optional<std::string> root;
  std::optional<db::MediaOutboxChange> change;
  {
    auto conn = db.lock_read();
    root = db::read_shared_root(*conn);
    change = media_outbox_change(*conn, OutboxAction::media_delete);
  }
  db::BulkResult result;
  std::vector<db::MediaPath> purged;
  for (size_t at = 0; at < ids.size(); at += kPurgeBatch) {
    const std::vector<int64_t> batch(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kPurgeBatch));
    auto conn = db.lock_write();
    result.count += static_cast<uint64_t>(purge(*conn, batch, change, purged));
  }
  if (!purged.empty()) remove_purged_cache_files(db, purged, root);
  return result;
}

}  // namespace

db::BulkResult permanent_delete_media(db::Database& db, const std::vector<int64_t>& ids) {
  std::unordered_set<int64_t> seen;  // an id given twice is purged and counted once
  return purge_in_batches(db, ids,
                          [&](db::Connection& conn, const std::vector<int64_t>& batch,
                              const std::optional<db::MediaOutboxChange>& change, std::vector<db::MediaPath>& purged) {
                            std::vector<int64_t> fresh;
                            for (int64_t id : batch) {
                              if (seen.insert(id).second) fresh.push_back(id);
                            }
                            const std::vector<db::MediaPath> items = db::get_media_paths(conn, fresh);
                            purged.insert(purged.end(), items.begin(), items.end());
                            return db::purge_media(conn, fresh, marking_cache_removal(queue_for(change, batch)));
                          });
}

db::BulkResult empty_trash(db::Database& db) {
  std::vector<int64_t> ids;
  // Read where the purge writes: a move to the trash still being written is waited for and emptied too.
  for (const auto& item : db::list_trash_paths(*db.lock_write())) ids.push_back(item.id);
  std::sort(ids.begin(), ids.end());  // the sync actions go in the order of the items' ids
  return purge_in_batches(db, ids,
                          [](db::Connection& conn, const std::vector<int64_t>& batch,
                             const std::optional<db::MediaOutboxChange>& change, std::vector<db::MediaPath>& purged) {
                            // An item restored since the list was read stays.
                            const std::vector<db::MediaPath> items = db::trash_paths_among(conn, batch);
                            purged.insert(purged.end(), items.begin(), items.end());
                            std::vector<int64_t> still = ids_of(items);
                            std::sort(still.begin(), still.end());
                            return db::purge_media(conn, still, marking_cache_removal(queue_for(change, still)));
                          });
}

namespace {

// The checks and the row removals of a deletion from disk, on the write connection its caller holds.
class DiskDeletion {
 public:
  DiskDeletion(db::Connection& conn, const std::vector<int64_t>& ids)
      : conn_(conn),
        root_(db::read_shared_root(conn)),
        sources_(db::get_media_source_ids(conn, ids)),
        change_(media_outbox_change(conn, OutboxAction::media_delete)),
        source_folders_(db::list_source_folders(conn)),
        presence_(source_folders_),
        confinement_(source_folders_) {}

  // What becomes of one item's file: removed here, missing already, or kept (an entry of `failed`).
  Removal remove(const db::MediaPath& item) {
    const FileState state = presence_check(item);
    if (state.check == FileCheck::Unreachable) return {Removal::kept, state.reason};
    if (state.check == FileCheck::Gone) return {Removal::missing, {}};
    if (!confinement_.hold(item.file_path)) return {Removal::kept, kOutsideTheSources};
    return remove_from_real_folder(item.file_path);
  }

  // Whether an item's file is gone: not found where it should be, and missing from its real folder.
  bool gone(const db::MediaPath& item) {
    return presence_check(item).check == FileCheck::Gone && missing_from_real_folder(item.file_path);
  }

  // Marks the batch whose files are about to go (the mark reaches the catalogue first).
  void mark(const std::vector<int64_t>& batch) { db::set_setting(conn_, db::setting::kDiskDeletionPending, Json(batch).dump()); }

  // Removes the rows of the items whose files went, with their sync changes and the mark, in one
  // transaction, then their thumbnails and previews.
  void remove_rows(const std::vector<db::MediaPath>& gone) {
    const std::vector<int64_t> ids = ids_of(gone);
    if (ids.empty()) return db::delete_setting(conn_, db::setting::kDiskDeletionPending);
    db::purge_media_rows(conn_, ids, [&, queue = queue_for(change_, ids)](db::Connection& c) {
      db::delete_setting(c, db::setting::kDiskDeletionPending);
      if (queue) queue(c);
    });
    remove_thumbnails_and_previews(gone, root_);
  }

 private:
  FileState presence_check(const db::MediaPath& item) {
    const auto source = sources_.find(item.id);
    return presence_.check(item.file_path, source == sources_.end() ? std::nullopt : std::optional(source->second));
  }

  db::Connection& conn_;
  const std::optional<std::string> root_;
  const std::unordered_map<int64_t, int64_t> sources_;
  const std::optional<db::MediaOutboxChange> change_;
  const std::vector<std::pair<int64_t, std::string>> source_folders_;
  FilePresence presence_;
  const SourceFolders confinement_;
};

}  // namespace

std::vector<int64_t> finish_killed_disk_deletion(db::Connection& conn) {
  const auto pending = db::get_setting(conn, db::setting::kDiskDeletionPending);
  if (!pending) return {};
  std::vector<int64_t> ids;
  try {
    ids = Json::parse(*pending).get<std::vector<int64_t>>();
  } catch (const std::exception&) {
    let_go("a mark that cannot be read names no item; it is removed");
  }
  log::info(log::target::kCommands, "Removing the rows of files that an ended deletion from disk removed");
  DiskDeletion deletion(conn, ids);
  std::vector<db::MediaPath> gone;
  for (const auto& item : db::get_media_paths(conn, ids)) {
    if (deletion.gone(item)) gone.push_back(item);
  }
  deletion.remove_rows(gone);
  return ids_of(gone);
}

DeleteFromDiskResult delete_from_disk(db::Connection& conn, const std::vector<int64_t>& ids) {
  DeleteFromDiskResult result;
  if (ids.empty()) return result;
  // The items asked for whose rows that finish removes count as deleted: their files went.
  const std::vector<int64_t> finished = finish_killed_disk_deletion(conn);
  const std::unordered_set<int64_t> asked(ids.begin(), ids.end());
  result.deleted = std::count_if(finished.begin(), finished.end(), [&](int64_t id) { return asked.contains(id); });
  const std::vector<db::MediaPath> items = db::get_media_paths(conn, ids);
  if (items.empty()) return result;
  DiskDeletion deletion(conn, ids);

  // The items in the order asked for, each once: their files go, and their rows and sync changes
  // are queued, in that order.
  std::unordered_map<int64_t, const db::MediaPath*> by_id;
  for (const auto& item : items) by_id.emplace(item.id, &item);
  std::vector<const db::MediaPath*> ordered;
  for (int64_t id : ids) {
    const auto found = by_id.find(id);
    if (found == by_id.end() || !found->second) continue;
    ordered.push_back(found->second);
    found->second = nullptr;
  }

  // In batches, as the purge: the rows of a batch's files go right after them, with their sync
  // changes; a kill in between leaves the batch's mark, and the next start removes those rows.
  for (size_t at = 0; at < ordered.size(); at += kPurgeBatch) {
    const size_t end = std::min(ordered.size(), at + kPurgeBatch);
    std::vector<int64_t> batch;
    for (size_t i = at; i < end; ++i) batch.push_back(ordered[i]->id);
    deletion.mark(batch);
    std::vector<Removal> removals;
    for (size_t i = at; i < end; ++i) removals.push_back(deletion.remove(*ordered[i]));
    // The rows go (and are announced to other PCs) exactly for the files that went: those removed
    // here, and those still missing from their real folders now (a folder moved away while it was
    // looked at and back since brings its files back).
    std::vector<db::MediaPath> gone;
    for (size_t i = at; i < end; ++i) {
      const db::MediaPath& item = *ordered[i];
      const Removal& removal = removals[i - at];
      if (removal.outcome == Removal::kept) result.failed.push_back(fmt::format("{}: {}", item.file_path, removal.reason));
      else if (removal.outcome == Removal::removed || missing_from_real_folder(item.file_path)) gone.push_back(item);
    }
    deletion.remove_rows(gone);
    result.deleted += gone.size();
  }
  return result;
}

}  // namespace velvio::services
