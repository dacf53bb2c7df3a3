#pragma once
// The benchmarks' photo corpus and command line: N JPEGs of 12 to 24 megapixels written at bench
// time (photo-like content, no EXIF thumbnail, so every picture takes the scaled-decode path), or
// the JPEGs of a folder given with --corpus. The same pictures as thumbnail_bench writes.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/log.h"
#include "image/jpeg.h"

namespace velvio::bench {

namespace fs = std::filesystem;

// --corpus DIR, --count N, --iterations N; everything else is left for Google Benchmark.
struct Options {
  std::string corpus_dir;
  int count = 24;
  int iterations = 3;
  std::vector<char*> rest;
};

inline Options parse_options(int argc, char** argv) {
  Options o;
  o.rest.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--corpus" && i + 1 < argc) o.corpus_dir = argv[++i];
    else if (a == "--count" && i + 1 < argc) o.count = std::stoi(argv[++i]);
    else if (a == "--iterations" && i + 1 < argc) o.iterations = std::stoi(argv[++i]);
    else o.rest.push_back(argv[i]);
  }
  return o;
}

struct Corpus {
  std::vector<fs::path> files;
  uintmax_t bytes = 0;
};

// A photo-like picture: soft gradients, a few waves and fine grain, so the JPEG carries about as
// much detail (and costs as much to decode) as a camera's.
inline image::Image photo_like(uint32_t width, uint32_t height, uint32_t seed) {
  image::Image img(width, height, 3);
  tbb::parallel_for(uint32_t(0), height, [&](uint32_t y) {
    std::minstd_rand noise(seed * 7919 + y);
    uint8_t* p = img.row(y);
    for (uint32_t x = 0; x < width; ++x, p += 3) {
      const double u = double(x) / width, v = double(y) / height;
      const double wave = 40 * std::sin(u * 37 + seed) * std::cos(v * 23) + 25 * std::sin((u + v) * 111);
      const int grain = int(noise() % 25) - 12;
      p[0] = uint8_t(std::clamp(int(90 + 120 * u + wave) + grain, 0, 255));
      p[1] = uint8_t(std::clamp(int(70 + 110 * v - wave / 2) + grain, 0, 255));
      p[2] = uint8_t(std::clamp(int(160 - 80 * u * v + wave / 3) + grain, 0, 255));
    }
  });
  return img;
}

inline Corpus make_corpus(const fs::path& dir, int count) {
  // 12, 16, 20 and 24 megapixels in turn.
  const std::pair<uint32_t, uint32_t> sizes[] = {{4000, 3000}, {4896, 3264}, {5472, 3648}, {6000, 4000}};
  fs::create_directories(dir);
  Corpus corpus;
  for (int i = 0; i < count; ++i) corpus.files.push_back(dir / fmt::format("IMG_{:04}.JPG", i + 1));
  tbb::parallel_for(0, count, [&](int i) {
    auto [w, h] = sizes[i % 4];
    image::save_jpeg(photo_like(w, h, uint32_t(i)), 92, corpus.files[size_t(i)]);
  });
  return corpus;
}

inline Corpus read_corpus(const fs::path& dir) {
  Corpus corpus;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) corpus.files.push_back(entry.path());
  }
  std::sort(corpus.files.begin(), corpus.files.end());
  return corpus;
}

// The given folder's JPEGs, or a new corpus in `scratch`; the total size filled in.
inline Corpus load_or_make_corpus(const Options& options, const fs::path& scratch) {
  Corpus corpus = options.corpus_dir.empty() ? make_corpus(scratch, options.count) : read_corpus(options.corpus_dir);
  for (const auto& f : corpus.files) corpus.bytes += fs::file_size(f);
  return corpus;
}

}  // namespace velvio::bench
