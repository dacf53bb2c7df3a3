// The thumbnail batch job: see thumbnail_job.h.
#include "services/thumbnails/thumbnail_job.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/media_processing.h"
#include "db/settings.h"
#include "platform/cloud_pin.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/cache_paths.h"
#include "services/jobs/pool.h"
#include "services/jobs/progress.h"
#include "services/shared_folder.h"
#include "services/sync_outbox.h"
#include "services/thumbnails/thumbnail.h"
#include "platform/cloud_files.h"
#include "platform/file_io.h"
#include "utils/shared_root.h"
#include "platform/system.h"

namespace velvio::services {

namespace fs = std::filesystem;

namespace {

// Works through pending media in batches: rows are selected from the catalogue, pool workers make
// each item's thumbnail and preview and read its EXIF data, and after each chunk the collected
// results are written back and sync changes queued. One MediaRun carries the atomic counters and
// mutex-guarded lists from the workers to the code that writes them, so the per-item work itself
// does not use the database connection. Once the batch loop ends, the OneDrive sources that were
// read are handed back. The completion callback then turns the run's counts into the final event,
// also when the run threw or was never created.
constexpr size_t kMaxErrorTexts = 10;
// Thumbnails made meanwhile are announced together at most this often; the first at once.
constexpr std::chrono::milliseconds kReadyInterval{200};

using PendingRow = db::PendingMedia;

// What a worker leaves for write_results, one per item that was not skipped as cloud-only.
// exif_done with an empty exif means that the photo is to be marked extracted without values;
// exif_done false leaves its EXIF state alone.
struct ThumbnailResult {
  int64_t id = 0;
  bool thumbnail_ok = false;
  bool exif_done = false;
  std::optional<ExifData> exif;
  bool disk_failed = false;  // the cache's disk failed (full...): the item stays pending
};

// A stat that fails for whatever reason counts as absent. Symbolic links are followed, so a
// dangling link is absent too.
bool file_present(const std::string& path) {
  struct stat st;
  return platform::os().stat(path.c_str(), &st) == 0;
}

// One run's shared state: the counters the pool's workers add to and the three lists.
class MediaRun {
 public:
  // The run keeps references to app and workers, so both must outlive it. caches_ is built from
  // the member shared_root_, not from the parameter, which has been moved from by then; this
  // relies on shared_root_ being declared before caches_.
  MediaRun(const AppState& app, const MediaWorkers& workers, std::optional<std::string> shared_root)
      : app_(app), workers_(workers), shared_root_(std::move(shared_root)), caches_(shared_root_, true) {}

  // completed counts items of every outcome, while generated, failed and skipped_cloud split them
  // by outcome. total grows with each batch selected, so it is not known in full at the start.
  std::atomic<int64_t> total{0}, completed{0}, generated{0}, failed{0}, skipped_cloud{0};
  int64_t update_failures = 0;  // made, but the catalogue did not take it: failed, not generated

  // The run's counts as its summary gives them: every item is generated, failed or skipped.
  int64_t generated_and_stored() const { return generated.load() - update_failures; }
  // With 10 thumbnails made, 1 of them refused by the catalogue, and 2 failed in the workers, the
  // summary gives 9 generated and 3 failed, so the sum stays 12.
  int64_t all_failed() const { return failed.load() + update_failures; }

  // Only the first ten texts are kept; later failures still count but leave no text. The lock is
  // needed because several workers can fail at once.
  void add_error(std::string text) {
    std::lock_guard lock(errors_mutex_);
    if (errors_.size() < kMaxErrorTexts) errors_.push_back(std::move(text));
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(errors_mutex_);
    return errors_;
  }
  // Moving the vector out leaves the member empty, so the next chunk starts a new list and no
  // result is written twice.
  std::vector<ThumbnailResult> take_results() {
    std::lock_guard lock(results_mutex_);
    return std::move(results_);
  }
  std::vector<std::string> take_onedrive_paths() {
    std::lock_guard lock(onedrive_mutex_);
    return std::move(onedrive_paths_);
  }

  // The caller passes done, so a worker reports the very number it reached even if others have
  // finished items since. The failed count here covers the workers' failures only; refused
  // catalogue updates join it in the summary.
  void send_progress(int64_t done, const std::string& current_file = "") const {
    emit_quietly(app_, Event::thumbnail_progress, ThumbnailProgress{total.load(), done, failed.load(), current_file});
  }

