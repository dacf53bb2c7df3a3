// Browsing a large library: pages, counts, the name search and the month groups on 1,000,000 media
// rows, each timed through the command registry as the front end calls it (JSON in, JSON out).
//
//   media_page_bench [--rows=N] [--keep=DIR] [--read-mmap=BYTES] [benchmark flags]
//
// The catalogue is built in a private temporary folder (or reused from DIR/velvio.db when it exists,
// and kept there when --keep is given). Rows look like a real library: ten years of photos and some
// videos in dated folders, EXIF dates on most photos, scans that imported them in batches, a few
// favourites, tags, trashed and empty files.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "commands/commands.h"
#include "core/log.h"
#include "db/database.h"
#include "db/sqlite.h"
#include "bench_support.h"
#include "library_catalogue.h"

using namespace velvio;
using velvio::bench::catalogue_folder;
using velvio::bench::open_catalogue;

namespace {

// These globals carry the setup to the benchmark bodies, whose lambdas capture nothing and read
// them when they run. main must therefore take the row count from the command line, open the
// catalogue into g_state and fill g_registry before the first command is invoked, and set g_live
// before the benchmarks run.
int64_t g_rows = 1'000'000;
int64_t g_live = 0;  // rows a page can show
AppState g_state;
commands::CommandRegistry g_registry;

// A failed reply becomes an exception, so a command that returns an error stops the run and is not
// timed as a very quick success. main also uses this for the live row count.
Json invoke(const std::string& command, const Json& args) {
  auto reply = g_registry.invoke(command, args, g_state);
  if (!reply.ok) throw std::runtime_error(command + ": " + reply.error);
  return reply.value;
}

// The arguments are built once by the caller, outside the loop. The timed part covers the command
// and the release of its JSON reply, since value is destroyed at the end of each pass.
void run_command(benchmark::State& state, const std::string& command, const Json& args) {
  size_t size = 0;
  for (auto _ : state) {
    Json value = invoke(command, args);
    // Only an array reply reports its length. Any other reply, such as a single number, counts as
    // 1, and the counter shows the size from the last pass.
    size = value.is_array() ? value.size() : 1;
    benchmark::DoNotOptimize(value);
  }
  state.counters["items"] = static_cast<double>(size);
}

// Scales the offset so that fraction 1 gives the last full page: with 1,000 live rows, 0.5 starts
// at 450 and 1 starts at 900. With fewer than 100 rows the product can be negative, and the clamp
// starts the page at 0.
void page_at(benchmark::State& state, double fraction) {
  int64_t offset = std::max<int64_t>(0, static_cast<int64_t>((g_live - 100) * fraction));
  run_command(state, "get_media_page", {{"offset", offset}, {"limit", 100}});
}

// Keys in extra replace the defaults, which is how the favourites cases turn favoritesOnly on. It
// must be a JSON object, so the unfiltered count passes Json::object().
Json filter_args(Json extra) {
  Json args = {{"favoritesOnly", false}, {"missingThumbnail", false}};
  args.update(extra);
  return args;
}

void register_benchmarks() {
  // This only records the benchmark. The body runs later, inside run_benchmarks, so g_live is read
  // at that point and not at registration.
  auto add = [](const char* name, auto fn) { benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond); };
  add("get_media_page/first", [](benchmark::State& s) { page_at(s, 0); });
  add("get_media_page/middle", [](benchmark::State& s) { page_at(s, 0.5); });
  add("get_media_page/last", [](benchmark::State& s) { page_at(s, 1); });
  add("get_media_page_filtered/date_taken_desc/first", [](benchmark::State& s) {
    run_command(s, "get_media_page_filtered",
                filter_args({{"offset", 0}, {"limit", 100}, {"sortField", "date_taken"}, {"sortDirection", "desc"}}));
  });
  // The offset is half of all live rows, so with 1,000 rows this page starts at 500, where page_at
  // would start at 450.
  add("get_media_page_filtered/date_taken_desc/middle", [](benchmark::State& s) {
    run_command(
        s, "get_media_page_filtered",
        filter_args({{"offset", g_live / 2}, {"limit", 100}, {"sortField", "date_taken"}, {"sortDirection", "desc"}}));
  });
  add("get_media_page_filtered/file_size_desc/middle", [](benchmark::State& s) {
    run_command(
        s, "get_media_page_filtered",
        filter_args({{"offset", g_live / 2}, {"limit", 100}, {"sortField", "file_size"}, {"sortDirection", "desc"}}));
  });
  add("get_media_page_filtered/favorites/first", [](benchmark::State& s) {
    run_command(s, "get_media_page_filtered",
                filter_args({{"offset", 0},
                             {"limit", 100},
                             {"sortField", "date_imported"},
                             {"sortDirection", "desc"},
                             {"favoritesOnly", true}}));
  });
  add("get_media_page_filtered/video/first", [](benchmark::State& s) {
    run_command(s, "get_media_page_filtered",
                filter_args({{"offset", 0},
                             {"limit", 100},
                             {"sortField", "date_imported"},
                             {"sortDirection", "desc"},
                             {"mediaType", "video"}}));
  });
  // The offset counts within the favourites: 1,000,000 live rows give 25,000. The page is full
  // only if at least 25,100 rows match, and the items counter shows a shorter one.
  add("get_media_page_filtered/favorites/middle", [](benchmark::State& s) {
    run_command(s, "get_media_page_filtered",
                filter_args({{"offset", g_live / 40},
                             {"limit", 100},
                             {"sortField", "date_imported"},
                             {"sortDirection", "desc"},
                             {"favoritesOnly", true}}));
  });
  // This offset is fixed and does not grow with the catalogue, so a full page needs at least 600
  // rows with tag 3.
  add("get_media_page_filtered/tag/middle", [](benchmark::State& s) {
    run_command(s, "get_media_page_filtered",
                filter_args({{"offset", 500},
                             {"limit", 100},
                             {"sortField", "date_taken"},
                             {"sortDirection", "desc"},
                             {"tagId", 3}}));
  });
  add("get_filtered_media_count/favorites", [](benchmark::State& s) {
    run_command(s, "get_filtered_media_count", filter_args({{"favoritesOnly", true}}));
  });
  add("get_filtered_media_count/none",
      [](benchmark::State& s) { run_command(s, "get_filtered_media_count", filter_args(Json::object())); });
  add("get_filtered_media_count/video", [](benchmark::State& s) {
    run_command(s, "get_filtered_media_count", filter_args({{"mediaType", "video"}}));
  });
  add("get_filtered_media_count/tag", [](benchmark::State& s) {
    run_command(s, "get_filtered_media_count", filter_args({{"tagId", 3}}));
  });
  add("search_media/one_hit", [](benchmark::State& s) {
    run_command(s, "search_media", {{"query", "IMG_0123457"}, {"offset", 0}, {"limit", 100}, {"favoritesOnly", false}});
  });
  add("search_media/folder_first_page", [](benchmark::State& s) {
    run_command(s, "search_media", {{"query", "/2015/"}, {"offset", 0}, {"limit", 100}, {"favoritesOnly", false}});
  });
  add("search_media/broad_first_page", [](benchmark::State& s) {
    run_command(s, "search_media", {{"query", "IMG_"}, {"offset", 0}, {"limit", 100}, {"favoritesOnly", false}});
  });
  add("search_media_count/folder", [](benchmark::State& s) {
    run_command(s, "search_media_count", {{"query", "/2015/"}, {"favoritesOnly", false}});
  });
  add("get_date_groups/all", [](benchmark::State& s) {
    run_command(s, "get_date_groups", {{"favoritesOnly", false}});
  });
  add("get_media_for_month/2015-06", [](benchmark::State& s) {
    run_command(s, "get_media_for_month", {{"year", 2015}, {"month", 6}, {"favoritesOnly", false}});
  });
  // Uses the same offset and sort order as the date_taken_desc/middle page, so the two timings can
  // be compared.
  add("get_date_at_offset/middle", [](benchmark::State& s) {
    run_command(s, "get_date_at_offset",
                {{"offset", g_live / 2}, {"sortField", "date_taken"}, {"sortDirection", "desc"}});
  });
}

}  // namespace

