#pragma once
// The thumbnail batch job: for a batch of pending items it makes each thumbnail (photos and
// videos), each photo's preview, and reads the EXIF data of photos not read yet, on the job runner
// and the data-parallel pool. The catalogue is written as the run goes, after each chunk of
// kThumbnailStoreBatch items, one statement per item on the job's own connection, so a killed run
// keeps all but its last chunk; items the sync server knows get their changes queued. Progress goes
// out as `thumbnail-progress`, each thumbnail as it is made in `thumbnail-ready` ({"media_ids": [...]},
// a few together at most five times a second), the end as `thumbnail-complete`. A stop skips the items not begun; the
// finished ones are still written.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "services/app_state.h"
#include "services/exif.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/thumbnail.h"

namespace velvio::services {

// The results of a run are written to the catalogue this many at a time, each chunk once the pool has made it.
inline constexpr size_t kThumbnailStoreBatch = 500;

// Payload of `thumbnail-progress` (also used by the hash job).
struct ThumbnailProgress {
  int64_t total = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  std::string current_file;
};
void to_json(Json& j, const ThumbnailProgress& p);

// Payload of `thumbnail-complete`.
struct MediaProcessingSummary {
  int64_t total = 0;
  int64_t generated = 0;
  int64_t failed = 0;
  int64_t skipped_cloud = 0;
  std::vector<std::string> errors;  // at most 10
};
void to_json(Json& j, const MediaProcessingSummary& s);

// The `fields` of a "media_update" change for the EXIF values present: texts as strings, numbers
// as numbers, a number that is not finite as null.
Json exif_change_fields(const ExifData& exif);

// What the job does with one file: the thumbnail and preview makers and the EXIF reader.
// Tests put other functions in their place.
// A photo's thumbnail and preview share one SharedDecode (services/thumbnails/thumbnail.h), so the
// photo is decoded once for both.
struct MediaWorkers {
  std::function<void(const std::filesystem::path&, const std::filesystem::path&, bool, SharedDecode*)> thumbnail;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&, SharedDecode*)> preview;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> video_thumbnail;
  std::function<ExifData(const std::string&)> exif;
};
// generate_thumbnail, generate_preview, generate_video_thumbnail (with ffmpeg looked for in
// `bin_dir` first) and read_exif.
MediaWorkers media_workers(const std::optional<std::filesystem::path>& bin_dir);

// The job (kind MediaProcessing), for the runner: it sends `thumbnail-complete` on every path.
// Without `workers`, those of media_workers with the ffmpeg folder of the state the job runs with.
Job media_processing_job(int64_t batch_size, std::optional<MediaWorkers> workers = std::nullopt);

// Starts a run on the state's job runner; false when one is already running. Any thread.
bool start_media_processing(int64_t batch_size, const AppState& app);

}  // namespace velvio::services
