// Bulk changes on a large library: favourite, trash and restore of 100,000 selected items, and the
// trash page and count with those items in the trash, each through the command registry as the
// front end calls it, progress events included (sent to the event bus with one page listening).
//
//   bulk_change_bench [--rows=N] [--keep=DIR] [--every=K] [--sync] [--write-sql=SQL]
//                     [benchmark flags]
//
// The catalogue (bench/library_catalogue.h) is built in a private temporary folder, or reused from
// DIR/velvio.db when it exists and kept there when --keep is given. The selection is every K-th
// item (default 10, spread over the whole table; 1 selects a run of neighbours). --sync switches
// sync on and gives every selected item a server id, so each change also queues 100,000 actions.
// --write-sql runs SQL (pragmas, say) on the write connection before timing, for experiments.
// The trash's own statements are also timed alone, in one transaction, for the procedure's share.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/event_bus.h"
#include "commands/commands.h"
#include "core/log.h"
#include "db/database.h"
#include "db/trash.h"
#include "services/bulk_change.h"
#include "bench_support.h"
#include "library_catalogue.h"

using namespace velvio;

namespace {

constexpr size_t kSelected = 100'000;
// The most ids one statement can bind; a restore of more runs in several commands.
constexpr size_t kRestorePerCommand = 25'000;
AppState g_state;
commands::CommandRegistry g_registry;
std::vector<int64_t> g_selection;

Json invoke(const std::string& command, const Json& args) {
  auto reply = g_registry.invoke(command, args, g_state);
  if (!reply.ok) throw std::runtime_error(command + ": " + reply.error);
  return reply.value;
}

Json trash_selection() { return invoke("delete_media_items", {{"mediaIds", g_selection}}); }

uint64_t restore_selection() {
  uint64_t restored = 0;
  for (size_t start = 0; start < g_selection.size(); start += kRestorePerCommand) {
    std::vector<int64_t> part(g_selection.begin() + start,
                              g_selection.begin() + std::min(g_selection.size(), start + kRestorePerCommand));
    restored += invoke("restore_media_items", {{"mediaIds", part}})["count"].get<uint64_t>();
  }
  return restored;
}

void favorite(benchmark::State& state) {
  bool flag = false;
  for (auto _ : state) {
    flag = !flag;
    benchmark::DoNotOptimize(invoke("set_bulk_favorite", {{"mediaIds", g_selection}, {"isFavorite", flag}}));
  }
}

void trash(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    restore_selection();
    state.ResumeTiming();
    benchmark::DoNotOptimize(trash_selection());
  }
}

void restore(benchmark::State& state) {
  uint64_t restored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    trash_selection();
    state.ResumeTiming();
    restored = restore_selection();
  }
  state.counters["restored"] = static_cast<double>(restored);
}

// The trash's own statements alone, in one transaction: what the command costs beyond them is the
// procedure's (events, sync check, the log emptied at its end).
void trash_statements(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    restore_selection();
    state.ResumeTiming();
    auto conn = g_state.db->lock_write();
    db::Transaction transaction(*conn);
    for (size_t start = 0; start < g_selection.size(); start += services::kBulkChunkIds) {
      db::soft_delete_media(*conn, std::vector<int64_t>(g_selection.begin() + start,
                                                        g_selection.begin() + std::min(g_selection.size(),
                                                                                       start + services::kBulkChunkIds)));
    }
    transaction.commit();
  }
}

void trash_query(benchmark::State& state, const std::string& command, const Json& args) {
  trash_selection();  // not timed: the selection is in the trash while the query runs
  bench::time_command(state, invoke, command, args);
}

void register_benchmarks() {
  auto add = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("set_bulk_favorite/100k", favorite);
  add("delete_media_items/100k", trash);
  add("delete_media_items/100k_statements_alone", trash_statements);
  add("restore_media_items/100k_in_4", restore);
  add("get_trashed_media/first_page", [](benchmark::State& s) {
    trash_query(s, "get_trashed_media", {{"offset", 0}, {"limit", 100}});
  });
  add("get_trashed_media/middle_page", [](benchmark::State& s) {
    trash_query(s, "get_trashed_media", {{"offset", 50'000}, {"limit", 100}});
  });
  add("get_trash_count", [](benchmark::State& s) { trash_query(s, "get_trash_count", Json::object()); });
}

}  // namespace

int main(int argc, char** argv) {
  bench::quiet_logging();

  int64_t rows = 1'000'000;
  std::string keep;
  int64_t every = 10;
  bool sync = false;
  std::string write_sql;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rows=", 0) == 0)
      rows = std::stoll(a.substr(7));
    else if (a.rfind("--keep=", 0) == 0)
      keep = a.substr(7);
    else if (a.rfind("--every=", 0) == 0)
      every = std::max<int64_t>(1, std::stoll(a.substr(8)));
    else if (a == "--sync")
      sync = true;
    else if (a.rfind("--write-sql=", 0) == 0)
      write_sql = a.substr(12);
    else
      rest.push_back(argv[i]);
  }
  const std::filesystem::path dir = bench::catalogue_folder(keep);
  g_state.db = bench::open_catalogue(dir, rows);
  // One page listening, so each progress event is serialised and queued as the window gets it.
  auto bus = std::make_shared<app::EventBus>();
  auto page = bus->subscribe();
  g_state.events = bus;
  commands::register_all_commands(g_registry);
  {
    auto conn = g_state.db->lock_write();
    const int64_t count = conn->query_int("SELECT MAX(id) FROM media").value_or(0);
    for (int64_t id = every; id <= count && g_selection.size() < kSelected; id += every) g_selection.push_back(id);
    conn->execute_batch(fmt::format("DELETE FROM sync_outbox; INSERT OR REPLACE INTO settings (key, value) "
                                    "VALUES ('sync_enabled', '{}')",
                                    sync ? "true" : "false"));
    if (sync) {
      db::Transaction tx(*conn);
      for (int64_t id : g_selection) {
        conn->prepare_cached("INSERT OR IGNORE INTO sync_id_map (entity_type, local_id, remote_id) VALUES "
                             "('media', ?1, ?2)")
            .bind_all(id, id + 10'000'000)
            .execute();
      }
      tx.commit();
    }
    if (!write_sql.empty()) conn->execute_batch(write_sql);
  }
  std::printf("catalogue %s: %zu items selected (every %lld), sync %s, write SQL \"%s\"\n",
              (dir / "velvio.db").c_str(), g_selection.size(), static_cast<long long>(every),
              sync ? "on" : "off", write_sql.c_str());

  register_benchmarks();
  bench::run_benchmarks(rest);
  restore_selection();  // a kept catalogue is reused with the selection out of the trash
  g_state.db->lock_write()->execute_batch("DELETE FROM sync_outbox");
  page.reset();
  g_state.db.reset();
  if (keep.empty()) std::filesystem::remove_all(dir);
  return 0;
}
