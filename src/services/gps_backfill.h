#pragma once
// The GPS back-fill: reads the GPS position again for photos whose EXIF was extracted but that
// have no coordinates, on a thread of its own and the data-parallel pool, reporting through
// `gps-extraction-progress` and `gps-extraction-complete`.
#include <cstdint>
#include <functional>
#include <string>

#include "core/json.h"
#include "services/app_state.h"
#include "services/exif.h"
#include "services/job.h"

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

// The back-fill's process-wide flag.
JobFlag& gps_extraction_flag();

// Starts a run on a new thread; false when one is already running.
bool start_gps_backfill(int64_t batch_size, const AppState& app);

// A whole run on the calling thread: it clears the flag and then sends `gps-extraction-complete`
// on every path. `reader` reads one file's EXIF values (read_exif; tests put another in its place).
using ExifReader = std::function<ExifData(const std::string&)>;
void run_gps_backfill(int64_t batch_size, const AppState& app, const ExifReader& reader = read_exif);

}  // namespace velvio::services
