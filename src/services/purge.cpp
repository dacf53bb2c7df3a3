#include "services/purge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

// Removes a catalogued file from its real folder: a link at its place goes as a link, and a link
// on the way to it (a source folder replaced by one) is refused. The reason when it cannot go.
std::optional<std::string> remove_from_real_folder(const std::string& file_path) {
  try {
    const fs::path path(file_path);
    if (platform::RealFolder::open_exact(path.parent_path()).remove_file(path.filename())) return std::nullopt;
    return std::strerror(errno);
  } catch (const std::exception& e) {
    return e.what();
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

DeleteFromDiskResult delete_from_disk(db::Connection& conn, const std::vector<int64_t>& ids) {
  const std::vector<db::MediaPath> items = db::get_media_paths(conn, ids);
  DeleteFromDiskResult result;
  if (items.empty()) return result;
  const auto root = db::read_shared_root(conn);
  const auto sources = db::get_media_source_ids(conn, ids);
  const auto change = media_outbox_change(conn, OutboxAction::media_delete);
  const auto source_folders = db::list_source_folders(conn);
  FilePresence presence(source_folders);
  const SourceFolders confinement(source_folders);
  auto check = [&](const db::MediaPath& item) {
    const auto source = sources.find(item.id);
    return presence.check(item.file_path, source == sources.end() ? std::nullopt : std::optional(source->second));
  };

  for (const auto& item : items) {
    const FileState state = check(item);
    if (state.check == FileCheck::Unreachable) {
      result.failed.push_back(fmt::format("{}: {}", item.file_path, state.reason));
    } else if (state.check == FileCheck::Gone) {
      continue;
    } else if (!confinement.hold(item.file_path)) {
      result.failed.push_back(fmt::format("{}: {}", item.file_path, kOutsideTheSources));
    } else if (const auto failure = remove_from_real_folder(item.file_path)) {
      result.failed.push_back(fmt::format("{}: {}", item.file_path, *failure));
    }
  }

  // Only the rows of files that are gone now go, and only they are counted and announced to other
  // PCs: a folder swapped back meanwhile brings its files back.
  std::vector<db::MediaPath> gone;
  for (const auto& item : items) {
    if (check(item).check == FileCheck::Gone) gone.push_back(item);
  }
  result.deleted = gone.size();
  const std::vector<int64_t> gone_ids = ids_of(gone);
  const std::unordered_set<int64_t> removed(gone_ids.begin(), gone_ids.end());
  std::vector<int64_t> announced;  // the ids given, in order, whose rows go
  std::copy_if(ids.begin(), ids.end(), std::back_inserter(announced), [&](int64_t id) { return removed.contains(id); });
  db::purge_media_rows(conn, gone_ids, queue_for(change, announced));
  remove_thumbnails_and_previews(gone, root);
  return result;
}

}  // namespace velvio::services
