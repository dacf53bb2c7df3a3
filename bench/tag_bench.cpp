// Tags on a large library: the bulk link of one tag to 100,000 selected items, the tag list with the
// count of every tag, and the pages and count of a tag that 100,000 items carry, each through the
// command registry as the front end calls it, progress events included (sent to the event bus with
// one page listening).
//
//   tag_bench [--rows=N] [--keep=DIR] [--per-tag=K] [--every=E] [benchmark flags]
//
// The catalogue (bench/library_catalogue.h, N defaults to 1,000,000) gets 200 tags: the filler's 20,
// a tag on every 10th item (the large tag whose pages are timed), the tag of the bulk link, and 178
// more on K random items each (default 2,500). The bulk link puts a tag of its own on every E-th item from the 5th (default 10,
// spread over the whole table; 1 selects a run of neighbours); its links are removed, untimed,
// before each run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/event_bus.h"
#include "bench_support.h"
#include "commands/commands.h"
#include "library_catalogue.h"

using namespace velvio;

namespace {

constexpr int64_t kTags = 200;
constexpr size_t kSelected = 100'000;

AppState g_state;
commands::CommandRegistry g_registry;
std::vector<int64_t> g_selection;
int64_t g_large_tag = 0;
int64_t g_bulk_tag = 0;
int64_t g_large_tag_items = 0;  // live items of the large tag

Json invoke(const std::string& command, const Json& args) {
  auto reply = g_registry.invoke(command, args, g_state);
  if (!reply.ok) throw std::runtime_error(command + ": " + reply.error);
  return reply.value;
}

int64_t tag_id(db::Connection& conn, const std::string& name) {
  auto stmt = conn.prepare("SELECT id FROM tags WHERE name = ?1");
  stmt.bind(1, name);
  return stmt.step() ? stmt.get_int(0) : 0;
}

// Brings the filler's 20 tags up to 200 with their links; a kept catalogue has them already.
void add_tags(db::Connection& conn, int64_t per_tag) {
  if (conn.query_int("SELECT COUNT(*) FROM tags").value_or(0) >= kTags) return;
  const int64_t rows = conn.query_int("SELECT MAX(id) FROM media").value_or(0);
  std::mt19937_64 rng(20240602);
  std::uniform_int_distribution<int64_t> any_item(1, rows);
  db::Transaction tx(conn);
  conn.execute_batch("INSERT INTO tags (name, color) VALUES ('large', '#c33')");
  conn.prepare("INSERT INTO media_tags (media_id, tag_id) SELECT id, ?1 FROM media WHERE id % 10 = 0")
      .bind(1, tag_id(conn, "large"))
      .execute();
  conn.execute_batch("INSERT INTO tags (name) VALUES ('bulk')");
  auto insert_tag = conn.prepare("INSERT INTO tags (name) VALUES (?1)");
  auto link = conn.prepare("INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?1, ?2)");
  for (int64_t t = 0; conn.query_int("SELECT COUNT(*) FROM tags").value_or(0) < kTags; ++t) {
    insert_tag.reset();
    insert_tag.bind(1, fmt::format("topic {:03}", t)).execute();
    const int64_t id = conn.last_insert_rowid();
    for (int64_t i = 0; i < per_tag; ++i) {
      link.reset();
      link.bind_all(any_item(rng), id).execute();
    }
  }
  tx.commit();
}

void unlink_bulk_tag() {
  g_state.db->lock_write()->prepare("DELETE FROM media_tags WHERE tag_id = ?1").bind(1, g_bulk_tag).execute();
}

void bulk_link(benchmark::State& state) {
  uint64_t linked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    unlink_bulk_tag();
    state.ResumeTiming();
    linked = invoke("add_tags_to_media_bulk", {{"mediaIds", g_selection}, {"tagIds", {g_bulk_tag}}})["count"].get<uint64_t>();
  }
  state.counters["linked"] = static_cast<double>(linked);
}

void tag_page(benchmark::State& state, double fraction) {
  const auto offset = static_cast<int64_t>(std::max<int64_t>(0, g_large_tag_items - 100) * fraction);
  bench::time_command(state, invoke, "get_tag_media", {{"tagId", g_large_tag}, {"offset", offset}, {"limit", 100}});
}

void register_benchmarks() {
  auto add = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("add_tags_to_media_bulk/100k", bulk_link);
  add("get_tags/200", [](benchmark::State& s) { bench::time_command(s, invoke, "get_tags", Json::object()); });
  add("get_tag_media/first_page", [](benchmark::State& s) { tag_page(s, 0); });
  add("get_tag_media/middle_page", [](benchmark::State& s) { tag_page(s, 0.5); });
  add("get_tag_media/last_page", [](benchmark::State& s) { tag_page(s, 1); });
  add("get_tag_media_count", [](benchmark::State& s) {
    bench::time_command(s, invoke, "get_tag_media_count", {{"tagId", g_large_tag}});
  });
}

}  // namespace

int main(int argc, char** argv) {
  bench::quiet_logging();
  std::string rows = "1000000", keep, per_tag = "2500", every = "10";
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!bench::take_flag(a, "--rows=", rows) && !bench::take_flag(a, "--keep=", keep) &&
        !bench::take_flag(a, "--per-tag=", per_tag) && !bench::take_flag(a, "--every=", every)) {
      rest.push_back(argv[i]);
    }
  }
  const int64_t step = std::max<int64_t>(1, std::stoll(every));
  const std::filesystem::path dir = bench::catalogue_folder(keep);
  g_state.db = bench::open_catalogue(dir, std::stoll(rows));
  // One page listening, so each progress event is serialised and queued as the window gets it.
  auto bus = std::make_shared<app::EventBus>();
  auto page = bus->subscribe();
  g_state.events = bus;
  commands::register_all_commands(g_registry);
  {
    auto conn = g_state.db->lock_write();
    add_tags(*conn, std::stoll(per_tag));
    g_large_tag = tag_id(*conn, "large");
    g_bulk_tag = tag_id(*conn, "bulk");
    const int64_t count = conn->query_int("SELECT MAX(id) FROM media").value_or(0);
    for (int64_t id = 5; id <= count && g_selection.size() < kSelected; id += step) g_selection.push_back(id);
  }
  g_large_tag_items = invoke("get_tag_media_count", {{"tagId", g_large_tag}}).get<int64_t>();
  const int64_t links = g_state.db->lock_read()->query_int("SELECT COUNT(*) FROM media_tags").value_or(0);
  std::printf("catalogue %s: %zu tags, %lld links, large tag with %lld live items, %zu items selected (every %lld)\n",
              (dir / "velvio.db").c_str(), invoke("get_tags", Json::object()).size(), static_cast<long long>(links),
              static_cast<long long>(g_large_tag_items), g_selection.size(), static_cast<long long>(step));

  register_benchmarks();
  bench::run_benchmarks(rest);
  unlink_bulk_tag();  // a kept catalogue is reused without the bulk tag's links
  page.reset();
  g_state.db.reset();
  if (keep.empty()) std::filesystem::remove_all(dir);
  return 0;
}
