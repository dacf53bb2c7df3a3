#include "services/gps_backfill.h"

#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <optional>
#include <vector>


#include "core/log.h"
#include "core/log_targets.h"
#include "db/database.h"
#include "services/exif.h"

namespace velvio::services {

namespace {


// The candidates in id order; `id > ?2` lets a run go on past a batch in which no photo had a
// position (those stay candidates for ever, so without it every run would read the same ones).
constexpr const char* kCandidatesSql =
    "SELECT id, file_path, media_type FROM media\n"
    "         WHERE metadata_extracted = TRUE\n"
    "         AND media_type = 'photo'\n"
    "         AND gps_latitude IS NULL\n"
    "         AND is_deleted = FALSE\n"
    "         AND file_size > 0\n"
    "         AND id > ?2\n"
    "         ORDER BY id\n"
    "         LIMIT ?1";

struct Candidate {
  int64_t id = 0;
  std::string file_path;
};

struct Position {
  int64_t id = 0;
  std::optional<double> latitude;
  std::optional<double> longitude;
};

struct Counters {
  std::atomic<int64_t> total{0}, completed{0}, found{0}, no_gps{0}, failed{0};
};

std::vector<Candidate> select_candidates(db::Connection& conn, int64_t limit, int64_t after_id) {
  db::Statement stmt = conn.prepare(kCandidatesSql);
  stmt.bind_all(limit, after_id);
  std::vector<Candidate> out;
  while (stmt.step()) out.push_back({stmt.get_int(0), stmt.get_text(1)});
  return out;
}

enum class Outcome { Found, NoGps, Failed };

Outcome read_position(const Candidate& item, const ExifReader& reader, Position& position) {
  struct stat st;
  if (::stat(item.file_path.c_str(), &st) != 0) return Outcome::Failed;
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
std::vector<Position> read_batch(const std::vector<Candidate>& batch, const ExifReader& reader, Counters& counters,
                                 const AppState& app) {
  std::vector<Position> results;
  std::mutex results_mutex;
  const int64_t total = counters.total.load();
  for_each_on_pool(batch.size(), [&](size_t i) {
    const Candidate& item = batch[i];
    Position position;
    position.id = item.id;
    Outcome outcome;
    try {
      outcome = read_position(item, reader, position);
    } catch (...) {  // anything unexpected is this item's failure alone
      outcome = Outcome::Failed;
      position = Position();
      position.id = item.id;
    }
    (outcome == Outcome::Found ? counters.found : outcome == Outcome::NoGps ? counters.no_gps : counters.failed)++;
    {
      std::lock_guard lock(results_mutex);
      results.push_back(position);
    }
    int64_t done = ++counters.completed;
    if (done % 50 == 0 || done == total) {
      emit_quietly(app, "gps-extraction-progress", GpsProgress{total, done, counters.found.load(), item.file_path});
    }
  });
  return results;
}

void write_positions(db::Connection& conn, const std::vector<Position>& results) {
  for (const Position& p : results) {
    if (!p.latitude || !p.longitude) continue;
    try {
      conn.prepare_cached(
              "UPDATE media SET\n"
              "            gps_latitude = ?1,\n"
              "            gps_longitude = ?2,\n"
              "            updated_at = CURRENT_TIMESTAMP\n"
              "         WHERE id = ?3")
          .bind_all(*p.latitude, *p.longitude, p.id)
          .execute();
    } catch (const std::exception& e) {
      log::error(log::target::kCommands, "Failed to update GPS for media {}: {}", p.id, e.what());
    }
  }
}

void backfill(int64_t batch_size, const AppState& app, const ExifReader& reader, Counters& counters) {
  std::filesystem::path db_path;
  try {
    db_path = db::get_db_path();
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Failed to get database path: {}", e.what());
    return;
  }
  std::unique_ptr<db::Connection> conn;
  try {
    conn = db::open_connection(db_path);
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Failed to create database connection: {}", e.what());
    return;
  }

  int64_t after_id = std::numeric_limits<int64_t>::min();
  while (true) {
    std::vector<Candidate> batch;
    try {
      batch = select_candidates(*conn, batch_size, after_id);
    } catch (const std::exception& e) {
      log::error(log::target::kCommands, "Failed to get items needing GPS: {}", e.what());
      return;
    }
    if (batch.empty()) return;

    const int64_t found_before = counters.found.load();
    counters.total += static_cast<int64_t>(batch.size());
    emit_quietly(app, "gps-extraction-progress",
                 GpsProgress{counters.total.load(), counters.completed.load(), found_before, ""});
    write_positions(*conn, read_batch(batch, reader, counters, app));

    // A full batch without a single position: go on with the photos after it.
    bool full_batch = batch_size >= 0 && static_cast<int64_t>(batch.size()) == batch_size;
    if (!full_batch || counters.found.load() != found_before) return;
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

JobFlag& gps_extraction_flag() {
  static JobFlag flag;
  return flag;
}

void run_gps_backfill(int64_t batch_size, const AppState& app, const ExifReader& reader) {
  Counters counters;
  try {
    backfill(batch_size, app, reader, counters);
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "GPS extraction stopped: {}", e.what());
  } catch (...) {
    log::error(log::target::kCommands, "GPS extraction stopped by an unknown failure");
  }
  GpsSummary summary{counters.total.load(), counters.found.load(), counters.no_gps.load(), counters.failed.load()};
  // Items counted into total but never finished (an interrupted run) count as failed.
  summary.failed += summary.total - summary.found - summary.no_gps - summary.failed;
  gps_extraction_flag().release();
  emit_quietly(app, "gps-extraction-complete", summary);
}

bool start_gps_backfill(int64_t batch_size, const AppState& app) {
  return start_job(gps_extraction_flag(), [batch_size, app] { run_gps_backfill(batch_size, app); });
}

}  // namespace velvio::services
