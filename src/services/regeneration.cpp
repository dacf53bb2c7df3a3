/*
 * Remakes the thumbnails, previews and EXIF data of chosen items in two phases. The pool's workers
 * first make the files and collect one result per item in memory, under a mutex and without
 * touching the catalogue. Once the pool is done, the calling thread opens one connection and
 * writes the results row by row. Files are therefore replaced before their rows change, and a
 * failed write pass leaves new files beside old rows. Progress is sent per item, and the final
 * event follows even when a phase throws.
 */
#include "services/regeneration.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/database.h"
#include "db/settings.h"
#include "platform/temp_folder.h"
#include "services/cache_paths.h"
#include "services/date_guess.h"
#include "services/exif.h"
#include "services/sync_outbox.h"
#include "utils/file_io.h"

namespace velvio::services {

namespace fs = std::filesystem;

namespace {


// What a worker hands to the write pass for one item. `exif` stays empty for videos, missing files
// and unreadable EXIF; `guessed_date` is tried only when EXIF gave no date.
struct ItemResult {
  int64_t id = 0;
  bool thumbnail_ok = false;
  std::optional<ExifData> exif;
  std::optional<std::string> guessed_date;
};

// stat follows links, so a link whose target is gone counts as missing, as does a file whose
// folder may not be searched.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Makes a new file for `destination` with `make` in a private folder and moves it over the old
// one; on failure the old file stays as it was. Throws the maker's error.
template <typename Make>
void replace_file(const fs::path& destination, Make&& make) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);  // a failure shows when the file is moved
  platform::TempFolder scratch("velvio-regen");
  const fs::path fresh = scratch / destination.filename().string();
  // A throw here leaves before the move, so `destination` has not been touched yet.
  make(fresh);
  utils::move_file_into_place(fresh, destination);
}

// One object shared by all workers: the counters are atomic and the results sit behind the mutex.
// It keeps only references, so the run, the app and the workers must outlive it.
class RegenerationRun {
 public:
  RegenerationRun(const Regeneration& run, const AppState& app, const MediaWorkers& workers)
      : run_(run), app_(app), workers_(workers) {}

  // A failed preview does not count as a failure: an item with a new thumbnail and no new preview
  // is a success.
  std::atomic<int64_t> succeeded{0}, failed{0};

  // The per-item work, run by the pool's workers.
  void regenerate_media_item(const db::MediaFile& item) {
    ItemResult result;
    result.id = item.id;
    try {
      const CacheLocation location = cache_location(item.file_path, run_.shared_root);
      result.thumbnail_ok = regenerate_thumbnail(item, location);
      if (item.media_type == "photo") {
        regenerate_preview(item, location);
        if (file_exists(item.file_path)) {
          try {
            result.exif = workers_.exif(item.file_path);
          } catch (const Error&) {
            // no readable EXIF: a date may still be guessed
          }
        }
      }
    } catch (const std::exception& e) {  // anything unexpected is this item's failure alone
      log::warn(log::target::kCommands, "Failed to regenerate thumbnail for {}: {}", item.file_path, e.what());
      // The throw may come after the thumbnail was made, so the flag is taken back: the item
      // counts as failed, and the write pass neither marks its thumbnail nor queues a change.
      result.thumbnail_ok = false;
    }
    // Tried for videos too, and for photos whose EXIF was read but holds no date.
    if (!result.exif || !result.exif->date_taken) result.guessed_date = guess_date_from_path(item.file_path);

    ++(result.thumbnail_ok ? succeeded : failed);
    {
      std::lock_guard lock(results_mutex_);
      results_.push_back(std::move(result));
    }
    const int64_t completed = succeeded.load() + failed.load();
    // `total` counts the ids given, found or not: with 10 ids and 8 items found, `completed` stops
    // at 8 of 10.
    emit_quietly(app_, "regen-thumbnail-progress", Json{{"completed", completed}, {"total", run_.total}});
  }

  std::vector<ItemResult> take_results() {
    std::lock_guard lock(results_mutex_);
    return std::move(results_);
  }

 private:
  bool regenerate_thumbnail(const db::MediaFile& item, const CacheLocation& location) {
    fs::path destination;
    try {
      destination = thumbnail_path(location, item.id);
    } catch (const std::exception&) {
      return false;
    }
    try {
      replace_file(destination, [&](const fs::path& fresh) {
        if (item.media_type == "video") workers_.video_thumbnail(item.file_path, fresh);
        else workers_.thumbnail(item.file_path, fresh, true);
      });
      return true;
    } catch (const std::exception& e) {
      log::warn(log::target::kCommands, "Failed to regenerate thumbnail for {}: {}", item.file_path, e.what());
      return false;
    }
  }

