// Thumbnails made again on another PC; see thumbnail_regen.h.
#include "sync/thumbnail_regen.h"

#include <filesystem>
#include <vector>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/media_processing.h"
#include "services/thumbnails/cache_paths.h"
#include "services/thumbnails/thumbnail.h"
#include "sync/events.h"
#include "platform/file_io.h"

namespace velvio::sync {

// Walks the list once, finding or making each thumbnail file, and only then records the successes
// in the catalogue and sends the event. Each item's failure is logged and counted without ending
// the run. Ids gathered in `made` carry the results from the file work to the marking, so items
// finished before a stop are still marked and reported.
int64_t regenerate_synced_thumbnails(EventSink& events, const RegenerationList& entries,
                                     const std::optional<std::string>& shared_root, int64_t total,
                                     const db::Database& database,
                                     const std::optional<std::filesystem::path>& bin_dir, std::stop_token stop) {
  namespace fs = std::filesystem;
  int64_t ok = 0, failed = 0, done = 0;
  std::vector<int64_t> made;
  services::CacheFolders folders(shared_root, true);  // checked once for the whole list
  for (const db::MediaFile& entry : entries) {
    if (stop.stop_requested()) break;
    ++done;
    std::optional<platform::FileBelow> target;
    try {
      target.emplace(folders.file(services::CacheKind::Thumbnail, services::cache_location(entry.file_path, shared_root),
                                  entry.id));
    } catch (const std::exception&) {
      let_go("reported below as a path that cannot be computed");
    }
    // An empty target means the path computation threw; the item counts as failed and the loop
    // goes on.
    if (!target) {
      ++failed;
      log::warn(log::target::kSync, "Failed to compute thumbnail path for media {}", entry.id);
    } else if (target->folder.has(target->relative)) {
      // A file already in place counts as a success and is marked too, though nothing is drawn.
      ++ok;
      made.push_back(entry.id);
    } else {
      try {
        // The callback draws into the path that store hands it, not into the target itself.
        folders.store(*target, [&](const fs::path& fresh) {
          if (services::is_video_file(entry.file_path)) {
            services::generate_video_thumbnail(entry.file_path, fresh, bin_dir);
          } else {
            services::generate_thumbnail(entry.file_path, fresh, false, bin_dir);
          }
        });
        ++ok;
        made.push_back(entry.id);
      } catch (const std::exception& e) {
        ++failed;
        log::warn(log::target::kSync, "Failed to regenerate thumbnail for media {}: {}", entry.id, e.what());
      }
    }
    // `done` counts failures too. With a total of 120 this logs at 50 and 100; a list of 11 to 49
    // items reaches no multiple of 50 and logs nothing here.
    if (total > 10 && done % 50 == 0) {
      log::info(log::target::kSync, "Thumbnail regen progress: {}/{} ({} ok, {} failed)", done, total, ok, failed);
    }
  }
  if (!made.empty()) {
    try {
      // Opened after the loop, so no connection is held during the slow picture and video work.
      auto conn = database.open_job_connection();
      for (int64_t id : made) {
        // Caught per item, so one failed update does not keep the later ids from being marked.
        try {
          db::mark_thumbnail_regenerated(*conn, id);
        } catch (const db::DbError&) {
          let_go("the item stays unmarked as regenerated");
        }
      }
      log::info(log::target::kSync, "Marked {} thumbnails as generated in DB", made.size());
    } catch (const std::exception&) {
      let_go("the items stay unmarked; the event still reports the files made or found");
    }
  }
  log::info(log::target::kSync, "Batch thumbnail regen complete: {}/{} succeeded", ok, total);
  // Sent even when the run was stopped, nothing succeeded or the marking failed.
  emit_sync_update(events, Json{{"thumbnails_regenerated", ok}});
  return ok;
}

}  // namespace velvio::sync
