// The lists and bulk changes of a library of 1,000,000 items, each next to a reference: the same
// question asked with plain SQL of a structure made for it alone (a side table in list order, an
// index, a full-text index of trigrams), in a copy of the catalogue with the same pragmas, in the same
// run.
//
//   library_lists_bench --keep=DIR [--rows=N] [--writes [--sync]] [benchmark flags]
//
// DIR/velvio.db is the catalogue (filled when missing, as media_page_bench fills it, plus an album and a
// tag of 100,000 items spread over the library); DIR/reference.db is its copy with the reference
// structures, made once. --writes also times the bulk changes (the catalogue is left as it was): the
// trash and restore of 100,000 spread items beside their plain statements in one transaction, with the
// window's reads timed before, during and after each. --sync times the sync actions of a bulk trash alone
// (rolled back) and, with --writes, the trash and restore again with sync on, each item with a server id.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "bench_support.h"
#include "commands/commands.h"
#include "db/database.h"
#include "db/media_queries.h"
#include "db/outbox.h"
#include "db/sqlite.h"
#include "library_catalogue.h"
#include "services/sync_outbox.h"

using namespace velvio;

namespace {

int64_t g_rows = 1'000'000;
int64_t g_live = 0;
int64_t g_album = 0, g_album_count = 0, g_tag = 0, g_tag_count = 0, g_source_count = 0;
constexpr int64_t kSource = 2;
AppState g_state;
commands::CommandRegistry g_registry;
std::unique_ptr<db::Connection> g_reference;

Json invoke(const std::string& command, const Json& args) {
  auto reply = g_registry.invoke(command, args, g_state);
  if (!reply.ok) throw std::runtime_error(command + ": " + reply.error);
  return reply.value;
}

// Every tenth item from `first` on: 100,000 items spread over a library of 1,000,000.
std::vector<int64_t> spread_ids(int64_t first) {
  std::vector<int64_t> ids;
  for (int64_t id = first; id <= g_rows; id += 10) ids.push_back(id);
  return ids;
}

// The album and the tag of 100,000 items, made once in a kept catalogue.
void add_large_lists(db::Connection& conn) {
  g_album = conn.query_int("SELECT id FROM albums WHERE name = 'spread'").value_or(0);
  if (g_album == 0) {
    db::Transaction tx(conn);
    conn.execute_batch("INSERT INTO albums (name, is_smart) VALUES ('spread', FALSE)");
    g_album = conn.last_insert_rowid();
    conn.prepare("INSERT INTO album_media (album_id, media_id) SELECT ?1, id FROM media WHERE id % 10 = 3")
        .bind(1, g_album)
        .execute();
    conn.execute_batch("INSERT INTO tags (name) VALUES ('spread')");
    conn.prepare("INSERT OR IGNORE INTO media_tags (media_id, tag_id) SELECT id, ?1 FROM media WHERE id % 10 = 7")
        .bind(1, conn.last_insert_rowid())
        .execute();
    tx.commit();
  }
  g_tag = conn.query_int("SELECT id FROM tags WHERE name = 'spread'").value();
}

// The reference structures, each made for one question. The trigram index answers LIKE '%text%' with
// the rows the plain statement gives.
constexpr const char* kReferenceStructures = R"(
CREATE TABLE ref_album_page (album_id INTEGER, sort_order INTEGER, date_taken TEXT, media_id INTEGER);
INSERT INTO ref_album_page SELECT am.album_id, am.sort_order, m.date_taken, m.id FROM album_media am
  JOIN media m ON m.id = am.media_id WHERE m.is_deleted = FALSE AND m.file_size > 0;
CREATE INDEX ref_album_page_order ON ref_album_page (album_id, sort_order, date_taken DESC, media_id DESC);
CREATE TABLE ref_tag_page (tag_id INTEGER, date_taken TEXT, media_id INTEGER);
INSERT INTO ref_tag_page SELECT mt.tag_id, m.date_taken, m.id FROM media_tags mt
  JOIN media m ON m.id = mt.media_id WHERE m.is_deleted = FALSE AND m.file_size > 0;
CREATE INDEX ref_tag_page_order ON ref_tag_page (tag_id, date_taken DESC, media_id DESC);
CREATE INDEX ref_taken ON media (COALESCE(date_taken, date_modified), id) WHERE is_deleted = FALSE AND file_size > 0;
CREATE INDEX ref_source ON media (source_id, date_imported, id) WHERE is_deleted = FALSE AND file_size > 0;
CREATE INDEX ref_size ON media (file_size, id) WHERE is_deleted = FALSE AND file_size > 0;
CREATE INDEX ref_month ON media (CAST(strftime('%Y', COALESCE(date_taken, date_imported)) AS INTEGER),
  CAST(strftime('%m', COALESCE(date_taken, date_imported)) AS INTEGER)) WHERE is_deleted = FALSE AND file_size > 0;
CREATE VIRTUAL TABLE ref_names USING fts5 (file_name, file_path, content = 'media', content_rowid = 'id',
  tokenize = 'trigram');
INSERT INTO ref_names (ref_names) VALUES ('rebuild');
)";

