#pragma once
// The GPS back-fill: reads the GPS position again for photos whose EXIF was extracted but that
// have no coordinates, on the job runner and the data-parallel pool, reporting through
// `gps-extraction-progress` and `gps-extraction-complete`. A stop skips the photos not begun; the
// positions found are still stored.
#include <cstdint>
#include <functional>
#include <string>

#include "core/json.h"
#include "services/app_state.h"
#include "services/exif.h"
#include "services/jobs/job_runner.h"

namespace velvio::services {

struct GpsProgress {
  int64_t total = 0;
  int64_t completed = 0;
  int64_t found = 0;
  std::string current_file;
};
void to_json(Json& j, const GpsProgress& p);

struct GpsSummary {
  int64_t total = 0;
  int64_t found = 0;
  int64_t no_gps = 0;
  int64_t failed = 0;
};
void to_json(Json& j, const GpsSummary& s);

// Reads one file's EXIF values (read_exif; tests put another in its place).
using ExifReader = std::function<ExifData(const std::string&)>;

// The job (kind GpsExtraction), for the runner: it sends `gps-extraction-complete` on every path.
Job gps_backfill_job(int64_t batch_size, ExifReader reader = read_exif);

// Starts a run on the state's job runner; false when one is already running. Any thread.
bool start_gps_backfill(int64_t batch_size, const AppState& app);

}  // namespace velvio::services
