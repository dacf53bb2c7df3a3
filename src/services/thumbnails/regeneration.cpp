// Forced regeneration of selected items: see regeneration.h.
#include "services/thumbnails/regeneration.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/media_processing.h"
#include "db/settings.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/cache_paths.h"
#include "services/date_guess.h"
#include "services/exif.h"
#include "services/jobs/pool.h"
#include "services/sync_outbox.h"
#include "platform/file_io.h"
#include "platform/system.h"

namespace velvio::services {

namespace fs = std::filesystem;

namespace {


// Workers leave their findings here in memory, and write_results puts them in the catalogue
// afterwards, on the job's own thread.
struct ItemResult {
  int64_t id = 0;
  bool thumbnail_ok = false;
  // Stays empty for a video, for a file that is gone and for EXIF that cannot be read.
  std::optional<ExifData> exif;
  std::optional<std::string> guessed_date;
};

// A path that cannot be examined, for example for lack of rights, counts as absent too.
bool file_exists(const std::string& path) {
  struct stat st;
  return platform::os().stat(path.c_str(), &st) == 0;
}


// The state that the pool's workers share during one run: two atomic counters, and a result list
// under a mutex. It keeps references to the run, the app and the workers, so these must outlive
// it.
class RegenerationRun {
 public:
  RegenerationRun(const Regeneration& run, const AppState& app, const MediaWorkers& workers)
      : run_(run), app_(app), workers_(workers), caches_(run.shared_root, true) {}

  // A finished item raises exactly one of the two, so their sum is the number of finished items.
  std::atomic<int64_t> succeeded{0}, failed{0};

  // The per-item work, run by the pool's workers.
  void regenerate_media_item(const db::MediaFile& item) {
    ItemResult result;
    result.id = item.id;
    try {
      const CacheLocation location = cache_location(item.file_path, run_.shared_root);
      SharedDecode decode;  // one decode of the photo for its thumbnail and its preview
      // A failure here comes back as false, not as an exception, so the preview and EXIF steps
      // still run.
      result.thumbnail_ok = regenerate_thumbnail(item, location, decode);
      if (item.media_type == "photo") {
        regenerate_preview(item, location, decode);
        if (file_exists(item.file_path)) {
          try {
            result.exif = workers_.exif(item.file_path);
          } catch (const Error&) {
            let_go("no readable EXIF: a date may still be guessed");
          }
        }
      }
    } catch (const std::exception& e) {  // anything unexpected is this item's failure alone
      log::warn(log::target::kCommands, "Failed to regenerate thumbnail for {}: {}", item.file_path, e.what());
      // An exception after the thumbnail step lands here too, so the item counts as failed even if
      // its new thumbnail is already in place.
      result.thumbnail_ok = false;
    }
    // Runs for videos and failed items too. EXIF without a date can leave both `exif` and
    // `guessed_date` set, and both are then written.
    if (!result.exif || !result.exif->date_taken) result.guessed_date = guess_date_from_path(item.file_path);

    ++(result.thumbnail_ok ? succeeded : failed);
    {
      std::lock_guard lock(results_mutex_);
      results_.push_back(std::move(result));
    }
    // The increment and these loads are not one atomic step: when two workers finish together,
    // both may report 2 and none reports 1. With 5 ids given and 4 found, the count ends at 4 of
    // 5.
    const int64_t completed = succeeded.load() + failed.load();
    emit_quietly(app_, Event::regen_thumbnail_progress, Json{{"completed", completed}, {"total", run_.total}});
  }

  // Gives the results in the order the items finished, not that of the selection, and is called
  // once the pool is done.
  std::vector<ItemResult> take_results() {
    std::lock_guard lock(results_mutex_);
    return std::move(results_);
  }

 private:
  // Each file is made in the run's private folder and moved over the old one; on failure the old
  // file stays as it was.
  bool regenerate_thumbnail(const db::MediaFile& item, const CacheLocation& location, SharedDecode& decode) {
    try {
      caches_.store(caches_.file(CacheKind::Thumbnail, location, item.id), [&](const fs::path& fresh) {
        if (item.media_type == "video") workers_.video_thumbnail(item.file_path, fresh);
        else workers_.thumbnail(item.file_path, fresh, true, &decode);
      });
      return true;
    } catch (const std::exception& e) {
      log::warn(log::target::kCommands, "Failed to regenerate thumbnail for {}: {}", item.file_path, e.what());
      return false;
    }
  }

  // A failed preview is logged and leaves the item's success as it is: success is about the
  // thumbnail.
  void regenerate_preview(const db::MediaFile& item, const CacheLocation& location, SharedDecode& decode) {
    try {
      caches_.store(caches_.file(CacheKind::Preview, location, item.id),
                    [&](const fs::path& fresh) { workers_.preview(item.file_path, fresh, &decode); });
    } catch (const std::exception& e) {
      log::debug(log::target::kCommands, "Preview regen failed for {}: {}", item.id, e.what());
    }
  }