void open_reference(const std::filesystem::path& dir) {
  const auto path = dir / "reference.db";
  if (!std::filesystem::exists(path)) {
    auto start = std::chrono::steady_clock::now();
    g_state.db->lock_read()->prepare("VACUUM INTO ?1").bind(1, path.string()).execute();
    auto conn = db::open_connection(path);
    conn->execute_batch(kReferenceStructures);
    std::printf("made the reference catalogue in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  g_reference = db::open_connection(path);
  g_reference->execute_batch("PRAGMA mmap_size = 2147418112; PRAGMA temp_store = MEMORY");
}

// A page of the reference: the ids chosen by `select_ids` (bound: ?1 the list, ?2 the offset), then
// their rows, as the program reads them.
Json reference_page(const std::string& select_ids, const std::string& order, int64_t key, int64_t offset) {
  db::Statement stmt = g_reference->prepare_cached(std::string(db::kMediaItemColumns) +
                                                   " FROM media m WHERE m.id IN (" + select_ids + ") " + order);
  stmt.bind_all(key, offset);
  return db::read_media_items(stmt, std::nullopt);
}

int64_t reference_count(const std::string& sql, const std::string& value) {
  db::Statement stmt = g_reference->prepare_cached(sql);
  stmt.bind(1, value);
  stmt.step();
  return stmt.get_int(0);
}

void measure(benchmark::State& state, const std::function<Json()>& call) {
  size_t items = 0;
  for (auto _ : state) {
    Json value = call();
    items = value.is_array() ? value.size() : value.get<size_t>();
    benchmark::DoNotOptimize(value);
  }
  state.counters["items"] = static_cast<double>(items);
}

// Registers the program's call and, when given, the reference beside it.
void pair(const std::string& name, std::function<Json()> program, std::function<Json()> reference = nullptr) {
  benchmark::RegisterBenchmark((name + "/program").c_str(), [program](benchmark::State& s) { measure(s, program); })
      ->Unit(benchmark::kMillisecond);
  if (reference) {
    benchmark::RegisterBenchmark((name + "/reference").c_str(),
                                 [reference](benchmark::State& s) { measure(s, reference); })
        ->Unit(benchmark::kMillisecond);
  }
}

Json filtered(Json extra) {
  Json args = {{"favoritesOnly", false}, {"missingThumbnail", false}, {"limit", 100}};
  args.update(extra);
  return args;
}

void register_benchmarks() {
  const std::string album_ids =
      "SELECT media_id FROM ref_album_page WHERE album_id = ?1 ORDER BY sort_order, date_taken DESC, media_id DESC "
      "LIMIT 100 OFFSET ?2";
  const std::string tag_ids =
      "SELECT media_id FROM ref_tag_page WHERE tag_id = ?1 ORDER BY date_taken DESC, media_id DESC LIMIT 100 OFFSET ?2";
  for (auto [where, fraction] : {std::pair{"first", 0.0}, std::pair{"middle", 0.5}, std::pair{"last", 1.0}}) {
    int64_t album_offset = static_cast<int64_t>((g_album_count - 100) * fraction);
    pair(fmt::format("album_page/{}", where),
         [=] { return invoke("get_album_media", {{"albumId", g_album}, {"offset", album_offset}, {"limit", 100}}); },
         [=] { return reference_page(album_ids, "ORDER BY m.date_taken DESC, m.id DESC", g_album, album_offset); });
    int64_t tag_offset = static_cast<int64_t>((g_tag_count - 100) * fraction);
    pair(fmt::format("tag_page/{}", where),
         [=] { return invoke("get_tag_media", {{"tagId", g_tag}, {"offset", tag_offset}, {"limit", 100}}); },
         [=] { return reference_page(tag_ids, "ORDER BY m.date_taken DESC, m.id DESC", g_tag, tag_offset); });
  }
  pair("album_count", [] { return invoke("get_album_media_count", {{"albumId", g_album}}); },
       [] {
         return reference_count("SELECT COUNT(*) FROM ref_album_page WHERE album_id = ?1", std::to_string(g_album));
       });
  pair("tag_count", [] { return invoke("get_tag_media_count", {{"tagId", g_tag}}); },
       [] { return reference_count("SELECT COUNT(*) FROM ref_tag_page WHERE tag_id = ?1", std::to_string(g_tag)); });

  const std::string taken_ids =
      "SELECT id FROM media INDEXED BY ref_taken WHERE is_deleted = FALSE AND file_size > 0 AND ?1 = ?1 "
      "ORDER BY COALESCE(date_taken, date_modified) DESC, id DESC LIMIT 100 OFFSET ?2";
  const std::string taken_order = "ORDER BY COALESCE(m.date_taken, m.date_modified) DESC, m.id DESC";
  for (auto [where, offset] : {std::pair{"middle", g_live / 2}, std::pair{"last", g_live - 100}}) {
    pair(fmt::format("date_taken_page/{}", where),
         [=] {
           return invoke("get_media_page_filtered",
                         filtered({{"offset", offset}, {"sortField", "date_taken"}, {"sortDirection", "desc"}}));
         },
         [=] { return reference_page(taken_ids, taken_order, 0, offset); });
  }
  pair("source_count",
       [] { return invoke("get_filtered_media_count", filtered({{"sourceId", kSource}})); },
       [] {
         return reference_count(
             "SELECT COUNT(*) FROM media INDEXED BY ref_source WHERE source_id = ?1 AND is_deleted = FALSE AND "
             "file_size > 0",
             std::to_string(kSource));
       });
  pair("source_page/last",
       [] {
         return invoke("get_media_page_filtered", filtered({{"offset", g_source_count - 100},
                                                            {"sortField", "date_imported"},
                                                            {"sortDirection", "desc"},
                                                            {"sourceId", kSource}}));
       },
       [] {
         return reference_page(
             "SELECT id FROM media INDEXED BY ref_source WHERE source_id = ?1 AND is_deleted = FALSE AND file_size > 0 "
             "ORDER BY date_imported DESC, id DESC LIMIT 100 OFFSET ?2",
             "ORDER BY m.date_imported DESC, m.id DESC", kSource, g_source_count - 100);
       });
  const std::string hit = "IMG_0123457";
  const std::string names_match =
      "SELECT rowid FROM ref_names WHERE ref_names MATCH '\"' || ?1 || '\"'";
  pair("name_search/page",
       [=] {
         return invoke("search_media", {{"query", hit}, {"offset", 0}, {"limit", 100}, {"favoritesOnly", false}});
       },
       [=] {
         db::Statement stmt = g_reference->prepare_cached(
             std::string(db::kMediaItemColumns) + " FROM media m WHERE m.id IN (" + names_match +
             ") AND m.is_deleted = FALSE AND m.file_size > 0 ORDER BY m.file_name LIMIT 100");
         stmt.bind(1, hit);
         return Json(db::read_media_items(stmt, std::nullopt));
       });
  const std::string match_count = "SELECT COUNT(*) FROM media WHERE id IN (" + names_match +
                                  ") AND is_deleted = FALSE AND file_size > 0";
  pair("name_search/count", [=] { return invoke("search_media_count", {{"query", hit}, {"favoritesOnly", false}}); },
       [=] { return reference_count(match_count, hit); });
  pair("folder_search/count",
       [] { return invoke("search_media_count", {{"query", "/2015/"}, {"favoritesOnly", false}}); },
       [=] { return reference_count(match_count, "/2015/"); });
  pair("date_groups", [] { return invoke("get_date_groups", {{"favoritesOnly", false}}); },
       [] {
         db::Statement stmt = g_reference->prepare_cached(
             "SELECT CAST(strftime('%Y', COALESCE(date_taken, date_imported)) AS INTEGER) AS year, "
             "CAST(strftime('%m', COALESCE(date_taken, date_imported)) AS INTEGER) AS month, COUNT(*) "
             "FROM media INDEXED BY ref_month WHERE is_deleted = FALSE AND file_size > 0 GROUP BY year, month "
             "ORDER BY year DESC, month DESC");
         Json groups = Json::array();
         while (stmt.step()) groups.push_back({stmt.get_int(0), stmt.get_int(1), stmt.get_int(2)});
         return groups;
       });
  pair("get_sources", [] { return invoke("get_sources", Json::object()); });
  pair("file_size_page/middle",
       [] {
         return invoke("get_media_page_filtered",
                       filtered({{"offset", g_live / 2}, {"sortField", "file_size"}, {"sortDirection", "desc"}}));
       },
       [] {
         return reference_page(
             "SELECT id FROM media INDEXED BY ref_size WHERE is_deleted = FALSE AND file_size > 0 AND ?1 = ?1 "
             "ORDER BY file_size DESC, id DESC LIMIT 100 OFFSET ?2",
             "ORDER BY m.file_size DESC, m.id DESC", 0, g_live / 2);
       });
}

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Switches sync on or off; on, the items also get server ids (kept in a kept catalogue), so a change of
// them queues one sync action per item.
void set_sync(bool on, const std::vector<int64_t>& ids) {
  auto conn = g_state.db->lock_write();
  db::Transaction tx(*conn);
  conn->execute_batch(fmt::format("DELETE FROM sync_outbox; INSERT OR REPLACE INTO settings (key, value) "
                                  "VALUES ('sync_enabled', '{}')",
                                  on ? "true" : "false"));
  for (int64_t id : on ? ids : std::vector<int64_t>{}) {
    conn->prepare_cached("INSERT OR IGNORE INTO sync_id_map (entity_type, local_id, remote_id) VALUES ('media', ?1, ?2)")
        .bind_all(id, id + 10'000'000)
        .execute();
  }
  tx.commit();
}

// The sync actions of a bulk trash of the items, queued alone (as the trash queues them, in one
// statement) and rolled back, three times.
void time_sync_actions(const std::vector<int64_t>& ids) {
  for (int run = 0; run < 3; ++run) {
    auto conn = g_state.db->lock_write();
    db::Transaction tx(*conn);  // rolled back
    const double queued = seconds_of([&] {
      if (auto change = services::media_outbox_change(*conn, OutboxAction::media_delete)) {
        db::insert_media_outbox_changes(*conn, *change, ids);
      }
    });
    std::printf("the 100,000 sync actions alone: %.3f s (%lld queued)\n", queued,
                static_cast<long long>(conn->query_int("SELECT COUNT(*) FROM sync_outbox").value_or(0)));
  }
}

// The reads the window makes, through the command registry, timed while a large move to the trash or
// out of it runs and right after it.
struct WindowRead {
  const char* name;
  std::function<void()> call;
};

std::vector<WindowRead> window_reads() {
  return {
      {"library page", [] { invoke("get_media_page_filtered", filtered({{"offset", g_live / 2}, {"sortField", "date_taken"}, {"sortDirection", "desc"}})); }},
      {"library count", [] { invoke("get_media_count", Json::object()); }},
      {"date groups", [] { invoke("get_date_groups", {{"favoritesOnly", false}}); }},
      {"album page", [] { invoke("get_album_media", {{"albumId", g_album}, {"offset", g_album_count / 2}, {"limit", 100}}); }},
      {"trash count", [] { invoke("get_trash_count", Json::object()); }},
  };
}

// The value below which `share` of the times fall, in milliseconds.
double quantile_ms(std::vector<double> seconds, double share) {
  if (seconds.empty()) return 0;
  std::sort(seconds.begin(), seconds.end());
  return seconds[std::min(seconds.size() - 1, static_cast<size_t>(share * static_cast<double>(seconds.size())))] * 1e3;
}

// Reads round after round, each read's times kept apart, until `done` says so.
void read_rounds(const std::vector<WindowRead>& reads, std::vector<std::vector<double>>& times,
                 const std::function<bool()>& done) {
  while (!done()) {
    for (size_t i = 0; i < reads.size(); ++i) times[i].push_back(seconds_of(reads[i].call));
  }
}

std::function<bool()> for_seconds(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  return [end] { return std::chrono::steady_clock::now() >= end; };
}

// A favourite set and cleared, as the window sends them; returns the time of the first, in seconds.
double small_favourite_write() {
  const double set = seconds_of([] { invoke("set_media_favorite", {{"mediaId", 2}, {"isFavorite", true}}); });
  invoke("set_media_favorite", {{"mediaId", 2}, {"isFavorite", false}});
  return set;
}

// Runs the move on a thread of its own, as the dispatcher runs a long command off the command loop,
// while this thread reads as the window does: for 3 s before it (idle) and once after a small write, while
// it runs, and once then for 3 s after it; a small write (a favourite set, then cleared) is sent 0.5 s
// into the move. Prints each read's median and 90th percentile in each phase; returns the move's time in
// seconds.
double move_while_reading(const char* change, const std::function<void()>& move) {
  const std::vector<WindowRead> reads = window_reads();
  std::vector<std::vector<double>> idle(reads.size()), cold(reads.size()), during(reads.size()),
      first(reads.size()), after(reads.size());
  read_rounds(reads, idle, for_seconds(3));
  // Any commit on another connection empties the read connection's page cache: the first reads after a
  // small write, for comparison with the first after the move.
  small_favourite_write();
  bool once = false;
  read_rounds(reads, cold, [&] { return std::exchange(once, true); });
  std::atomic<bool> done = false;
  double moved = 0, small_write = 0;
  std::thread mover([&] {
    moved = seconds_of(move);
    done = true;
  });
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    small_write = small_favourite_write();
  });
  read_rounds(reads, during, [&] { return done.load(); });
  mover.join();
  writer.join();
  once = false;
  read_rounds(reads, first, [&] { return std::exchange(once, true); });
  read_rounds(reads, after, for_seconds(3));
  std::printf("  %s: %.2f s; a small write sent 0.5 s in waited %.2f s\n", change, moved, small_write);
  std::printf("    %-14s %-35s | %-28s | %s\n", "(ms)", "idle: median p90, first after a write",
              "during: median p90 worst (n)", "after: first, median p90");
  for (size_t i = 0; i < reads.size(); ++i) {
    std::printf("    %-14s %7.2f %7.2f, %7.2f %10s | %7.2f %7.2f %7.2f (%4zu) | %7.2f, %7.2f %7.2f\n", reads[i].name,
                quantile_ms(idle[i], 0.5), quantile_ms(idle[i], 0.9), cold[i][0] * 1e3, "", quantile_ms(during[i], 0.5),
                quantile_ms(during[i], 0.9), quantile_ms(during[i], 1), during[i].size(), first[i][0] * 1e3,
                quantile_ms(after[i], 0.5), quantile_ms(after[i], 0.9));
  }
  return moved;
}