int main(int argc, char** argv) {
  bench::quiet_logging();

  std::string keep;
  std::optional<int64_t> read_mmap;  // --read-mmap=N: another memory-map size for the read connection
  // Google Benchmark expects the program name first, as in argv. The flags not handled below are
  // passed on to it.
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The substr offsets are the prefix lengths, 7 and 12.
    if (a.rfind("--rows=", 0) == 0)
      g_rows = std::stoll(a.substr(7));
    else if (a.rfind("--read-mmap=", 0) == 0) read_mmap = std::stoll(a.substr(12));
    else if (a.rfind("--keep=", 0) == 0)
      keep = a.substr(7);
    else
      rest.push_back(argv[i]);
  }
  const std::filesystem::path dir = catalogue_folder(keep);
  g_state.db = open_catalogue(dir, g_rows);
  commands::register_all_commands(g_registry);
  // SQLite keeps mmap_size per connection, so it has to be set on the read connection itself,
  // before anything is timed.
  if (read_mmap) g_state.db->lock_read()->execute_batch(fmt::format("PRAGMA mmap_size = {}", *read_mmap));
  // The value is read back because SQLite may cap the requested size at its own limit.
  std::printf("read connection: mmap_size %lld\n",
              static_cast<long long>(g_state.db->lock_read()->query_int("PRAGMA mmap_size").value_or(0)));
  g_live = invoke("get_media_count", Json::object()).get<int64_t>();
  std::printf("catalogue %s: %lld live rows, %.0f MB\n", (dir / "velvio.db").c_str(), static_cast<long long>(g_live),
              std::filesystem::file_size(dir / "velvio.db") / 1e6);

  register_benchmarks();
  bench::run_benchmarks(rest);
  // The global would otherwise hold the database until after main returns, so it is released
  // before the folder is deleted.
  g_state.db.reset();
  if (keep.empty()) std::filesystem::remove_all(dir);
  return 0;
}
