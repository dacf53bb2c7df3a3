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

// The purge's cache files, then the end of the mark.
void remove_purged_cache_files(db::Connection& conn, const std::vector<db::MediaPath>& items,
                               const std::optional<std::string>& root) {
  remove_thumbnails_and_previews(items, root);
  try {
    db::delete_setting(conn, db::setting::kPurgeCacheRemovalPending);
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

void remove_leftover_cache_files(db::Connection& conn) {
  try {
    if (!db::get_setting(conn, db::setting::kPurgeCacheRemovalPending)) return;
    log::info(log::target::kThumbnail, "Removing the cache files of purged items that an ended purge left");
    remove_purged_cache_files(conn, db::list_purged_paths(conn), db::read_shared_root(conn));
  } catch (const std::exception& e) {
    log::warn(log::target::kThumbnail, "Failed to remove the cache files of purged items: {}", e.what());
  }
}

// The cache files go only after the commit: a failed transaction must not leave rows that claim
// thumbnails which are no longer there.
// The sync actions are queued in the purge's own transaction, so they commit with it.
db::BulkResult permanent_delete_media(db::Connection& conn, const std::vector<int64_t>& ids) {
  remove_leftover_cache_files(conn);
  const std::vector<db::MediaPath> items = db::get_media_paths(conn, ids);
  const auto root = db::read_shared_root(conn);
  const auto change = media_outbox_change(conn, OutboxAction::media_delete);
  db::BulkResult result;
  result.count = static_cast<uint64_t>(db::purge_media(conn, ids, marking_cache_removal(queue_for(change, ids))));
  remove_purged_cache_files(conn, items, root);
  return result;
}

db::BulkResult empty_trash(db::Connection& conn) {
  remove_leftover_cache_files(conn);
  const std::vector<db::MediaPath> items = db::list_trash_paths(conn);
  const auto root = db::read_shared_root(conn);
  const auto change = media_outbox_change(conn, OutboxAction::media_delete);
  db::AlsoInTransaction queue;
  if (change) queue = [&change](db::Connection& c) { db::insert_trash_outbox_changes(c, *change); };
  db::BulkResult result;
  result.count = static_cast<uint64_t>(db::purge_trash(conn, marking_cache_removal(queue)));
  remove_purged_cache_files(conn, items, root);
  return result;
}

DeleteFromDiskResult delete_from_disk(db::Connection& conn, const std::vector<int64_t>& ids) {
  const std::vector<db::MediaPath> items = db::get_media_paths(conn, ids);
  DeleteFromDiskResult result;
  if (items.empty()) return result;
  const auto root = db::read_shared_root(conn);
  const auto sources = db::get_media_source_ids(conn, ids);
  const auto change = media_outbox_change(conn, OutboxAction::media_delete);
  FilePresence presence(db::list_source_folders(conn));
  auto check = [&](const db::MediaPath& item) {
    const auto source = sources.find(item.id);
    return presence.check(item.file_path, source == sources.end() ? std::nullopt : std::optional(source->second));
  };

  for (const auto& item : items) {
    const FileState state = check(item);
    if (state.check == FileCheck::Gone) {
      ++result.deleted;
    } else if (state.check == FileCheck::Unreachable) {
      result.failed.push_back(fmt::format("{}: {}", item.file_path, state.reason));
    } else if (const auto failure = remove_from_real_folder(item.file_path)) {
      result.failed.push_back(fmt::format("{}: {}", item.file_path, *failure));
    } else {
      ++result.deleted;
    }
  }

  // Only the rows of files that are gone now go, and only they are announced to other PCs.
  std::vector<db::MediaPath> gone;
  for (const auto& item : items) {
    if (check(item).check == FileCheck::Gone) gone.push_back(item);
  }
  const std::vector<int64_t> gone_ids = ids_of(gone);
  const std::unordered_set<int64_t> removed(gone_ids.begin(), gone_ids.end());
  std::vector<int64_t> announced;  // the ids given, in order, whose rows go
  std::copy_if(ids.begin(), ids.end(), std::back_inserter(announced), [&](int64_t id) { return removed.contains(id); });
  db::purge_media_rows(conn, gone_ids, queue_for(change, announced));
  remove_thumbnails_and_previews(gone, root);
  return result;
}

}  // namespace velvio::services