  // Best effort: a failure is only logged at debug level and the caller is not told.
  void regenerate_preview(const db::MediaFile& item, const CacheLocation& location) {
    fs::path destination;
    try {
      destination = preview_path(location, item.id);
    } catch (const std::exception&) {
      return;
    }
    try {
      replace_file(destination, [&](const fs::path& fresh) { workers_.preview(item.file_path, fresh); });
    } catch (const std::exception& e) {
      log::debug(log::target::kCommands, "Preview regen failed for {}: {}", item.id, e.what());
    }
  }

  const Regeneration& run_;
  const AppState& app_;
  const MediaWorkers& workers_;
  std::mutex results_mutex_;
  std::vector<ItemResult> results_;
};

// The `fields` of the item's "media_update": the thumbnail, and the EXIF values read, without
// dimensions and position (the batch job sends those).
Json regeneration_fields(const std::optional<ExifData>& exif) {
  // Without EXIF this starts as an empty object, the erasing finds nothing, and only
  // `thumbnail_regenerated` is sent.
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
  }
}

// No transaction spans the statements, so one that fails loses its own change and no other.
void write_results(db::Connection& conn, const std::vector<ItemResult>& results) {
  for (const ItemResult& r : results) {
    if (r.thumbnail_ok) quietly([&] { mark_thumbnail_generated(conn, r.id); });
    if (r.exif) quietly([&] { save_exif_metadata(conn, r.id, *r.exif); });
    quietly([&] { mark_metadata_extracted(conn, r.id); });
    if (r.guessed_date) {
      quietly([&] {
        // Runs after the EXIF values are saved, and the condition lets a guess fill only a missing
        // or empty date, never replace one.
        conn.prepare_cached(
                "UPDATE media SET date_taken = ?1 WHERE id = ?2 AND (date_taken IS NULL OR date_taken = '')")
            .bind_all(*r.guessed_date, r.id)
            .execute();
      });
    }
    quietly([&] {
      conn.prepare_cached("UPDATE media SET preview_generated = ?1 WHERE id = ?2").bind_all(false, r.id).execute();
    });
    // The queued fields always say the thumbnail was regenerated, so an item without a new one
    // queues nothing, even if its EXIF was read.
    if (r.thumbnail_ok) {
      quietly([&] { queue_media_update(conn, r.id, regeneration_fields(r.exif)); });
    }
  }
}

}  // namespace

void mark_thumbnail_generated(db::Connection& conn, int64_t media_id) {
  conn.prepare_cached("UPDATE media SET thumbnail_generated = TRUE, thumbnail_failed = FALSE WHERE id = ?1")
      .bind(1, media_id)
      .execute();
}

bool overlaps_batch_job(db::Connection& conn, const std::vector<db::MediaFile>& items) {
  if (!media_processing_flag().running()) return false;
  // Keeps the bound parameters of each statement few, as SQLite limits them: 1,200 items take
  // three queries, of 500, 500 and 200 ids.
  constexpr size_t kChunk = 500;
  for (size_t start = 0; start < items.size(); start += kChunk) {
    const size_t end = std::min(items.size(), start + kChunk);
    std::string sql =
        "SELECT EXISTS (SELECT 1 FROM media WHERE ((thumbnail_generated = FALSE AND thumbnail_failed = FALSE) OR "
        "(metadata_extracted = FALSE AND media_type = 'photo')) AND is_deleted = FALSE AND file_size > 0 AND id IN (";
    for (size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
    sql += "))";
    db::Statement stmt = conn.prepare(sql);
    // Parameters count from 1 in each chunk: item 500, the first of the second chunk, binds to 1.
    for (size_t i = start; i < end; ++i) stmt.bind(static_cast<int>(i - start + 1), items[i].id);
    if (stmt.step() && stmt.get_bool(0)) return true;
  }
  return false;
}

void regenerate_media(const Regeneration& run, const AppState& app, const MediaWorkers& workers) {
  RegenerationRun work(run, app, workers);
  try {
    for_each_on_pool(run.items.size(), [&](size_t i) { work.regenerate_media_item(run.items[i]); });
    std::unique_ptr<db::Connection> conn;
    try {
      conn = db::open_connection(run.db_path);
    } catch (const std::exception&) {
      // no catalogue changes; the run still reports its end
    }
    if (conn) write_results(*conn, work.take_results());
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Regeneration stopped: {}", e.what());
  }
  // Read after the catch, so a run that stopped early still reports the items it finished.
  const int64_t succeeded = work.succeeded.load(), failed = work.failed.load();
  log::info(log::target::kCommands, "Regeneration complete: {} succeeded, {} failed (thumbnails + previews + EXIF + dates)", succeeded,
            failed);
  // `completed` means successes alone here, while progress events add the failures: after 7
  // successes and 1 failure the progress reached 8, and this says 7 and 1.
  emit_quietly(app, "regen-thumbnail-complete", Json{{"completed", succeeded}, {"failed", failed}, {"total", run.total}});
}

}  // namespace velvio::services