// The move's plain statements in one transaction on the write connection, with no progress and no
// sync actions: the trash in chunks of 500 ids, the restore in one statement.
double plain_move(bool to_trash, const std::vector<int64_t>& ids) {
  auto conn = g_state.db->lock_write();
  return seconds_of([&] {
    db::Transaction tx(*conn);
    if (to_trash) {
      for (size_t i = 0; i < ids.size(); i += 500) {
        std::vector<int64_t> chunk(ids.begin() + i, ids.begin() + std::min(ids.size(), i + 500));
        db::Statement stmt = conn->prepare(
            "UPDATE media SET is_deleted = TRUE, deleted_at = CURRENT_TIMESTAMP WHERE id IN (" +
            db::placeholders(chunk.size()) + ")");
        db::bind_ids(stmt, chunk);
        stmt.execute();
      }
    } else {
      conn->prepare(
              "UPDATE media SET is_deleted = FALSE, deleted_at = NULL WHERE id IN (SELECT value FROM json_each(?1))")
          .bind(1, Json(ids).dump())
          .execute();
    }
    tx.commit();
  });
}

// The bulk changes, each undone afterwards, so the kept catalogue stays as it was. With `sync`, the trash
// and restore are timed again with sync on, right after those with sync off.
void time_writes(bool sync) {
  const auto ids = spread_ids(5);
  Json id_list = ids;
  for (int run = 0; run < (sync ? 6 : 3); ++run) {
    if (sync) set_sync(run >= 3, ids);
    if (sync && run == 3) std::printf("with sync on:\n");
    const double plain_trash = plain_move(true, ids);
    const double plain_restore = plain_move(false, ids);
    const double trash = move_while_reading("trash", [&] { invoke("delete_media_items", {{"mediaIds", id_list}}); });
    const double restore =
        move_while_reading("restore", [&] { invoke("restore_media_items", {{"mediaIds", id_list}}); });
    std::printf("trash 100,000 spread: %.2f s (plain statements %.2f s, %.2fx); restore: %.2f s (plain %.2f s, %.2fx)\n",
                trash, plain_trash, trash / plain_trash, restore, plain_restore, restore / plain_restore);
  }
  if (sync) set_sync(false, ids);
  const auto members = spread_ids(9);
  for (int run = 0; run < 3; ++run) {
    Json created = invoke("create_album", {{"name", "bench-writes"}});
    int64_t album = (created.is_object() ? created["id"] : created).get<int64_t>();
    double add = seconds_of([&] { invoke("add_to_album", {{"albumId", album}, {"mediaIds", members}}); });
    invoke("delete_album", {{"albumId", album}});
    std::printf("add 100,000 album members: %.3f s\n", add);
  }
  std::vector<double> changes;
  for (int run = 0; run < 9; ++run) {
    changes.push_back(seconds_of([&] {
      const char* date = run % 2 ? "2011-05-05 10:00:00" : "2016-07-07 12:00:00";
      invoke("set_date_taken", {{"mediaId", 500'001}, {"dateTaken", date}});
    }));
  }
  std::sort(changes.begin(), changes.end());
  std::printf("a date change: %.2f ms (median of 9)\n", changes[4] * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  bench::quiet_logging();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  std::string keep, rows;
  bool writes = false, sync = false;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (bench::take_flag(a, "--keep=", keep)) continue;
    if (bench::take_flag(a, "--rows=", rows)) {
      g_rows = std::stoll(rows);
      continue;
    }
    if (a == "--writes" || a == "--sync") {
      (a == "--writes" ? writes : sync) = true;
      continue;
    }
    rest.push_back(argv[i]);
  }
  const std::filesystem::path dir = bench::catalogue_folder(keep);
  g_state.db = bench::open_catalogue(dir, g_rows);
  commands::register_all_commands(g_registry);
  add_large_lists(*g_state.db->lock_write());
  open_reference(dir);
  g_live = invoke("get_media_count", Json::object()).get<int64_t>();
  g_album_count = invoke("get_album_media_count", {{"albumId", g_album}}).get<int64_t>();
  g_tag_count = invoke("get_tag_media_count", {{"tagId", g_tag}}).get<int64_t>();
  g_source_count = invoke("get_filtered_media_count", filtered({{"sourceId", kSource}})).get<int64_t>();
  std::printf("catalogue %s: %lld live rows, album %lld, tag %lld, source %lld items, %.0f MB\n",
              (dir / "velvio.db").c_str(), static_cast<long long>(g_live), static_cast<long long>(g_album_count),
              static_cast<long long>(g_tag_count), static_cast<long long>(g_source_count),
              std::filesystem::file_size(dir / "velvio.db") / 1e6);
  if (sync) {
    const auto ids = spread_ids(5);
    set_sync(true, ids);
    time_sync_actions(ids);
    set_sync(false, ids);
  }
  if (writes) time_writes(sync);
  register_benchmarks();
  bench::run_benchmarks(rest);
  g_reference.reset();
  g_state.db.reset();
  if (keep.empty()) std::filesystem::remove_all(dir);
  return 0;
}
