// `empty_trash` of a large trash next to its statements alone, on copies of one catalogue.
//
//   empty_trash_bench --catalogue=FILE [--trash=N] [--runs=R]
//
// Each run copies FILE (a catalogue closed cleanly, say a kept library_lists_bench catalogue) twice
// into a private temporary folder and fills the trash of each copy up to N items (default 40,000)
// with live items spread over the whole table, each with a thumbnail in the local cache. On one copy
// `empty_trash` runs through the command registry as the front end calls it (the cache files go
// too); on the other the purge's statements run alone (the trash's paths read, the links removed,
// the rows marked), in one transaction. Prints both times of each run and the medians of R runs
// (default 3); the goal is the command within twice the statements.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "commands/commands.h"
#include "commands/registry.h"
#include "db/database.h"
#include "db/purge.h"
#include "platform/temp_folder.h"
#include "services/app_state.h"
#include "services/thumbnails/cache_paths.h"

namespace fs = std::filesystem;
using namespace velvio;

namespace {

// Copies the catalogue to `to` and brings its trash up to `trash` items; returns the items trashed.
std::vector<int64_t> trashed_copy(const fs::path& from, const fs::path& to, int64_t trash) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  auto database = db::init_database_at(to);
  auto conn = database->lock_write();
  const int64_t live = conn->query_int("SELECT COUNT(*) FROM media WHERE is_deleted = FALSE").value_or(0);
  const int64_t in_trash =
      conn->query_int("SELECT COUNT(*) FROM media WHERE is_deleted = TRUE AND is_purged = FALSE").value_or(0);
  const int64_t more = std::max<int64_t>(0, trash - in_trash);
  const int64_t every = std::max<int64_t>(1, live / std::max<int64_t>(1, more));
  db::Transaction tx(*conn);
  db::Statement stmt = conn->prepare(
      "UPDATE media SET is_deleted = TRUE, deleted_at = '2026-01-01 00:00:00' WHERE id IN (SELECT id FROM "
      "(SELECT id, row_number() OVER (ORDER BY id) AS n FROM media WHERE is_deleted = FALSE) WHERE n % ?1 = 0 "
      "LIMIT ?2)");
  stmt.bind_all(every, more).execute();
  tx.commit();
  std::vector<int64_t> ids;
  db::Statement all = conn->prepare("SELECT id FROM media WHERE is_deleted = TRUE AND is_purged = FALSE");
  while (all.step()) ids.push_back(all.get_int(0));
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  bench::quiet_logging();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string catalogue, value;
  int64_t trash = 40'000;
  size_t runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (bench::take_flag(argv[i], "--catalogue=", catalogue)) continue;
    if (bench::take_flag(argv[i], "--trash=", value)) {
      trash = std::stoll(value);
    } else if (bench::take_flag(argv[i], "--runs=", value)) {
      runs = std::stoul(value);
    } else {
      std::fprintf(stderr, "usage: empty_trash_bench --catalogue=FILE [--trash=N] [--runs=R]\n");
      return 1;
    }
  }
  if (catalogue.empty() || !fs::exists(catalogue)) {
    std::fprintf(stderr, "empty_trash_bench: --catalogue=FILE names no catalogue\n");
    return 1;
  }
  platform::TempFolder work("velvio-empty-trash-bench");
  setenv("LOCALAPPDATA", work.path().c_str(), 1);
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  double load[3]{};
  std::printf("catalogue %s, %u cores, load average at start %.1f\n", catalogue.c_str(),
              std::thread::hardware_concurrency(), getloadavg(load, 3) == 3 ? load[0] : -1.0);

  std::vector<double> command_times, sql_times;
  for (size_t run = 0; run < runs; ++run) {
    const fs::path copy = work.path() / "velvio.db";
    {
      const auto ids = trashed_copy(catalogue, copy, trash);
      for (int64_t id : ids) std::ofstream(services::thumbnail_path("", std::nullopt, id)) << "thumbnail";
      AppState state;
      state.db = db::init_database_at(copy);
      Json reply;
      const double seconds = bench::median_seconds(1, [&] {
        auto r = registry.invoke("empty_trash", Json::object(), state);
        if (!r.ok) throw std::runtime_error("empty_trash: " + r.error);
        reply = r.value;
      });
      command_times.push_back(seconds);
      std::printf("run %zu: empty_trash of %zu items: %.3f s (%s)\n", run + 1, ids.size(), seconds,
                  reply.dump().c_str());
    }
    {
      const auto ids = trashed_copy(catalogue, copy, trash);
      auto database = db::init_database_at(copy);
      auto conn = database->lock_write();
      size_t paths = 0;
      const double seconds = bench::median_seconds(1, [&] {
        std::vector<int64_t> trashed;
        for (const auto& item : db::list_trash_paths(*conn)) trashed.push_back(item.id);
        paths = trashed.size();
        db::purge_media(*conn, trashed);
      });
      sql_times.push_back(seconds);
      std::printf("run %zu: its statements alone (%zu items): %.3f s\n", run + 1, paths, seconds);
    }
  }
  std::sort(command_times.begin(), command_times.end());
  std::sort(sql_times.begin(), sql_times.end());
  const double command = command_times[runs / 2], sql = sql_times[runs / 2];
  std::printf("median: empty_trash %.3f s, statements alone %.3f s, ratio %.2f (goal <= 2)\n", command, sql,
              command / sql);
  return 0;
}
