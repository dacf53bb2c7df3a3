// The thumbnail batch job's items per second with all cores: for every item the thumbnail, the
// preview and the EXIF reading, then the catalogue writes, exactly as `generate_thumbnails` runs
// them (the job's own thread, the data-parallel pool, a connection of its own).
//
//   thumbnail_job_bench [--corpus DIR] [--count N] [--iterations N] [Google Benchmark flags]
//
// The counter first_screenful_s is the time from the job's start until it has announced the
// thumbnails of a first screenful of the grid (kScreenful items, in `thumbnail-ready` events), as
// the page after adding a folder shows them.
//
// The corpus is the thumbnail benchmark's (photo_corpus.h). A corpus written here also gets
// camera-like EXIF fields (date, camera, exposure, GPS), so the EXIF reading and its catalogue
// update do the work they do for camera pictures.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <exiv2/exiv2.hpp>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "db/database.h"
#include "db/queries.h"
#include "db/sources.h"
#include "photo_corpus.h"
#include "platform/temp_folder.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/thumbnail_job.h"

namespace fs = std::filesystem;
using namespace velvio;

namespace {

void add_camera_exif(const fs::path& file, int index) {
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Velvio";
  exif["Exif.Image.Model"] = "Bench Camera";
  exif["Exif.Photo.DateTimeOriginal"] = fmt::format("2023:05:{:02} 14:22:01", 1 + index % 28);
  exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 125);
  exif["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
  exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(200);
  exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 2964/100";
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  auto image = Exiv2::ImageFactory::open(file.string());
  image->setExifData(exif);
  image->writeMetadata();
}

// The thumbnails of the grid's first screen.
constexpr size_t kScreenful = 40;

// Notes when the job has announced a screenful of thumbnails.
class ReadyClock : public EventSink {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    announced_ = 0;
    started_ = std::chrono::steady_clock::now();
    reached_.reset();
  }
  void emit(const std::string& event, const Json& payload) override {
    if (event != "thumbnail-ready") return;
    std::lock_guard lock(mutex_);
    announced_ += payload["media_ids"].size();
    if (announced_ >= kScreenful && !reached_) reached_ = std::chrono::steady_clock::now() - started_;
  }
  double seconds() {
    std::lock_guard lock(mutex_);
    return reached_ ? std::chrono::duration<double>(*reached_).count() : 0.0;
  }

 private:
  std::mutex mutex_;
  size_t announced_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::duration> reached_;
};

struct Library {
  fs::path app_data;
  size_t items = 0;
  AppState app;
  std::shared_ptr<ReadyClock> ready = std::make_shared<ReadyClock>();
};
Library* library = nullptr;

void batch_job_all_cores(benchmark::State& state) {
  double first_screenful = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(library->app_data / "Velvio" / "thumbnails");
    fs::remove_all(library->app_data / "Velvio" / "previews");
    library->app.db->lock_write()->execute_batch(
        "UPDATE media SET thumbnail_generated = FALSE, thumbnail_failed = FALSE, metadata_extracted = FALSE");
    library->ready->start();
    state.ResumeTiming();
    library->app.jobs->run_here(library->app, services::media_processing_job(-1));
    first_screenful += library->ready->seconds();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * library->items));
  state.counters["first_screenful_s"] = first_screenful / double(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options = bench::parse_options(argc, argv);
  bench::quiet_logging();

  platform::TempFolder scratch("velvio-job-bench");

  if (options.corpus_dir.empty()) std::cout << "Writing " << options.count << " JPEGs of 12 to 24 megapixels..." << std::endl;
  bench::Corpus corpus = bench::load_or_make_corpus(options, scratch / "corpus");
  if (corpus.files.empty()) {
    std::cerr << "no JPEG files in " << options.corpus_dir << "\n";
    return 1;
  }
  if (options.corpus_dir.empty()) {
    for (size_t i = 0; i < corpus.files.size(); ++i) add_camera_exif(corpus.files[i], int(i));
  }

  Library lib;
  lib.app_data = scratch / "appdata";
  fs::create_directories(lib.app_data);
  setenv("LOCALAPPDATA", lib.app_data.c_str(), 1);
  lib.app.db = db::init_database();
  lib.app.sync_state = std::make_shared<SyncState>();
  lib.app.events = lib.ready;
  {
    auto conn = lib.app.db->lock_write();
    int64_t source = db::insert_source(*conn, corpus.files.front().parent_path().string(), std::nullopt);
    for (const auto& f : corpus.files) {
      db::insert_media(*conn, {source, f.string(), f.filename().string(), int64_t(fs::file_size(f)), std::nullopt,
                               "photo", std::nullopt});
    }
  }
  lib.items = corpus.files.size();
  library = &lib;
  std::cout << fmt::format("Corpus: {} JPEGs, {:.0f} MB, {} cores\n", corpus.files.size(), corpus.bytes / 1e6,
                           std::thread::hardware_concurrency());

  benchmark::RegisterBenchmark("thumbnail_job/all_cores", batch_job_all_cores)
      ->Iterations(options.iterations)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  int bench_argc = int(options.rest.size());
  benchmark::Initialize(&bench_argc, options.rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  library = nullptr;
  lib.app.db.reset();
  return 0;
}
