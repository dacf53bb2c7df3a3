#pragma once
// Several PCs syncing through one stand-in server, for the convergence test and its bench runner:
// each PC is a catalogue of its own (driven through the command registry) with a shared root
// folder that the cloud client mirrors (a file made in one is copied into every other), and a
// SyncLoop whose cycles the test runs by hand. What a catalogue holds is read back as a Snapshot
// keyed by relative path and by name, the same shape as the server's state, so the two compare.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/settings.h"
#include "support/app_fixture.h"
#include "support/exif_fixtures.h"
#include "support/process.h"
#include "support/sync_stand_in.h"
#include "sync/loop.h"

namespace velvio::test {

// What one side (a PC or the server) holds, record by record: media by relative path, every live
// tag and album as it stands (two of one name are two records).
struct Snapshot {
  struct Media {
    bool favorite = false;
    bool deleted = false;  // trashed, purged or gone
    std::optional<std::string> date_taken;
    Json edits;  // null when none
  };
  struct Named {
    std::string name;
    std::optional<std::string> extra;  // a tag's colour, an album's description
    std::set<std::string> members;     // relative paths
    auto operator<=>(const Named&) const = default;
  };
  std::map<std::string, Media> media;
  // The server's media records per relative path (one each unless the server doubled a file).
  std::map<std::string, int> records_per_path;
  std::vector<Named> tags, albums;  // in name order
};

// An edit record as JSON whatever way it was stored (text, JSON text, JSON), its members in name
// order (the order of members carries no meaning); null when none.
inline Json edits_value(const Json& stored) {
  if (stored.is_null()) return nullptr;
  if (stored.is_string()) {
    const std::string text = stored.get<std::string>();
    if (text.empty()) return nullptr;
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? stored : edits_value(parsed);
  }
  return Json::parse(nlohmann::json::parse(stored.dump()).dump());
}

// A flag as the server may send it: a boolean, a number or a text.
inline bool flag_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return v.is_string() && (v == "1" || v == "true");
}

inline std::optional<std::string> opt_text(const Json& v) {
  return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
}

// The server's state as it is: every media record, and every live tag and album with its links.
inline Snapshot server_snapshot(const Json& state) {
  Snapshot out;
  std::map<int64_t, std::string> path_of;
  for (const Json& m : state["media"]) {
    const std::string path = m["relative_path"];
    path_of[m["id"].get<int64_t>()] = path;
    Snapshot::Media v;
    v.favorite = flag_value(m["is_favorite"]);
    v.deleted = flag_value(m["is_deleted"]);
    v.date_taken = opt_text(m["date_taken"]);
    v.edits = edits_value(m["edits_json"]);
    if (out.records_per_path[path]++ == 0) out.media[path] = v;
  }
  auto named = [&](const char* table, const char* links, const char* owner_key, const char* extra,
                   std::vector<Snapshot::Named>& into) {
    std::map<int64_t, std::set<std::string>> members;
    for (const Json& l : state[links]) {
      const int64_t media = l["media_id"];
      if (path_of.contains(media)) members[l[owner_key].get<int64_t>()].insert(path_of[media]);
    }
    for (const Json& row : state[table]) {
      if (flag_value(row["is_deleted"])) continue;
      into.push_back({row["name"], opt_text(row[extra]), members[row["id"].get<int64_t>()]});
    }
    std::sort(into.begin(), into.end());
  };
  named("tags", "media_tags", "tag_id", "color", out.tags);
  named("albums", "album_media", "album_id", "description", out.albums);
  return out;
}

// One PC: its catalogue, its shared root and its sync loop.
struct SyncPc : AppFixture {
  static constexpr std::chrono::milliseconds kStep{1};

  int index;
  std::string uuid;
  std::filesystem::path root;
  std::string server_url;
  int64_t source_id = 0;
  int64_t device_id = 0;  // the server's id of this PC
  std::unique_ptr<sync::SyncLoop> loop;

  SyncPc(int index, SyncStandIn& server) : index(index), uuid("uuid-pc" + std::to_string(index)), root(dir / "Shared") {
    std::filesystem::create_directories(root);
    server_url = server.url();
    device_id = server.register_device(uuid);
    const int64_t device = device_id;
    auto conn = state.db->lock_write();
    db::set_setting(*conn, "sync_server_url", server_url);
    db::set_setting(*conn, "device_uuid", uuid);
    db::set_setting(*conn, "device_name", "PC " + std::to_string(index));
    db::set_setting(*conn, "device_remote_id", std::to_string(device));
    db::set_setting(*conn, "sync_enabled", "true");
    db::set_setting(*conn, "sync_shared_root", root.string());
    state.sync_state->running->store(true);  // as start_sync leaves it
    restart();
  }

