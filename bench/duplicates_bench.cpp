// Duplicate grouping on a large synthetic library.
//
// The library imitates a real one: shooting sessions with bursts of near-identical frames (hashes
// a few bits apart, same camera and second, file sizes a few percent apart), exact copies imported
// twice, missing dimensions and dates, and a few uncompressed formats whose files all have the
// same size (large size buckets). Three measurements:
//   GroupDuplicates   the grouping alone, in memory, on 200,000 items;
//   DuplicateScan     the whole background scan on a catalogue of 200,000 hashed photos: loading,
//                     grouping and storing the groups with their keepers;
//   AllPairs          the rule walked pair by pair, as written, on the first 20,000 items; the
//                     counter all_pairs_200k_s extrapolates it to 200,000 items (100 times the pairs).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "services/app_state.h"
#include "db/database.h"
#include "image/phash.h"
#include "services/duplicates.h"
#include "services/jobs/job_runner.h"

using namespace velvio;
using services::ScanItem;

namespace {

constexpr size_t kItems = 200000;

std::string hash_text(uint64_t bits) {
  std::array<uint8_t, 5> bytes{};
  for (int i = 0; i < 5; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * (4 - i)));
  return image::encode_hash_text(bytes);
}

std::vector<ScanItem> synthetic_library(size_t count) {
  std::mt19937_64 gen(42);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(gen) < p; };
  const std::pair<int32_t, int32_t> cameras[] = {{4032, 3024}, {3024, 4032}, {6000, 4000}, {4000, 3000}, {1920, 1080}};
  const int64_t fixed_sizes[] = {36000054, 24000054, 12441654};  // uncompressed frames of fixed dimensions
  std::vector<ScanItem> items;
  items.reserve(count);
  int64_t id = 0;
  int64_t clock = 1600000000;
  auto date_text = [](int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&tt));
    return std::string(buf);
  };
  while (items.size() < count) {
    if (!items.empty() && chance(0.08)) {
      // An exact copy of an earlier item, imported again from another folder.
      ScanItem copy = items[gen() % items.size()];
      copy.id = ++id;
      items.push_back(copy);
      continue;
    }
    const auto [w, h] = cameras[gen() % std::size(cameras)];
    const bool fixed = chance(0.03);
    const int64_t fixed_size = fixed_sizes[gen() % std::size(fixed_sizes)];
    const uint64_t base = gen() & 0xFFFFFFFFFFull;
    const int64_t base_size = static_cast<int64_t>(1e6 * std::exp(std::uniform_real_distribution<double>(0, 2.1)(gen)));
    const size_t frames = chance(0.3) ? 2 + gen() % 11 : 1;  // a burst, or a single shot
    clock += 60 + gen() % 7200;
    for (size_t f = 0; f < frames && items.size() < count; ++f) {
      ScanItem item;
      item.id = ++id;
      uint64_t bits = base;
      for (int flips = static_cast<int>(gen() % 4); flips > 0; --flips) bits ^= 1ull << (gen() % 40);
      item.hash = hash_text(bits);
      item.file_size = fixed ? fixed_size
                             : base_size + static_cast<int64_t>(base_size * std::uniform_real_distribution<double>(
                                                                                    -0.03, 0.03)(gen));
      if (!chance(0.05)) item.width = fixed ? 6000 : w, item.height = fixed ? 2000 : h;
      if (!chance(0.10)) item.date_taken = date_text(clock + static_cast<int64_t>(f / 3));
      items.push_back(std::move(item));
    }
  }
  return items;
}

const std::vector<ScanItem>& library() {
  static const std::vector<ScanItem> items = synthetic_library(kItems);
  return items;
}

void GroupDuplicates(benchmark::State& state) {
  const auto& items = library();
  services::GroupingCounts counts;
  for (auto _ : state) {
    services::GroupingCallbacks callbacks;
    callbacks.store = [](const std::vector<int64_t>&) { return true; };
    counts = services::group_duplicates(items, 5, callbacks);
    benchmark::DoNotOptimize(counts);
  }
  state.counters["items"] = static_cast<double>(items.size());
  state.counters["groups"] = static_cast<double>(counts.groups);
  state.counters["duplicates"] = static_cast<double>(counts.duplicates);
}
BENCHMARK(GroupDuplicates)->Unit(benchmark::kMillisecond)->Iterations(5);

// A catalogue with the synthetic library, in a private folder (LOCALAPPDATA), made once.
std::shared_ptr<db::Database> prepare_catalogue() {
  static std::shared_ptr<db::Database> ready;
  if (ready) return ready;
  std::string tmpl = (std::filesystem::temp_directory_path() / "velvio-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  static const std::filesystem::path folder = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  setenv("LOCALAPPDATA", tmpl.c_str(), 1);
  std::shared_ptr<db::Database> db = db::init_database();
  {
    auto conn = db->lock_write();
    db::Transaction tx(*conn);
    auto stmt = conn->prepare(
        "INSERT INTO media (id, file_path, file_name, file_size, media_type, perceptual_hash, width, height, "
        "date_taken, thumbnail_generated) VALUES (?1, ?2, ?3, ?4, 'photo', ?5, ?6, ?7, ?8, TRUE)");
    for (const ScanItem& item : library()) {
      const std::string name = "IMG_" + std::to_string(item.id) + ".jpg";
      stmt.bind_all(item.id, "/photos/" + name, name, item.file_size, item.hash, item.width, item.height, item.date_taken);
      stmt.execute();
      stmt.reset();
    }
    tx.commit();
  }
  ready = db;
  return ready;
}

void DuplicateScan(benchmark::State& state) {
  AppState app;  // events go nowhere
  app.db = prepare_catalogue();
  for (auto _ : state) app.jobs->run_here(app, services::duplicate_scan_job(5));
  auto conn = app.db->lock_read();
  state.counters["groups"] = static_cast<double>(conn->query_int("SELECT COUNT(*) FROM duplicate_groups").value_or(0));
  state.counters["members"] = static_cast<double>(conn->query_int("SELECT COUNT(*) FROM duplicate_members").value_or(0));
}
BENCHMARK(DuplicateScan)->Unit(benchmark::kMillisecond)->Iterations(3);

// The rule as written: every pair, each hash decoded for each comparison.
int64_t all_pairs_groups(const std::vector<ScanItem>& items, uint32_t threshold) {
  std::set<int64_t> grouped;
  int64_t groups = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const ScanItem& seed = items[i];
    if (grouped.count(seed.id)) continue;
    std::vector<int64_t> group{seed.id};
    for (size_t j = i + 1; j < items.size(); ++j) {
      const ScanItem& other = items[j];
      if (grouped.count(other.id)) continue;
      auto a = image::decode_perceptual_hash(seed.hash), b = image::decode_perceptual_hash(other.hash);
      if (!a || !b || image::hash_distance(*a, *b) > threshold || seed.file_size != other.file_size) continue;
      if (seed.width && other.width && (seed.width != other.width || seed.height != other.height)) continue;
      if (seed.date_taken && other.date_taken && seed.date_taken != other.date_taken) continue;
      group.push_back(other.id);
    }
    if (group.size() >= 2) {
      grouped.insert(group.begin(), group.end());
      ++groups;
    }
  }
  return groups;
}

void AllPairs(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<ScanItem> items(library().begin(), library().begin() + static_cast<std::ptrdiff_t>(n));
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(all_pairs_groups(items, 5));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double scale = (double(kItems) * (kItems - 1)) / (double(n) * (n - 1));
  state.counters["all_pairs_200k_s"] = seconds * scale;
}
BENCHMARK(AllPairs)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