  // The per-row work, run by the pool's workers.
  void process_thumbnail_item(const PendingRow& row);

  // Sends `thumbnail-ready` with the items whose thumbnails were made since the last one, so the
  // page shows them before the batch ends.
  void announce_ready();

 private:
  // read_file becomes true once the source is about to be read, and disk_failed when the cache's
  // disk was the cause. Neither is ever set back to false here, so the caller must start with both
  // false.
  bool make_thumbnail(const PendingRow& row, SharedDecode& decode, bool& read_file, bool& disk_failed);
  void make_preview(const PendingRow& row, SharedDecode& decode, bool& read_file);
  void finish_item();
  void thumbnail_made(int64_t id);

  const AppState& app_;
  const MediaWorkers& workers_;
  const std::optional<std::string> shared_root_;
  CacheFolders caches_;  // checked once for the run
  mutable std::mutex errors_mutex_, results_mutex_, onedrive_mutex_, ready_mutex_;
  std::vector<int64_t> ready_ids_;
  // Starts at the clock's epoch, which normally lies more than the interval back, so the first
  // thumbnail is announced without waiting.
  std::chrono::steady_clock::time_point last_ready_{};
  std::vector<std::string> errors_;
  std::vector<ThumbnailResult> results_;
  std::vector<std::string> onedrive_paths_;
};

// True means that the thumbnail is there, whether made now or earlier. Every false, except for a
// disk failure, leads write_results to mark the item as failed.
bool MediaRun::make_thumbnail(const PendingRow& row, SharedDecode& decode, bool& read_file, bool& disk_failed) {
  if (row.thumbnail_generated) return true;
  std::optional<platform::FileBelow> destination;
  try {
    destination.emplace(caches_.file(CacheKind::Thumbnail, cache_location(row.file_path, shared_root_), row.id));
  } catch (const std::exception& e) {
    add_error(fmt::format("{}: Failed to compute thumbnail path: {}", row.file_path, e.what()));
    return false;
  }
  // The file exists although the row does not say so. Returning true lets write_results bring the
  // catalogue up to date, and since the source was not opened, read_file stays as it was.
  if (destination->folder.has(destination->relative)) return true;
  // Set before the attempt, so that a source read by a failed attempt is handed back to the cloud
  // client too.
  read_file = true;
  try {
    caches_.store(*destination, [&](const fs::path& fresh) {
      if (row.media_type == "video") workers_.video_thumbnail(row.file_path, fresh);
      else workers_.thumbnail(row.file_path, fresh, false, &decode);
    });
    return true;
  } catch (const std::exception& e) {
    add_error(fmt::format("{}: {}", row.file_path, message_with_reason(e)));
    // A full disk says nothing about the photo, so this keeps write_results from marking the item
    // as failed.
    disk_failed = platform::is_disk_failure(e);
    return false;
  }
}

// A failure here changes neither the item's result nor the error list; at most it leaves a debug
// line.
void MediaRun::make_preview(const PendingRow& row, SharedDecode& decode, bool& read_file) {
  std::optional<platform::FileBelow> destination;
  try {
    destination.emplace(caches_.file(CacheKind::Preview, cache_location(row.file_path, shared_root_), row.id));
  } catch (const std::exception&) {
    return;  // made later on demand
  }
  if (destination->folder.has(destination->relative)) return;
  read_file = true;
  try {
    caches_.store(*destination, [&](const fs::path& fresh) { workers_.preview(row.file_path, fresh, &decode); });
  } catch (const std::exception& e) {
    log::debug(log::target::kCommands, "Preview gen failed for {} (will retry lazily): {}", row.id, e.what());
  }
}

void MediaRun::process_thumbnail_item(const PendingRow& row) {
  // Checked before anything opens the file, since reading a cloud-only file would make the cloud
  // client download it. A missing file is not skipped here but goes on through the normal path.
  if (file_present(row.file_path) && platform::is_cloud_placeholder(row.file_path) == platform::CloudFileState::CloudOnly) {
    ++skipped_cloud;  // stays pending; no result
    finish_item();
    return;
  }
  ThumbnailResult result;
  result.id = row.id;
  bool read_file = false;
  try {
    // Nothing of such a file is read: no thumbnail, no preview, no EXIF values for the server.
    if (leads_outside_shared_folder(row.file_path, shared_root_)) throw Error(kLeadsOutsideSharedFolder);
    SharedDecode decode;  // one decode of the photo for its thumbnail and its preview
    result.thumbnail_ok = make_thumbnail(row, decode, read_file, result.disk_failed);
    if (result.thumbnail_ok) thumbnail_made(row.id);  // the page shows it while the preview is made
    // Does not depend on the thumbnail's success. When the thumbnail was decoded through decode,
    // the preview reuses that picture.
    if (row.media_type == "photo") make_preview(row, decode, read_file);
    if (row.media_type == "photo" && !row.metadata_extracted) {
      // Set before the file is looked for, so a photo whose file is missing or has no readable
      // EXIF is marked extracted as well.
      result.exif_done = true;
      if (file_present(row.file_path)) {
        read_file = true;
        try {
          result.exif = workers_.exif(row.file_path);
        } catch (const Error&) {
          let_go("no readable EXIF: the item is marked extracted without values");
        }
      }
    }
  } catch (const std::exception& e) {  // anything unexpected is this item's failure alone
    add_error(fmt::format("{}: {}", row.file_path, e.what()));
    // Replaces whatever was gathered before the throw: no EXIF values are stored, and with
    // disk_failed false the item is marked as failed.
    result = ThumbnailResult{row.id, false, false, std::nullopt};
  } catch (...) {
    add_error(fmt::format("{}: unexpected failure", row.file_path));
    result = ThumbnailResult{row.id, false, false, std::nullopt};
  }
  // The conditional yields one of the two atomics itself, so the increment is atomic.
  ++(result.thumbnail_ok ? generated : failed);
  // An item whose pictures already existed and whose EXIF was not needed was never read, so there
  // is nothing to hand back.
  if (read_file && row.file_path.find("OneDrive") != std::string::npos) {
    std::lock_guard lock(onedrive_mutex_);
    onedrive_paths_.push_back(row.file_path);
  }
  {
    std::lock_guard lock(results_mutex_);
    results_.push_back(std::move(result));
  }
  finish_item();
}

// Within the interval the id just waits for a later thumbnail or for the end of the chunk. With
// thumbnails 50, 120 and 210 ms after the last announcement, the third sends all three ids. The
// inner block releases the mutex before announce_ready locks it again; calling it inside would
// deadlock.
void MediaRun::thumbnail_made(int64_t id) {
  {
    std::lock_guard lock(ready_mutex_);
    ready_ids_.push_back(id);
    if (platform::os().steady_now() - last_ready_ < kReadyInterval) return;
  }
  announce_ready();
}

void MediaRun::announce_ready() {
  std::vector<int64_t> ids;
  {
    std::lock_guard lock(ready_mutex_);
    // Another worker may have sent the ids between the check in thumbnail_made and this lock.
    if (ready_ids_.empty()) return;
    // The ids are swapped out under the lock and sent after it is released, so a slow send does
    // not hold up the other workers.
    ids.swap(ready_ids_);
    last_ready_ = platform::os().steady_now();
  }
  emit_quietly(app_, Event::thumbnail_ready, Json{{"media_ids", ids}});
}

void MediaRun::finish_item() {
  // The atomic increment gives each worker a different number, so no two of them report the same
  // step.
  int64_t done = ++completed;
  if (is_progress_step(done, total.load(), 10)) send_progress(done);
}

// The catalogue statements for a chunk's results, in their order, each on its own.
void write_results(db::Connection& conn, MediaRun& run, const std::vector<ThumbnailResult>& results) {
  // Holds only the ids that the catalogue accepted, so other devices are not told of a thumbnail
  // that is not recorded here.
  std::vector<int64_t> updated;
  for (const ThumbnailResult& r : results) {
    if (r.thumbnail_ok) {
      try {
        db::mark_thumbnail_made(conn, r.id);
        updated.push_back(r.id);
      } catch (const std::exception& e) {
        run.add_error(fmt::format("DB update failed for {}: {}", r.id, e.what()));
        ++run.update_failures;
      }
    } else if (!r.disk_failed) {
      try {
        db::mark_thumbnail_failed(conn, r.id);
      } catch (const std::exception&) {
        let_go("the item stays pending and is tried again");
      }
    }
    // Independent of the thumbnail: a photo whose thumbnail failed still gets its EXIF values
    // stored.
    if (r.exif_done) {
      try {
        if (r.exif) save_exif_metadata(conn, r.id, *r.exif);
        else mark_metadata_extracted(conn, r.id);
      } catch (const std::exception& e) {
        log::warn(log::target::kCommands, "EXIF DB update failed for {}: {}", r.id, e.what());
      }
      if (r.exif) {
        Json fields = exif_change_fields(*r.exif);
        if (!fields.empty()) queue_media_update(conn, r.id, std::move(fields));
      }
    }
  }
  int64_t pushed = 0;
  for (int64_t id : updated) pushed += queue_media_update(conn, id, Json{{"thumbnail_regenerated", true}});
  if (pushed > 0) log::info(log::target::kCommands, "Pushed {} thumbnail sync events", pushed);
}

// Hands the OneDrive files the batch read back to the cloud client.
void dehydrate(MediaRun& run, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  const size_t m = paths.size();
  log::info(log::target::kCommands, "Dehydrating {} OneDrive source files after processing batch", m);
  // Sent with done equal to the total, as the items are finished and only the hand-back remains.
  run.send_progress(run.total.load(), "Dehydrating OneDrive files...");
  for (size_t i = 0; i < m; ++i) {
    // A returned text means failure. It is logged and the loop goes on, so one file does not keep
    // the others from being handed back.
    if (auto failure = platform::unpin_file(paths[i])) {
      log::warn(log::target::kCommands, "attrib dehydrate failed for {}: {}", paths[i], *failure);
    } else {
      log::debug(log::target::kCommands, "Dehydrated file: {}", paths[i]);
    }
    if ((i + 1) % 100 == 0) log::info(log::target::kCommands, "Dehydrated {}/{} OneDrive files", i + 1, m);
  }
  log::info(log::target::kCommands, "Dehydration complete: {} files", m);
}

// The run is created in the caller's pointer, not in a local one, so its counts survive an
// exception thrown from here and can still be summarized.
void process_batches(JobContext& job, int64_t batch_size, const MediaWorkers& workers, std::unique_ptr<MediaRun>& run) {
  db::Connection& conn = job.connection();
  run = std::make_unique<MediaRun>(job.app, workers, db::read_shared_root(conn));

  // The lowest possible value, so the first selection leaves out no id.
  int64_t after_id = std::numeric_limits<int64_t>::min();
  while (!job.stop_requested()) {
    std::vector<PendingRow> rows;
    try {
      rows = db::select_pending_media(conn, batch_size, after_id);
    } catch (const std::exception& e) {
      throw Error(db::database_error_text(e.what()));
    }
    if (rows.empty()) break;

    // skipped_cloud adds up over the whole run; the difference from this value is what the current
    // batch skipped.
    const int64_t skipped_before = run->skipped_cloud.load();
    run->total += static_cast<int64_t>(rows.size());
    log::info(log::target::kCommands, "Processing {} media items (thumbnails + previews + EXIF)", rows.size());
    run->send_progress(run->completed.load());
    // The results are written chunk by chunk as they are made, so a run that is stopped, or killed,
    // keeps what it made and a later run goes on with the rest.
    for_each_on_pool_in_chunks(
        rows.size(), kThumbnailStoreBatch, job.stop, [&](size_t i) { run->process_thumbnail_item(rows[i]); },
        [&] {
          run->announce_ready();
          write_results(conn, *run, run->take_results());
        });

    // A full batch made only of online-only files: go on with the items after it.
    const bool all_skipped = run->skipped_cloud.load() - skipped_before == static_cast<int64_t>(rows.size());
    // With a batch size of 50, 50 rows that were all skipped lead to another round, while 49
    // skipped and 1 processed end the run. A short batch means that nothing is left after it, and
    // a negative size never counts as full, so it gives one round.
    const bool full_batch = batch_size >= 0 && static_cast<int64_t>(rows.size()) == batch_size;
    if (!all_skipped || !full_batch) break;
    after_id = rows.back().id;
  }

  // Reached after a stop as well, so files read before the stop are handed back.
  dehydrate(*run, run->take_onedrive_paths());
  log::info(log::target::kCommands, "Media processing complete: {} generated, {} failed, {} skipped (cloud-only) out of {}",
            run->generated_and_stored(), run->all_failed(), run->skipped_cloud.load(),
            run->total.load());
}

// The `thumbnail-complete` payload: the run's counts, with the error that ended it early last.
MediaProcessingSummary summarize(MediaRun* run, const std::optional<std::string>& failure) {
  // Without a run, the job failed before one was created: the counts stay 0 and the failure is the
  // only error.
  MediaProcessingSummary summary;
  if (run) {
    if (failure) run->add_error(*failure);
    summary = {run->total.load(), run->generated_and_stored(), run->all_failed(), run->skipped_cloud.load(),
               run->errors()};
  } else if (failure) {
    summary.errors.push_back(*failure);
  }
  return summary;
}

}  // namespace

void to_json(Json& j, const ThumbnailProgress& p) {
  j = Json{{"total", p.total}, {"completed", p.completed}, {"failed", p.failed}, {"current_file", p.current_file}};
}

void to_json(Json& j, const MediaProcessingSummary& s) {
  j = Json{{"total", s.total},
           {"generated", s.generated},
           {"failed", s.failed},
           {"skipped_cloud", s.skipped_cloud},
           {"errors", s.errors}};
}

// A value that is absent gets no key, so null in the result means a number that was not finite. An
// aperture of 2.8 alone gives {"aperture": 2.8}, and no values at all give an empty object, for
// which write_results queues nothing.
Json exif_change_fields(const ExifData& e) {
  Json fields = Json::object();
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) fields[key] = *v;
  };
  auto number = [&](const char* key, const auto& v) {
    if (v) fields[key] = std::isfinite(double(*v)) ? Json(*v) : Json(nullptr);
  };
  text("date_taken", e.date_taken);
  text("camera_make", e.camera_make);
  text("camera_model", e.camera_model);
  text("lens_model", e.lens_model);
  number("focal_length", e.focal_length);
  number("aperture", e.aperture);
  text("shutter_speed", e.shutter_speed);
  number("iso", e.iso);
  number("width", e.width);
  number("height", e.height);
  number("gps_latitude", e.gps_latitude);
  number("gps_longitude", e.gps_longitude);
  return fields;
}