  // A new loop, as after the program was closed and opened again.
  void restart() {
    loop = std::make_unique<sync::SyncLoop>(state, *state.jobs, sync::SyncWaits{kStep, kStep, kStep});
  }
  // One cycle, run as the sync task runs it: only while sync runs, and with the task marked alive
  // meanwhile, so that a reset or a re-pull sent during it waits for its end as in the program.
  std::chrono::milliseconds cycle() {
    SyncState::Task& task = *state.sync_state->task;
    {
      std::lock_guard lock(task.mutex);
      if (!state.sync_state->running->load()) return std::chrono::milliseconds(0);
      task.alive = true;
    }
    const auto wait = loop->run_cycle();
    std::lock_guard lock(task.mutex);
    task.alive = false;
    task.wake.notify_all();
    return wait;
  }
  bool syncing() const { return state.sync_state->running->load(); }
  // Sync started again after a reset or a re-pull left it off, as start_sync does: on in the
  // settings, running, and a task (here a loop) of its own.
  void start_sync() {
    set("sync_enabled", "true");
    state.sync_state->running->store(true);
    restart();
  }

  // Scans the shared root the way the folder settings do: added as a source once, scanned after.
  void scan() {
    if (source_id == 0) {
      source_id = ok("add_source", {{"path", root.string()}})["source_id"];
    } else {
      ok("scan_source", {{"sourceId", source_id}});
    }
  }

  void set(const std::string& key, const std::string& value) { db::set_setting(*state.db->lock_write(), key, value); }
  std::optional<std::string> setting(const std::string& key) { return db::get_setting(*state.db->lock_read(), key); }
  void go_offline() { set("sync_server_url", "http://127.0.0.1:9"); }  // nothing listens on the discard port
  void go_online() { set("sync_server_url", server_url); }

  int64_t count(const std::string& sql) { return state.db->lock_read()->query_int(sql).value_or(-1); }

  std::optional<std::string> relative(const std::string& file_path) const {
    const std::string prefix = root.string() + "/";
    if (!file_path.starts_with(prefix)) return std::nullopt;
    return file_path.substr(prefix.size());
  }

  struct Row {
    int64_t id;
    std::string path;
    bool deleted;
    bool purged;
    bool favorite;
  };
  // Every media row under the shared root.
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare("SELECT id, file_path, COALESCE(is_deleted, 0), COALESCE(is_purged, 0), "
                              "COALESCE(is_favorite, 0) FROM media ORDER BY id");
    while (stmt.step()) {
      if (auto path = relative(stmt.get_text(1))) {
        out.push_back({stmt.get_int(0), *path, stmt.get_bool(2), stmt.get_bool(3), stmt.get_bool(4)});
      }
    }
    return out;
  }
  // (local id, name) of every tag or album.
  std::vector<std::pair<int64_t, std::string>> named(const char* table) {
    std::vector<std::pair<int64_t, std::string>> out;
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare(std::string("SELECT id, name FROM ") + table + " ORDER BY id");
    while (stmt.step()) out.emplace_back(stmt.get_int(0), stmt.get_text(1));
    return out;
  }

  Snapshot snapshot() {
    Snapshot out;
    std::map<int64_t, std::string> path_of;
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare(
        "SELECT id, file_path, COALESCE(is_favorite, 0), COALESCE(is_deleted, 0), date_taken, edits_json FROM media");
    while (stmt.step()) {
      auto path = relative(stmt.get_text(1));
      if (!path) continue;
      path_of[stmt.get_int(0)] = *path;
      Snapshot::Media v;
      v.favorite = stmt.get_bool(2);
      v.deleted = stmt.get_bool(3);
      v.date_taken = stmt.get_opt_text(4);
      if (auto e = stmt.get_opt_text(5)) v.edits = edits_value(Json(*e));
      out.media[*path] = v;
    }
    auto named_members = [&](const char* table, const char* links, const char* owner_key, const char* extra,
                             std::vector<Snapshot::Named>& into) {
      std::map<int64_t, std::set<std::string>> members;
      auto l = conn->prepare(std::string("SELECT ") + owner_key + ", media_id FROM " + links);
      while (l.step()) {
        if (path_of.contains(l.get_int(1))) members[l.get_int(0)].insert(path_of[l.get_int(1)]);
      }
      auto s = conn->prepare(std::string("SELECT id, name, ") + extra + " FROM " + table);
      while (s.step()) into.push_back({s.get_text(1), s.get_opt_text(2), members[s.get_int(0)]});
      std::sort(into.begin(), into.end());
    };
    named_members("tags", "media_tags", "tag_id", "color", out.tags);
    named_members("albums", "album_media", "album_id", "description", out.albums);
    return out;
  }

  // Runs sync cycles in a child process on this catalogue and kills it (SIGKILL) `delay` after its
  // first cycle began, as when the program is killed in the middle of a cycle. Returns whether it
  // was still running then.
  bool kill_cycle_after(std::chrono::milliseconds delay) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto ready = dir / "child-ready";
    std::filesystem::remove(ready);
    ChildProcess child(self, {"--gtest_filter=SyncConvergenceChild.RunsCycles"},
                       {{"VELVIO_SYNC_CHILD_DB", (dir / "velvio.db").string()},
                        {"VELVIO_SYNC_CHILD_READY", ready.string()},
                        {"LOCALAPPDATA", dir.path().string()}},
                       dir / "child-out.txt", dir / "child-err.txt");
    wait_until([&] { return std::filesystem::exists(ready) || !child.running(); });
    // The kill point itself is the random element here, so this is a plain wait, not a condition.
    std::this_thread::sleep_for(delay);
    const bool running = child.running();
    if (running) ::kill(child.pid(), SIGKILL);
    child.wait_exit(std::chrono::seconds(30));
    return running;
  }
};

}  // namespace velvio::test
