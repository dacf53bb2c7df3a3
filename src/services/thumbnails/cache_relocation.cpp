// The move of the cache files to a new shared root: see cache_relocation.h.
#include "services/thumbnails/cache_relocation.h"

#include <algorithm>
#include <span>

#include "core/log.h"
#include "core/log_targets.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/cache_paths.h"

namespace velvio::services {

namespace {

// Ids per update statement and per `thumbnail-ready`.
constexpr size_t kMarkBatch = 500;

constexpr const char* kTarget = log::target::kThumbnail;

// The relative path alone is not enough: under two different roots a file can have the same one,
// yet its cache files lie in different folders.
bool same_location(const CacheLocation& a, const CacheLocation& b) {
  return a.relative_path == b.relative_path && a.shared_root == b.shared_root;
}

// Moves one cache file of the item to its new place; true when the new place holds one afterwards.
// A file that is there already (another PC of the library made it) is kept, and the old one goes.
bool move_cache_file(CacheFolders& from, CacheFolders& to, CacheKind kind, const db::MediaPath& item,
                     const CacheRelocation& relocation) {
  // Any failure ends as false and a warning, so one bad item does not stop the rest of the job.
  try {
    // The target comes first: if it is refused, the exception leaves the old file untouched.
    const platform::FileBelow target = to.file(kind, cache_location(item.file_path, relocation.to_root), item.id);
    std::optional<platform::FileBelow> source;
    // An old folder that cannot be opened is no failure here, as the new place may already hold
    // the file.
    try {
      source.emplace(from.file(kind, cache_location(item.file_path, relocation.from_root), item.id));
    } catch (const std::exception& e) {
      log::debug(kTarget, "No old cache folder for {}: {}", item.id, e.what());
    }
    if (target.folder.has(target.relative)) {
      if (source) source->folder.remove_file(source->relative);
      return true;
    }
    if (!source || !source->folder.has(source->relative)) return false;
    target.folder.move_file_in(source->path(), target.relative);
    return true;
  } catch (const std::exception& e) {
    log::warn(kTarget, "Could not move the cache file of {} to the shared root: {}", item.file_path, e.what());
    return false;
  }
}

// Announces a batch only after the catalogue has accepted it. The list is emptied even on failure,
// so those items are not tried again and keep the mark begin_cache_relocation gave them.
void mark_moved(JobContext& job, std::vector<int64_t>& moved) {
  if (moved.empty()) return;
  try {
    db::mark_thumbnails_made(job.connection(), moved);
    emit_quietly(job.app, Event::thumbnail_ready, Json{{"media_ids", moved}});
  } catch (const std::exception& e) {
    log::warn(kTarget, "Could not mark {} moved thumbnails as made: {}", moved.size(), e.what());
  }
  moved.clear();
}

}  // namespace

CacheRelocation begin_cache_relocation(db::Connection& conn, std::optional<std::string> from_root,
                                       std::optional<std::string> to_root) {
  CacheRelocation relocation{{}, std::move(from_root), std::move(to_root)};
  for (db::MediaPath& item : db::select_media_with_thumbnails(conn)) {
    // With no old root and new root /a, /a/x.jpg goes from (/a/x.jpg, no root) to (x.jpg, /a) and
    // is listed; /b/y.jpg has the same location both times and is left out.
    if (!same_location(cache_location(item.file_path, relocation.from_root), cache_location(item.file_path, relocation.to_root)))
      relocation.items.push_back(std::move(item));
  }
  std::vector<int64_t> ids;
  ids.reserve(relocation.items.size());
  for (const auto& item : relocation.items) ids.push_back(item.id);
  // 1,200 ids go in three statements, of 500, 500 and 200.
  for (size_t start = 0; start < ids.size(); start += kMarkBatch) {
    db::mark_thumbnails_not_made(conn, std::span(ids).subspan(start, std::min(kMarkBatch, ids.size() - start)));
  }
  return relocation;
}

Job cache_relocation_job(CacheRelocation relocation) {
  // Both callbacks share one relocation, which must outlive this call.
  auto shared = std::make_shared<CacheRelocation>(std::move(relocation));
  return Job{"move_thumbnails_to_shared_root", std::nullopt,
             [shared](JobContext& job) {
               // Old folders are only opened, new ones are made when missing. Both objects last
               // for the whole loop, so each folder is checked once.
               CacheFolders from(shared->from_root, false), to(shared->to_root, true);
               std::vector<int64_t> moved;
               for (const db::MediaPath& item : shared->items) {
                 // Leaves the loop rather than the job, so the items moved so far are still marked
                 // below.
                 if (job.stop_requested()) break;
                 if (move_cache_file(from, to, CacheKind::Thumbnail, item, *shared)) moved.push_back(item.id);
                 // The result is dropped: only a thumbnail in place counts an item as moved.
                 move_cache_file(from, to, CacheKind::Preview, item, *shared);
                 if (moved.size() >= kMarkBatch) mark_moved(job, moved);
               }
               mark_moved(job, moved);
             },
             [shared](const AppState&, const std::optional<std::string>&) {
               log::info(kTarget, "Moved the cache files of {} items to their new place", shared->items.size());
             }};
}

void start_cache_relocation(CacheRelocation relocation, const AppState& app) {
  if (relocation.items.empty()) return;
  app.jobs->start(app, cache_relocation_job(std::move(relocation)));
}

}  // namespace velvio::services
