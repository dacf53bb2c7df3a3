// The thumbnail batch job's items per second with all cores: for every item the thumbnail, the
// preview and the EXIF reading, then the catalogue writes, exactly as `generate_thumbnails` runs
// them (the job's own thread, the data-parallel pool, one connection of its own).
//
//   thumbnail_job_bench [--corpus DIR] [--count N] [--iterations N] [Google Benchmark flags]
//
// Without --corpus it writes N (default 24) JPEGs of 12 to 24 megapixels with camera-like EXIF
// fields and no embedded thumbnail, so every picture takes the scaled-decode path.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "app/logging.h"
#include "db/database.h"
#include "db/queries.h"
#include "image/jpeg.h"
#include "services/job.h"
#include "services/thumbnail_job.h"

namespace fs = std::filesystem;
using namespace velvio;

namespace {

// Soft gradients with fine grain: about as much detail as a camera's picture.
image::Image camera_like(uint32_t width, uint32_t height, uint32_t seed) {
  image::Image img(width, height, 3);
  services::for_each_on_pool(height, [&](size_t y) {
    std::minstd_rand grain(seed * 131 + uint32_t(y));
    uint8_t* p = img.row(uint32_t(y));
    for (uint32_t x = 0; x < width; ++x) {
      int g = int(grain() % 21) - 10;
      *p++ = uint8_t(std::clamp(int(255.0 * x / width) + g, 0, 255));
      *p++ = uint8_t(std::clamp(int(255.0 * y / height) + g, 0, 255));
      *p++ = uint8_t(std::clamp(int(128 + 60 * std::sin((x + y + seed) / 40.0)) + g, 0, 255));
    }
  });
  return img;
}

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

std::vector<fs::path> make_corpus(const fs::path& dir, int count) {
  // 12, 16, 20 and 24 megapixels in turn.
  const std::pair<uint32_t, uint32_t> sizes[] = {{4000, 3000}, {4896, 3264}, {5472, 3648}, {6000, 4000}};
  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(dir / fmt::format("IMG_{:04}.JPG", i + 1));
    auto [w, h] = sizes[i % 4];
    image::save_jpeg(camera_like(w, h, uint32_t(i)), 92, files.back());
    add_camera_exif(files.back(), i);
  }
  return files;
}

std::vector<fs::path> read_corpus(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Library {
  fs::path app_data;
  std::vector<fs::path> files;
  AppState app;
};
Library* library = nullptr;

void batch_job_all_cores(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(library->app_data / "Velvio" / "thumbnails");
    fs::remove_all(library->app_data / "Velvio" / "previews");
    library->app.db->lock_write()->execute_batch(
        "UPDATE media SET thumbnail_generated = FALSE, thumbnail_failed = FALSE, metadata_extracted = FALSE");
    state.ResumeTiming();
    services::run_media_processing(library->app, -1);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * library->files.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus_dir;
  int count = 24, iterations = 3;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--corpus" && i + 1 < argc) corpus_dir = argv[++i];
    else if (a == "--count" && i + 1 < argc) count = std::stoi(argv[++i]);
    else if (a == "--iterations" && i + 1 < argc) iterations = std::stoi(argv[++i]);
    else rest.push_back(argv[i]);
  }
  log::Config quiet;
  quiet.filter = "warn";
  log::configure(quiet);

  std::string scratch_template = (fs::temp_directory_path() / "velvio-job-bench-XXXXXX").string();
  if (!mkdtemp(scratch_template.data())) return 1;
  const fs::path scratch = scratch_template;

  Library lib;
  lib.app_data = scratch / "appdata";
  fs::create_directories(lib.app_data);
  setenv("LOCALAPPDATA", lib.app_data.c_str(), 1);
  if (corpus_dir.empty()) {
    std::cout << "Writing " << count << " JPEGs of 12 to 24 megapixels..." << std::endl;
    lib.files = make_corpus(scratch / "corpus", count);
  } else {
    lib.files = read_corpus(corpus_dir);
  }
  if (lib.files.empty()) {
    std::cerr << "no JPEG files in " << corpus_dir << "\n";
    return 1;
  }

  lib.app.db = db::init_database_at(db::get_db_path());
  lib.app.sync_state = std::make_shared<SyncState>();
  uintmax_t bytes = 0;
  {
    auto conn = lib.app.db->lock_write();
    int64_t source = db::insert_source(*conn, lib.files.front().parent_path().string(), std::nullopt);
    for (const auto& f : lib.files) {
      bytes += fs::file_size(f);
      db::insert_media(*conn, {source, f.string(), f.filename().string(), int64_t(fs::file_size(f)), std::nullopt,
                               "photo", std::nullopt});
    }
  }
  library = &lib;
  std::cout << fmt::format("Corpus: {} JPEGs, {:.0f} MB, {} cores\n", lib.files.size(), bytes / 1e6,
                           std::thread::hardware_concurrency());

  benchmark::RegisterBenchmark("thumbnail_job/all_cores", batch_job_all_cores)
      ->Iterations(iterations)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  int bench_argc = int(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  library = nullptr;
  lib.app.db.reset();
  fs::remove_all(scratch);
  return 0;
}