// Each closure holds its own copy of bin_dir, so the workers may outlive the argument. The order
// of the entries must match the fields of MediaWorkers.
MediaWorkers media_workers(const std::optional<fs::path>& bin_dir) {
  return {[bin_dir](const fs::path& source, const fs::path& destination, bool force, SharedDecode* shared) {
            generate_thumbnail(source, destination, force, bin_dir, shared);
          },
          [bin_dir](const fs::path& source, const fs::path& destination, SharedDecode* shared) {
            generate_preview(source, destination, bin_dir, shared);
          },
          [bin_dir](const fs::path& source, const fs::path& destination) {
            generate_video_thumbnail(source, destination, bin_dir);
          },
          read_exif};
}

Job media_processing_job(int64_t batch_size, std::optional<MediaWorkers> workers) {
  // Shared by both callbacks, so the second can read the run that the first created. workers
  // stands before run because members are destroyed in reverse order and the run refers to the
  // workers.
  struct Shared {
    std::optional<MediaWorkers> workers;
    std::unique_ptr<MediaRun> run;  // made once the connection is open
  };
  auto shared = std::make_shared<Shared>(Shared{std::move(workers), nullptr});
  return Job{"Media processing", JobKind::MediaProcessing,
             [shared, batch_size](JobContext& job) {
               // Left until the job runs, because the ffmpeg folder comes from the state it runs
               // with.
               if (!shared->workers) shared->workers = media_workers(job.app.ffmpeg_bin_dir);
               process_batches(job, batch_size, *shared->workers, shared->run);
             },
             [shared](const AppState& app, const std::optional<std::string>& failure) {
               emit_quietly(app, Event::thumbnail_complete, summarize(shared->run.get(), failure));
             }};
}

bool start_media_processing(int64_t batch_size, const AppState& app) {
  return app.jobs->start(app, media_processing_job(batch_size));
}

}  // namespace velvio::services
