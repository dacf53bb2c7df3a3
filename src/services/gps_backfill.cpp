// The GPS back-fill job: see gps_backfill.h.
#include "services/gps_backfill.h"

#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <optional>
#include <vector>


#include "core/log.h"
#include "core/log_targets.h"
#include "db/media_processing.h"
#include "services/jobs/job_runner.h"
#include "services/jobs/pool.h"
#include "services/jobs/progress.h"
#include "services/exif.h"
#include "platform/system.h"

namespace velvio::services {

namespace {


using Candidate = db::MediaPath;

// Reads GPS coordinates out of photo files and stores them in the catalogue, batch by batch. The
// backfill loop selects candidates, has read_batch examine them on the pool, and then writes the
// positions found through the job's own connection, so pool workers do not touch the database. One
// Counters object is shared by the workers, the loop and the completion callback, which builds the
// final summary from it. The run ends with the first batch that yields a position or is not full,
// on a stop request, or when selecting fails.
struct Position {
  int64_t id = 0;
  std::optional<double> latitude;
  std::optional<double> longitude;
};

// Atomic because pool workers raise them at the same time. total grows as batches are selected;
// each finished item raises completed and one of the other three.
struct Counters {
  std::atomic<int64_t> total{0}, completed{0}, found{0}, no_gps{0}, failed{0};
};

enum class Outcome { Found, NoGps, Failed };

// A file that cannot be reached is Failed, while one that is there but whose metadata the reader
// rejects with Error is NoGps. The position is filled in for Found alone.
Outcome read_position(const Candidate& item, const ExifReader& reader, Position& position) {
  struct stat st;
  if (platform::os().stat(item.file_path.c_str(), &st) != 0) return Outcome::Failed;
  ExifData exif;
  try {
    exif = reader(item.file_path);
  } catch (const Error&) {
    return Outcome::NoGps;
  }
  if (!exif.gps_latitude || !exif.gps_longitude) return Outcome::NoGps;  // a lone coordinate is dropped
  position.latitude = exif.gps_latitude;
  position.longitude = exif.gps_longitude;
  return Outcome::Found;
}

// Reads one batch on the pool; returns the positions in the order the items finished.
std::vector<Position> read_batch(JobContext& job, const std::vector<Candidate>& batch, const ExifReader& reader,
                                 Counters& counters) {
  std::vector<Position> results;
  std::mutex results_mutex;
  // Fixed for the whole batch, since backfill adds the batch to total before calling this.
  const int64_t total = counters.total.load();
  for_each_on_pool(batch.size(), job.stop, [&](size_t i) {
    const Candidate& item = batch[i];
    Position position;
    position.id = item.id;
    Outcome outcome;
    try {
      outcome = read_position(item, reader, position);
    } catch (...) {  // anything unexpected is this item's failure alone
      outcome = Outcome::Failed;
      // Drops coordinates that may have been set before the exception; the id is put back so the
      // entry still names its item.
      position = Position();
      position.id = item.id;
    }
    (outcome == Outcome::Found ? counters.found : outcome == Outcome::NoGps ? counters.no_gps : counters.failed)++;
    {
      std::lock_guard lock(results_mutex);
      results.push_back(position);
    }
    int64_t done = ++counters.completed;
    if (is_progress_step(done, total, 50)) {
      emit_quietly(job.app, Event::gps_extraction_progress, GpsProgress{total, done, counters.found.load(), item.file_path});
    }
  });
  return results;
}

void write_positions(db::Connection& conn, const std::vector<Position>& results) {
  for (const Position& p : results) {
    // The results also hold items without a position, which must not reach the update.
    if (!p.latitude || !p.longitude) continue;
    // Caught per row, so one failed update does not cost the rest of the batch their positions.
    try {
      db::set_gps_position(conn, p.id, *p.latitude, *p.longitude);
    } catch (const std::exception& e) {
      log::error(log::target::kCommands, "Failed to update GPS for media {}: {}", p.id, e.what());
    }
  }
}

void backfill(JobContext& job, int64_t batch_size, const ExifReader& reader, Counters& counters) {
  db::Connection& conn = job.connection();
  // The smallest possible value, so the first selection leaves out no id, not even a negative one.
  int64_t after_id = std::numeric_limits<int64_t>::min();
  while (!job.stop_requested()) {
    std::vector<Candidate> batch;
    try {
      batch = db::select_gps_candidates(conn, batch_size, after_id);
    } catch (const std::exception& e) {
      log::error(log::target::kCommands, "Failed to get items needing GPS: {}", e.what());
      return;
    }
    if (batch.empty()) return;

    const int64_t found_before = counters.found.load();
    counters.total += static_cast<int64_t>(batch.size());
    emit_quietly(job.app, Event::gps_extraction_progress,
                 GpsProgress{counters.total.load(), counters.completed.load(), found_before, ""});
    write_positions(conn, read_batch(job, batch, reader, counters));

    // A full batch without a single position: go on with the photos after it.
    bool full_batch = batch_size >= 0 && static_cast<int64_t>(batch.size()) == batch_size;
    if (!full_batch || counters.found.load() != found_before) return;
    // Without moving on, the next round would ask with the same starting point and could get the
    // same photos without a position again.
    after_id = batch.back().id;
  }
}

}  // namespace

void to_json(Json& j, const GpsProgress& p) {
  j = Json{{"total", p.total}, {"completed", p.completed}, {"found", p.found}, {"current_file", p.current_file}};
}

void to_json(Json& j, const GpsSummary& s) {
  j = Json{{"total", s.total}, {"found", s.found}, {"no_gps", s.no_gps}, {"failed", s.failed}};
}

Job gps_backfill_job(int64_t batch_size, ExifReader reader) {
  // Shared by both callbacks, so the completion can still report the counts when the run ended
  // early.
  auto counters = std::make_shared<Counters>();
  return Job{"GPS extraction", JobKind::GpsExtraction,
             [counters, batch_size, reader = std::move(reader)](JobContext& job) {
               backfill(job, batch_size, reader, *counters);
             },
             [counters](const AppState& app, const std::optional<std::string>&) {
               const Counters& c = *counters;
               // With total 100, found 40, no_gps 30 and failed 5, the 25 items left over raise
               // failed to 30, and the three outcomes add up to total again.
               GpsSummary summary{c.total.load(), c.found.load(), c.no_gps.load(), c.failed.load()};
               // Items counted into total but never finished (an interrupted run) count as failed.
               summary.failed += summary.total - summary.found - summary.no_gps - summary.failed;
               emit_quietly(app, Event::gps_extraction_complete, summary);
             }};
}

bool start_gps_backfill(int64_t batch_size, const AppState& app) {
  return app.jobs->start(app, gps_backfill_job(batch_size));
}

}  // namespace velvio::services