  const Regeneration& run_;
  const AppState& app_;
  const MediaWorkers& workers_;
  CacheFolders caches_;  // checked once for the run
  std::mutex results_mutex_;
  std::vector<ItemResult> results_;
};

// The `fields` of the item's "media_update": the thumbnail, and the EXIF values read, without
// dimensions and position (the batch job sends those).
Json regeneration_fields(const std::optional<ExifData>& exif) {
  Json fields = exif ? exif_change_fields(*exif) : Json::object();
  for (const char* key : {"width", "height", "gps_latitude", "gps_longitude"}) fields.erase(key);
  fields["thumbnail_regenerated"] = true;
  return fields;
}

// Runs one statement of the write pass; its failure is ignored and the next one runs.
template <typename F>
void quietly(F&& statement) {
  try {
    statement();
  } catch (const std::exception&) {
    let_go("a write of the regeneration pass that fails leaves the next ones to run");
  }
}

// Each write stands in its own `quietly`, so a failed EXIF save still lets the item's later marks
// and its queued update through. Items skipped by a stop have no result here, so their rows stay
// untouched.
void write_results(db::Connection& conn, const std::vector<ItemResult>& results) {
  for (const ItemResult& r : results) {
    if (r.thumbnail_ok) quietly([&] { db::mark_thumbnail_regenerated(conn, r.id); });
    if (r.exif) quietly([&] { save_exif_metadata(conn, r.id, *r.exif); });
    // Done for each result, also when the EXIF could not be read or the thumbnail failed.
    quietly([&] { mark_metadata_extracted(conn, r.id); });
    if (r.guessed_date) {
      quietly([&] { db::set_date_taken_if_missing(conn, r.id, *r.guessed_date); });
    }
    quietly([&] { db::clear_preview_generated(conn, r.id); });
    // When the thumbnail failed, EXIF values saved above are not queued as an update here.
    if (r.thumbnail_ok) {
      quietly([&] { queue_media_update(conn, r.id, regeneration_fields(r.exif)); });
    }
  }
}

}  // namespace

// Asks the runner first, so the catalogue is not queried when no batch job runs. The answer holds
// for the moment of the call.
bool overlaps_batch_job(const AppState& app, db::Connection& conn, const std::vector<db::MediaFile>& items) {
  if (!app.jobs->running(JobKind::MediaProcessing)) return false;
  std::vector<int64_t> ids;
  for (const db::MediaFile& item : items) ids.push_back(item.id);
  return db::any_media_pending(conn, ids);
}

Job regeneration_job(Regeneration run, std::optional<MediaWorkers> workers) {
  // Both callbacks of the job need this state, the second one after the first has ended, so they
  // share its ownership.
  struct Shared {
    Regeneration run;
    std::optional<MediaWorkers> workers;
    // Declared last and so destroyed first, because it holds references to the two members above.
    // Null until the work callback has built it.
    std::unique_ptr<RegenerationRun> work;
  };
  auto shared = std::make_shared<Shared>(Shared{std::move(run), std::move(workers), nullptr});
  return Job{"Regeneration", std::nullopt,
             [shared](JobContext& job) {
               if (!shared->workers) shared->workers = media_workers(job.app.ffmpeg_bin_dir);
               shared->work = std::make_unique<RegenerationRun>(shared->run, job.app, *shared->workers);
               RegenerationRun& work = *shared->work;
               const std::vector<db::MediaFile>& items = shared->run.items;
               // Must have ended before the results are taken below. Items done before a stop are
               // written like the others.
               for_each_on_pool(items.size(), job.stop, [&](size_t i) { work.regenerate_media_item(items[i]); });
               write_results(job.connection(), work.take_results());
             },
             [shared](const AppState& app, const std::optional<std::string>&) {
               // `work` is null when the first callback did not get as far as making it; the end
               // is then reported with 0 and 0.
               const int64_t succeeded = shared->work ? shared->work->succeeded.load() : 0;
               const int64_t failed = shared->work ? shared->work->failed.load() : 0;
               log::info(log::target::kCommands,
                         "Regeneration complete: {} succeeded, {} failed (thumbnails + previews + EXIF + dates)",
                         succeeded, failed);
               // Here `completed` counts successes alone, while the progress event counts failures
               // in it as well. With 10 ids, 9 found, and a stop after 5 successes and 1 failure,
               // this sends 5, 1 and 10.
               emit_quietly(app, Event::regen_thumbnail_complete,
                            Json{{"completed", succeeded}, {"failed", failed}, {"total", shared->run.total}});
             }};
}

void start_regeneration(Regeneration run, const AppState& app) {
  app.jobs->start(app, regeneration_job(std::move(run)));
}

}  // namespace velvio::services
