// Albums on a large library: the album list with its counts, and the pages and the count of a large
// album, each through the command registry as the front end calls them.
//
//   album_bench [--rows=N] [--keep=DIR] [--albums=N] [--big=N] [benchmark flags]
//
// The catalogue (bench/library_catalogue.h, N rows, default 1,000,000) is built in a private temporary
// folder, or reused from DIR/velvio.db when it exists and kept there when --keep is given. Albums are
// added through the commands when the catalogue has none: the first holds every tenth item up to
// --big items (default 100,000, spread over the whole library), the others (--albums in all, default
// 500) a run of up to 2,000 neighbouring items each, as an event imported together.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/registry.h"
#include "core/log.h"
#include "db/database.h"
#include "bench_support.h"
#include "library_catalogue.h"

using namespace velvio;

namespace {

AppState g_state;
commands::CommandRegistry g_registry;
int64_t g_big_album = 1;
int64_t g_big_count = 0;

Json invoke(const std::string& command, const Json& args) {
  auto reply = g_registry.invoke(command, args, g_state);
  if (!reply.ok) throw std::runtime_error(command + ": " + reply.error);
  return reply.value;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fill_albums(int64_t rows, int64_t albums, int64_t big) {
  std::vector<int64_t> spread;
  for (int64_t id = 10; id <= rows && static_cast<int64_t>(spread.size()) < big; id += 10) spread.push_back(id);
  g_big_album = invoke("create_album", {{"name", "Every tenth"}}).get<int64_t>();
  auto start = std::chrono::steady_clock::now();
  invoke("add_to_album", {{"albumId", g_big_album}, {"mediaIds", spread}});
  std::printf("add_to_album of %zu spread items: %.0f ms\n", spread.size(), seconds_since(start) * 1000);

  std::mt19937_64 rng(20261216);
  start = std::chrono::steady_clock::now();
  size_t links = spread.size();
  for (int64_t a = 2; a <= albums; ++a) {
    int64_t album = invoke("create_album", {{"name", fmt::format("Event {}", a)}}).get<int64_t>();
    int64_t length = std::uniform_int_distribution<int64_t>(0, 2000)(rng);
    int64_t first = std::uniform_int_distribution<int64_t>(1, std::max<int64_t>(1, rows - length))(rng);
    std::vector<int64_t> run(static_cast<size_t>(length));
    std::iota(run.begin(), run.end(), first);
    invoke("add_to_album", {{"albumId", album}, {"mediaIds", run}});
    links += run.size();
  }
  std::printf("%lld more albums, %zu links in all: %.1f s\n", static_cast<long long>(albums - 1), links,
              seconds_since(start));
}

void register_benchmarks() {
  auto add = [](const std::string& name, const std::string& command, Json args) {
    benchmark::RegisterBenchmark(name.c_str(), [command, args](benchmark::State& s) { bench::time_command(s, invoke, command, args); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  auto page = [](int64_t offset) { return Json{{"albumId", g_big_album}, {"offset", offset}, {"limit", 100}}; };
  add("get_albums", "get_albums", Json::object());
  add("get_album_media/first_page", "get_album_media", page(0));
  add("get_album_media/middle_page", "get_album_media", page(g_big_count / 2));
  add("get_album_media/last_page", "get_album_media", page(std::max<int64_t>(0, g_big_count - 100)));
  add("get_album_media_count", "get_album_media_count", Json{{"albumId", g_big_album}});
}

}  // namespace

int main(int argc, char** argv) {
  bench::quiet_logging();

  std::string rows = "1000000", albums = "500", big = "100000", keep;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!bench::take_flag(a, "--rows=", rows) && !bench::take_flag(a, "--keep=", keep) &&
        !bench::take_flag(a, "--albums=", albums) && !bench::take_flag(a, "--big=", big)) {
      rest.push_back(argv[i]);
    }
  }
  const std::filesystem::path dir = bench::catalogue_folder(keep);
  g_state.db = bench::open_catalogue(dir, std::stoll(rows));
  commands::register_all_commands(g_registry);
  if (g_state.db->lock_read()->query_int("SELECT COUNT(*) FROM albums").value_or(0) == 0) {
    g_state.db->lock_write()->execute_batch("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync_enabled', 'false')");
    fill_albums(std::stoll(rows), std::max<int64_t>(1, std::stoll(albums)), std::stoll(big));
  }
  g_big_album = g_state.db->lock_read()->query_int("SELECT MIN(id) FROM albums").value_or(1);
  g_big_count = invoke("get_album_media_count", {{"albumId", g_big_album}}).get<int64_t>();
  std::printf("catalogue %s: %lld albums, the first with %lld live items\n", (dir / "velvio.db").c_str(),
              static_cast<long long>(g_state.db->lock_read()->query_int("SELECT COUNT(*) FROM albums").value_or(0)),
              static_cast<long long>(g_big_count));

  register_benchmarks();
  bench::run_benchmarks(rest);
  g_state.db.reset();
  if (keep.empty()) std::filesystem::remove_all(dir);
  return 0;
}
