// Convergence of several PCs that sync through the stand-in server. A seed makes a random sequence
// of what users do on each PC (favourites, dates taken, edits, trash and restore, purge, deletion
// from disk, tags and albums made, renamed, deleted, assigned and removed, new photos) mixed with
// sync cycles, restarts, PCs closed for a while, outages, lost replies and sync processes killed
// mid-cycle. Then every PC is let settle and must hold what the server holds, and every user change
// must still be there unless a later change of the same field (by another PC) replaced it.
//
// VELVIO_SYNC_SEED=n build/velvio_tests --gtest_filter=SyncConvergence.ChosenSeeds replays one
// seed; VELVIO_SYNC_SEEDS=n runs n seeds from VELVIO_SYNC_FIRST_SEED (default 1); VELVIO_SYNC_STEPS
// sets the length of each sequence (40), VELVIO_SYNC_PCS the number of PCs (3); VELVIO_SYNC_KILLS=0
// leaves out the killed processes (their kill point depends on timing, so a seed with kills replays
// only approximately) and VELVIO_SYNC_TWINS=0 the tags and albums made twice under one name (both
// make other sequences of the same seeds); VELVIO_SYNC_LOST sets how often the server carries
// requests out and their replies are lost (weight 2; 0 makes the sequences of the runs made before
// lost replies were among the faults); VELVIO_SYNC_SERVER_CONFIG, a JSON object, configures the
// stand-in server (as {"page_size": 2, "strings": true}); VELVIO_SYNC_TRACE=1 prints the sync log and
// the server's feed. Each seed prints one line "CONVERGED seed=n" or "DIVERGED seed=n" followed by what differs
// and the actions.
// A killed sync process is a child process of this test binary (SyncConvergenceChild.RunsCycles)
// that opens the PC's catalogue afresh and runs cycles until SIGKILL ends it at a random moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/database.h"
#include "db/sync_bookkeeping.h"
#include "services/bulk_change.h"
#include "support/log_capture.h"
#include "support/sync_convergence.h"

using namespace velvio;
using namespace std::chrono_literals;
using test::Snapshot;
using test::SyncPc;

namespace {

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// The values one field (or one membership) was given, in the order the users gave them.
struct Writes {
  std::vector<std::pair<int, Json>> list;  // (pc, value)
  void add(int pc, Json value) { list.emplace_back(pc, std::move(value)); }
  // The last value each PC gave.
  std::map<int, Json> last_per_pc() const {
    std::map<int, Json> out;
    for (const auto& [pc, v] : list) out[pc] = v;
    return out;
  }
};

struct MediaModel {
  bool dead = false;  // purged or deleted from disk somewhere: no further actions on it
  std::map<std::string, Writes> fields;  // "is_favorite", "is_deleted", "date_taken", "edits"
};

struct NamedModel {
  std::vector<std::string> names;  // every name it was given (names are never used twice)
  Writes name;                     // the create counts as the creator's first write
  bool deleted = false;
  // Also made under the same name on a PC that did not know it yet: which of the two a PC keeps is
  // not modelled, so only the PCs' agreement with the server is checked for it.
  bool twin = false;
  std::map<std::string, Writes> members;  // path -> true (added) / false (removed)
};

std::string show(const Json& v) { return v.dump(); }

class Run {
 public:
  Run(uint64_t seed, int pcs, int steps, bool kills) : seed_(seed), steps_(steps), kills_(kills), rng_(seed) {
    for (int i = 0; i < pcs; ++i) pcs_.push_back(std::make_unique<SyncPc>(i, server_));
    pcs_closed_.assign(pcs, 0);
    pcs_offline_.assign(pcs, 0);
  }

  // The whole run; the list of divergences (empty: converged).
  std::vector<std::string> go() {
    if (const char* config = std::getenv("VELVIO_SYNC_SERVER_CONFIG")) server_.control("config", Json::parse(config));
    for (int i = 0; i < 3; ++i) add_photo(std::nullopt);
    for (auto& pc : pcs_) pc->scan();
    settle("setup");
    for (step_ = 0; step_ < steps_; ++step_) {
      tick();
      act();
    }
    settle("end");
    check();
    return problems_;
  }

  const std::vector<std::string>& actions() const { return actions_; }

 private:
  int pick(int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng_)); }
  bool coin() { return pick(2) == 1; }
  template <typename T>
  const T& one_of(const std::vector<T>& v) {
    return v[pick(static_cast<int>(v.size()))];
  }
  void note(int pc, const std::string& text) {
    actions_.push_back(fmt::format("{:>3} PC{} {}", step_, pc, text));
    log::debug(log::target::kSync, "=== {}", actions_.back());  // marks the traced log
  }

  // Runs a command; a refusal is noted and leaves the model as it was.
  bool run(int pc, const std::string& command, const Json& args, const std::string& text) {
    auto reply = pcs_[pc]->invoke(command, args);
    note(pc, text + (reply.ok ? "" : " (refused: " + reply.error + ")"));
    return reply.ok;
  }

  // ---- the world ----

  // A new photo in the shared root, mirrored into every PC's root with the same time; `scanned_by`
  // catalogues it at once.
  void add_photo(std::optional<int> scanned_by) {
    const int n = photos_++;
    const std::string path = fmt::format("{}/IMG_{:04}.jpg", n < 3 ? "old" : "new", n);
    const auto first = pcs_[0]->root / path;
    std::filesystem::create_directories(first.parent_path());
    test::write_plain_jpeg(first, 16 + n, 16);
    const auto time = std::filesystem::last_write_time(first);
    for (size_t i = 1; i < pcs_.size(); ++i) {
      const auto copy = pcs_[i]->root / path;
      std::filesystem::create_directories(copy.parent_path());
      std::filesystem::copy_file(first, copy, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::last_write_time(copy, time);
    }
    media_[path];
    if (scanned_by) {
      pcs_[*scanned_by]->scan();
      note(*scanned_by, "new photo " + path + ", scanned");
    }
  }

  void tick() {
    for (size_t i = 0; i < pcs_.size(); ++i) {
      if (pcs_offline_[i] > 0 && --pcs_offline_[i] == 0) {
        pcs_[i]->go_online();
        note(static_cast<int>(i), "back online");
      }
      if (pcs_closed_[i] > 0 && --pcs_closed_[i] == 0) {
        pcs_[i]->restart();
        note(static_cast<int>(i), "opened again (new sync loop)");
      }
    }
  }

  // The live rows of a PC that the model still acts on.
  std::vector<SyncPc::Row> rows(int pc, std::optional<bool> trashed) {
    std::vector<SyncPc::Row> out;
    for (const auto& r : pcs_[pc]->rows()) {
      auto it = media_.find(r.path);
      if (r.purged || it == media_.end() || it->second.dead) continue;
      if (trashed && r.deleted != *trashed) continue;
      out.push_back(r);
    }
    return out;
  }
  // The PC's tags or albums that the model knows by name.
  std::vector<std::pair<int64_t, int>> named(int pc, bool tag) {
    std::vector<std::pair<int64_t, int>> out;
    auto& by_name = tag ? tag_names_ : album_names_;
    for (const auto& [id, name] : pcs_[pc]->named(tag ? "tags" : "albums")) {
      if (auto it = by_name.find(name); it != by_name.end()) out.emplace_back(id, it->second);
    }
    return out;
  }

  void act() {
    std::vector<int> open;
    for (size_t i = 0; i < pcs_.size(); ++i) {
      if (pcs_closed_[i] == 0) open.push_back(static_cast<int>(i));
    }
    if (open.empty()) return;
    const int pc = one_of(open);
    struct Choice {
      int weight;
      void (Run::*action)(int);
    };
    static const std::vector<Choice> choices = {
        {30, &Run::cycle},        {8, &Run::favorite},     {3, &Run::bulk_favorite}, {4, &Run::date_taken},
        {4, &Run::edits},         {4, &Run::trash},        {3, &Run::restore},       {1, &Run::purge},
        {1, &Run::empty_trash},   {1, &Run::delete_from_disk}, {3, &Run::create_tag}, {2, &Run::rename_tag},
        {1, &Run::delete_tag},    {4, &Run::tag_media},    {2, &Run::tag_bulk},      {2, &Run::untag_media},
        {3, &Run::create_album},  {2, &Run::rename_album}, {1, &Run::delete_album},  {4, &Run::add_to_album},
        {2, &Run::remove_from_album}, {3, &Run::new_photo}, {3, &Run::scan},         {2, &Run::restart},
        {1, &Run::close},         {1, &Run::offline},      {2, &Run::outage},        {1, &Run::kill},
        {1, &Run::twin_tag},      {1, &Run::twin_album},   {env_int("VELVIO_SYNC_LOST", 2), &Run::lost_replies},
    };
    int total = 0;
    for (const auto& c : choices) total += c.weight;
    int r = pick(total);
    for (const auto& c : choices) {
      if (r < c.weight) {
        (this->*c.action)(pc);
        return;
      }
      r -= c.weight;
    }
  }

  // ---- what users do ----

  void favorite(int pc) {
    auto live = rows(pc, false);
    if (live.empty()) return;
    const auto& row = one_of(live);
    const bool value = coin();
    if (run(pc, "set_media_favorite", {{"mediaId", row.id}, {"isFavorite", value}},
            fmt::format("favorite {} = {}", row.path, value))) {
      media_[row.path].fields["is_favorite"].add(pc, value);
    }
  }
  void bulk_favorite(int pc) {
    auto live = rows(pc, false);
    if (live.empty()) return;
    std::shuffle(live.begin(), live.end(), rng_);
    live.resize(std::min<size_t>(live.size(), 1 + pick(3)));
    const bool value = coin();
    std::vector<int64_t> ids;
    std::string paths;
    for (const auto& r : live) ids.push_back(r.id), paths += " " + r.path;
    if (run(pc, "set_bulk_favorite", {{"mediaIds", ids}, {"isFavorite", value}},
            fmt::format("bulk favorite{} = {}", paths, value))) {
      for (const auto& r : live) media_[r.path].fields["is_favorite"].add(pc, value);
    }
  }
  void date_taken(int pc) {
    auto live = rows(pc, false);
    if (live.empty()) return;
    const auto& row = one_of(live);
    const std::string date = fmt::format("20{:02}-{:02}-{:02} {:02}:{:02}:00", 10 + pick(15), 1 + pick(12),
                                         1 + pick(28), pick(24), pick(60));
    if (run(pc, "set_date_taken", {{"mediaId", row.id}, {"dateTaken", date}}, "date taken " + row.path + " = " + date)) {
      media_[row.path].fields["date_taken"].add(pc, date);
    }
  }
  void edits(int pc) {
    auto live = rows(pc, false);
    if (live.empty()) return;
    const auto& row = one_of(live);
    if (pick(4) == 0) {
      if (run(pc, "clear_edits", {{"mediaId", row.id}}, "clear edits " + row.path)) {
        media_[row.path].fields["edits"].add(pc, nullptr);
      }
      return;
    }
    const Json edit = {{"version", 1},   {"rotate", 90 * pick(4)}, {"flip_h", coin()}, {"flip_v", false},
                       {"brightness", 0}, {"contrast", 0},          {"saturation", 0},  {"sharpen", 0}};
    if (run(pc, "save_edits", {{"mediaId", row.id}, {"editsJson", edit.dump()}}, "edits " + row.path + " = " + edit.dump())) {
      media_[row.path].fields["edits"].add(pc, test::edits_value(edit));
    }
  }
  // The ids a move to the trash or out of it sends for one item: half the items go in a large request
  // (padded with ids of no item), which runs in chunks in one transaction.
  static std::vector<int64_t> moved_ids(int64_t id) {
    std::vector<int64_t> ids{id};
    if (id % 2 == 0) {
      for (int64_t none = 1; ids.size() < services::kBulkTransactionThreshold; ++none) ids.push_back(900'000 + none);
    }
    return ids;
  }
  void trash(int pc) {
    auto live = rows(pc, false);
    if (live.empty()) return;
    const auto& row = one_of(live);
    if (run(pc, "delete_media_items", {{"mediaIds", moved_ids(row.id)}}, "trash " + row.path)) {
      media_[row.path].fields["is_deleted"].add(pc, true);
    }
  }
  void restore(int pc) {
    auto trashed = rows(pc, true);
    if (trashed.empty()) return;
    const auto& row = one_of(trashed);
    if (run(pc, "restore_media_items", {{"mediaIds", moved_ids(row.id)}}, "restore " + row.path)) {
      media_[row.path].fields["is_deleted"].add(pc, false);
    }
  }
  void purged(int pc, const std::string& path) {
    media_[path].fields["is_deleted"].add(pc, true);
    media_[path].dead = true;
  }
  void purge(int pc) {
    auto trashed = rows(pc, true);
    if (trashed.empty()) return;
    const auto& row = one_of(trashed);
    if (run(pc, "permanent_delete_media", {{"mediaIds", {row.id}}}, "purge " + row.path)) purged(pc, row.path);
  }
  void empty_trash(int pc) {
    auto trashed = rows(pc, true);
    if (trashed.empty()) return;
    std::string paths;
    for (const auto& r : trashed) paths += " " + r.path;
    if (run(pc, "empty_trash", Json::object(), "empty trash:" + paths)) {
      for (const auto& r : trashed) purged(pc, r.path);
    }
  }
  void delete_from_disk(int pc) {
    auto live = rows(pc, std::nullopt);
    if (live.empty()) return;
    const auto& row = one_of(live);
    if (run(pc, "delete_from_disk", {{"mediaIds", {row.id}}}, "delete from disk " + row.path)) {
      purged(pc, row.path);
      // The cloud client mirrors the deletion into every other PC's root.
      for (auto& other : pcs_) std::filesystem::remove(other->root / row.path);
    }
  }

  void create_named(int pc, bool tag) {
    auto& models = tag ? tags_ : albums_;
    const std::string name = fmt::format("{}{}", tag ? "Tag" : "Album", models.size());
    auto reply = tag ? pcs_[pc]->invoke("create_tag", {{"tag", {{"name", name}}}})
                     : pcs_[pc]->invoke("create_album", {{"name", name}});
    note(pc, fmt::format("create {} {}", tag ? "tag" : "album", name) + (reply.ok ? "" : " (refused: " + reply.error + ")"));
    if (!reply.ok) return;
    NamedModel m;
    m.names.push_back(name);
    m.name.add(pc, name);
    (tag ? tag_names_ : album_names_)[name] = static_cast<int>(models.size());
    models.push_back(m);
  }
  // Another PC's tag or album made again here, under its name, before this PC has learnt of it.
  void create_twin(int pc, bool tag) {
    if (!env_int("VELVIO_SYNC_TWINS", 1)) return;
    auto& models = tag ? tags_ : albums_;
    std::set<int> here;
    for (const auto& [id, logical] : named(pc, tag)) here.insert(logical);
    std::vector<int> elsewhere;
    for (size_t i = 0; i < models.size(); ++i) {
      if (!models[i].deleted && !here.contains(static_cast<int>(i))) elsewhere.push_back(static_cast<int>(i));
    }
    if (elsewhere.empty()) return;
    NamedModel& m = models[one_of(elsewhere)];
    const std::string name = m.names.back();
    const bool done = tag ? run(pc, "create_tag", {{"tag", {{"name", name}}}}, "create tag " + name + " (same name)")
                          : run(pc, "create_album", {{"name", name}}, "create album " + name + " (same name)");
    if (done) m.twin = true;
  }
  void rename_named(int pc, bool tag) {
    auto known = named(pc, tag);
    if (known.empty()) return;
    const auto [id, logical] = one_of(known);
    auto& m = (tag ? tags_ : albums_)[logical];
    const std::string name = fmt::format("{}{}.{}", tag ? "Tag" : "Album", logical, m.names.size());
    const bool done = tag ? run(pc, "update_tag", {{"tagId", id}, {"updates", {{"name", name}}}}, "rename tag to " + name)
                          : run(pc, "update_album", {{"albumId", id}, {"name", name}}, "rename album to " + name);
    if (!done) return;
    m.names.push_back(name);
    m.name.add(pc, name);
    (tag ? tag_names_ : album_names_)[name] = logical;
  }
  void delete_named(int pc, bool tag) {
    auto known = named(pc, tag);
    if (known.empty()) return;
    const auto [id, logical] = one_of(known);
    auto& m = (tag ? tags_ : albums_)[logical];
    const bool done = tag ? run(pc, "delete_tag", {{"tagId", id}}, "delete tag " + m.names.front())
                          : run(pc, "delete_album", {{"albumId", id}}, "delete album " + m.names.front());
    if (done) m.deleted = true;
  }
  // Adds (or removes) members: `bulk` uses the bulk command with several media.
  void link(int pc, bool tag, bool add, bool bulk) {
    auto known = named(pc, tag);
    auto live = rows(pc, false);
    if (known.empty() || live.empty()) return;
    const auto [id, logical] = one_of(known);
    auto& m = (tag ? tags_ : albums_)[logical];
    std::shuffle(live.begin(), live.end(), rng_);
    live.resize(std::min<size_t>(live.size(), bulk || !tag ? 1 + pick(3) : 1));
    std::vector<int64_t> ids;
    std::string paths;
    for (const auto& r : live) ids.push_back(r.id), paths += " " + r.path;
    const std::string what = fmt::format("{} {} {}:{}", add ? "add to" : "remove from", tag ? "tag" : "album",
                                         m.names.front(), paths);
    bool done;
    if (tag && bulk) {
      done = run(pc, "add_tags_to_media_bulk", {{"mediaIds", ids}, {"tagIds", {id}}}, what);
    } else if (tag) {
      done = run(pc, add ? "add_tags_to_media" : "remove_tags_from_media", {{"mediaId", ids[0]}, {"tagIds", {id}}}, what);
    } else {
      done = run(pc, add ? "add_to_album" : "remove_from_album", {{"albumId", id}, {"mediaIds", ids}}, what);
    }
    if (done) {
      for (const auto& r : live) m.members[r.path].add(pc, add);
    }
  }
  void create_tag(int pc) { create_named(pc, true); }
  void twin_tag(int pc) { create_twin(pc, true); }
  void twin_album(int pc) { create_twin(pc, false); }
  void rename_tag(int pc) { rename_named(pc, true); }
  void delete_tag(int pc) { delete_named(pc, true); }
  void tag_media(int pc) { link(pc, true, true, false); }
  void tag_bulk(int pc) { link(pc, true, true, true); }
  void untag_media(int pc) { link(pc, true, false, false); }
  void create_album(int pc) { create_named(pc, false); }
  void rename_album(int pc) { rename_named(pc, false); }
  void delete_album(int pc) { delete_named(pc, false); }
  void add_to_album(int pc) { link(pc, false, true, false); }
  void remove_from_album(int pc) { link(pc, false, false, false); }
  void new_photo(int pc) { add_photo(pc); }
  void scan(int pc) {
    pcs_[pc]->scan();
    note(pc, "scan shared root");
  }

  // ---- sync, restarts and faults ----

  void cycle(int pc) {
    pcs_[pc]->cycle();
    note(pc, "sync cycle");
  }
  void restart(int pc) {
    pcs_[pc]->restart();
    note(pc, "restart (new sync loop)");
  }
  void close(int pc) {
    pcs_closed_[pc] = 3 + pick(12);
    note(pc, fmt::format("closed for {} steps", pcs_closed_[pc]));
  }
  void offline(int pc) {
    if (pcs_offline_[pc] == 0) pcs_[pc]->go_offline();
    pcs_offline_[pc] = 2 + pick(10);
    note(pc, fmt::format("offline for {} steps", pcs_offline_[pc]));
  }
  void outage(int pc) {
    const int count = 1 + pick(10);
    server_.fault({{"route", "*"}, {"status", 503}, {"body", "down"}, {"count", count}});
    note(pc, fmt::format("server answers 503 to the next {} requests", count));
  }
  // The server carries the next requests out, but their replies are lost on the way back.
  void lost_replies(int pc) {
    const int count = 1 + pick(4);
    server_.fault({{"route", "*"}, {"status", 502}, {"body", "lost"}, {"count", count}, {"applied", true}});
    note(pc, fmt::format("the replies to the next {} requests are lost", count));
  }
  void kill(int pc) {
    const int delay = pick(40);  // a cycle takes some milliseconds to tens of milliseconds
    if (!kills_) return cycle(pc);
    const bool killed = pcs_[pc]->kill_cycle_after(std::chrono::milliseconds(delay));
    note(pc, fmt::format("sync process killed after {} ms{}", delay, killed ? "" : " (had already ended)"));
    pcs_[pc]->restart();
  }

  // ---- settling and checking ----

  int64_t latest_change() {
    int64_t latest = 0;
    const Json state = server_.state();
    for (const Json& c : state["changes"]) latest = std::max<int64_t>(latest, c["id"]);
    return latest;
  }

  // The outbox rows a settled PC has sent. A change of an item that went to the trash before its
  // upload waits, as the item does, for a restore or for another PC's upload of the file; neither
  // may ever come.
  static constexpr const char* kOutboxRowsToDrain =
      "FROM sync_outbox o WHERE NOT EXISTS (SELECT 1 FROM media m WHERE m.is_deleted AND m.id = "
      "COALESCE(json_extract(o.payload_json, '$.media_local_id'), "
      "CASE WHEN o.action_type LIKE 'media%' THEN json_extract(o.payload_json, '$.local_id') END) "
      "AND NOT EXISTS (SELECT 1 FROM sync_id_map WHERE entity_type = 'media' AND local_id = m.id))";

  // Why the PC is not settled yet; empty when it is.
  std::string unsettled(SyncPc& pc, int64_t latest) {
    std::string error;
    {
      std::lock_guard lock(pc.state.sync_state->last_error->mutex);
      if (pc.state.sync_state->last_error->text) error = " (last error: " + *pc.state.sync_state->last_error->text + ")";
    }
    if (pc.setting("sync_initial_push_done") != "true") return "initial push not done" + error;
    if (int64_t n = pc.count(std::string("SELECT COUNT(*) ") + kOutboxRowsToDrain + " AND retry_count < 5")) {
      return fmt::format("{} queued", n);
    }
    if (int64_t n = db::count_unsynced_media(*pc.state.db->lock_read())) return fmt::format("{} media unsynced", n);
    if (pc.setting("sync_last_change_id") != std::to_string(latest)) {
      return fmt::format("feed position {} of {}{}", pc.setting("sync_last_change_id").value_or("none"), latest, error);
    }
    return "";
  }

  // Clears every fault and runs cycles on every PC until none has anything to send or fetch.
  void settle(const char* when) {
    server_.control("clear_faults");
    for (size_t i = 0; i < pcs_.size(); ++i) {
      if (pcs_offline_[i]) pcs_[i]->go_online(), pcs_offline_[i] = 0;
      if (pcs_closed_[i]) pcs_[i]->restart(), pcs_closed_[i] = 0;
    }
    std::vector<std::string> why;
    for (int round = 0; round < 30; ++round) {
      for (auto& pc : pcs_) {
        pc->cycle();
        log::debug(log::target::kSync, "=== {} PC{} settling cycle", when, pc->index);  // marks the traced log
      }
      const int64_t latest = latest_change();
      why.clear();
      for (auto& pc : pcs_) {
        if (auto w = unsettled(*pc, latest); !w.empty()) why.push_back(fmt::format("PC{}: {}", pc->index, w));
      }
      if (why.empty()) return;
    }
    for (const auto& w : why) problems_.push_back(fmt::format("did not settle ({}): {}", when, w));
  }

  static std::string show_media(const Snapshot::Media& m) {
    return fmt::format("fav={} deleted={} date={} edits={}", m.favorite, m.deleted, m.date_taken.value_or("null"),
                       m.edits.dump());
  }

  bool dead(const std::string& path) const {
    auto it = media_.find(path);
    return it != media_.end() && it->second.dead;
  }
  // Members that are purged or gone do not count, nor items the server lacks (an item trashed
  // before its first upload keeps its memberships here and is never uploaded; a live one the
  // server lacks is told by the comparison of the media).
  std::map<std::string, std::set<std::string>> live_members(const std::map<std::string, std::set<std::string>>& in,
                                                            const Snapshot& server) const {
    auto out = in;
    for (auto& [name, members] : out) {
      std::erase_if(members, [&](const std::string& p) { return dead(p) || !server.media.contains(p); });
    }
    return out;
  }

  void compare(int pc, const Snapshot& server, const Snapshot& local) {
    const std::string who = fmt::format("PC{}", pc);
    std::set<std::string> paths;
    for (const auto& [p, m] : server.media) paths.insert(p);
    for (const auto& [p, m] : local.media) paths.insert(p);
    for (const auto& p : paths) {
      auto s = server.media.find(p);
      auto c = local.media.find(p);
      if (s == server.media.end()) {
        if (!c->second.deleted) problems_.push_back(fmt::format("{} has {} that the server lacks", who, p));
        continue;
      }
      if (c == local.media.end()) {
        if (!s->second.deleted) problems_.push_back(fmt::format("{} lacks {} (server: {})", who, p, show_media(s->second)));
        continue;
      }
      const auto& a = s->second;
      const auto& b = c->second;
      const bool same = a.deleted == b.deleted &&
                        (dead(p) || (a.favorite == b.favorite && a.date_taken == b.date_taken && a.edits == b.edits));
      if (!same) problems_.push_back(fmt::format("{} {}: {} / server: {}", who, p, show_media(b), show_media(a)));
    }
    for (const auto& [kind, s_map, c_map] :
         {std::tuple{"tags", &server.tags, &local.tags}, std::tuple{"albums", &server.albums, &local.albums}}) {
      const auto a = live_members(*s_map, server);
      const auto b = live_members(*c_map, server);
      std::set<std::string> names;
      for (const auto& [n, m] : a) names.insert(n);
      for (const auto& [n, m] : b) names.insert(n);
      for (const auto& n : names) {
        auto x = a.find(n);
        auto y = b.find(n);
        auto list = [](const std::set<std::string>& s) {
          std::string out;
          for (const auto& p : s) out += " " + p;
          return "[" + out + " ]";
        };
        if (x == a.end()) {
          problems_.push_back(fmt::format("{} has {} {} that the server lacks", who, kind, n));
        } else if (y == b.end()) {
          problems_.push_back(fmt::format("{} lacks {} {} (server members {})", who, kind, n, list(x->second)));
        } else if (x->second != y->second) {
          problems_.push_back(fmt::format("{} {} {} members {} / server {}", who, kind, n, list(y->second), list(x->second)));
        }
      }
    }
  }

  // The model's verdict on one field: the value must be the last one some PC gave, and the one
  // PC's last value when only one PC gave values.
  void expect(const std::string& what, const Writes& writes, const Json& actual) {
    const auto last = writes.last_per_pc();
    if (last.empty()) return;
    for (const auto& [pc, v] : last) {
      if (v == actual) return;
    }
    std::string given;
    for (const auto& [pc, v] : last) given += fmt::format(" PC{}:{}", pc, show(v));
    problems_.push_back(fmt::format("lost change: {} is {} on the server, last values given{}", what, show(actual), given));
  }

  void check_model(const Snapshot& server) {
    for (const auto& [path, m] : media_) {
      auto s = server.media.find(path);
      // Not on the server: the PCs' comparison tells whether some PC holds it live (an item trashed
      // before its first upload is never uploaded).
      if (s == server.media.end()) continue;
      for (const auto& [field, writes] : m.fields) {
        if (m.dead && field != "is_deleted") continue;
        Json actual = field == "is_favorite"  ? Json(s->second.favorite)
                      : field == "is_deleted" ? Json(s->second.deleted)
                      : field == "edits"      ? s->second.edits
                      : s->second.date_taken  ? Json(*s->second.date_taken)
                                              : Json(nullptr);
        expect(path + " " + field, writes, actual);
      }
    }
    for (const auto& [kind, models, on_server] :
         {std::tuple{"tag", &tags_, &server.tags}, std::tuple{"album", &albums_, &server.albums}}) {
      for (const NamedModel& m : *models) {
        std::optional<std::string> present;
        for (const auto& n : m.names) {
          if (on_server->contains(n)) present = n;
        }
        if (m.twin) continue;
        if (m.deleted) {
          if (present) problems_.push_back(fmt::format("lost change: deleted {} {} is live on the server", kind, *present));
          continue;
        }
        if (!present) {
          problems_.push_back(fmt::format("lost change: {} {} is not on the server", kind, m.names.front()));
          continue;
        }
        expect(fmt::format("{} {} name", kind, m.names.front()), m.name, *present);
        const auto& members = on_server->at(*present);
        for (const auto& [path, writes] : m.members) {
          if (dead(path) || !server.media.contains(path)) continue;
          expect(fmt::format("{} {} member {}", kind, m.names.front(), path), writes, members.contains(path));
        }
      }
    }
  }

  void check() {
    for (auto& pc : pcs_) {
      auto conn = pc->state.db->lock_read();
      auto stmt = conn->prepare(std::string("SELECT action_type, payload_json, COALESCE(last_error, '') ") +
                                kOutboxRowsToDrain);
      while (stmt.step()) {
        problems_.push_back(fmt::format("PC{} outbox kept {} {} ({})", pc->index, stmt.get_text(0), stmt.get_text(1),
                                        stmt.get_text(2)));
      }
    }
    const Json state = server_.state();
    if (env_int("VELVIO_SYNC_TRACE", 0)) {
      std::string feed;
      for (const Json& c : state["changes"]) {
        feed += fmt::format("\n    feed {} dev{} {} {} {} {}", c["id"].dump(), c["device_id"].dump(),
                            c["entity_type"].get<std::string>(), c["entity_id"].dump(), c["action"].get<std::string>(),
                            c["changed_fields"].is_string() ? c["changed_fields"].get<std::string>() : "null");
      }
      std::cout << "server feed:" << feed << "\nserver media: " << state["media"].dump() << "\n";
    }
    const Snapshot server = test::server_snapshot(state);
    for (auto& pc : pcs_) compare(pc->index, server, pc->snapshot());
    check_model(server);
  }

  uint64_t seed_;
  int steps_;
  bool kills_;
  std::mt19937_64 rng_;
  test::SyncStandIn server_;
  std::vector<std::unique_ptr<SyncPc>> pcs_;
  std::vector<int> pcs_closed_, pcs_offline_;
  int step_ = -1;
  int photos_ = 0;
  std::map<std::string, MediaModel> media_;
  std::vector<NamedModel> tags_, albums_;
  std::map<std::string, int> tag_names_, album_names_;
  std::vector<std::string> actions_;
  std::vector<std::string> problems_;
};

// Runs one seed; prints its verdict, and on divergence what differs and the actions.
bool run_seed(uint64_t seed, int pcs, int steps, bool kills) {
  // The sync log of a run is long; only the verdict is printed (VELVIO_SYNC_TRACE=1 prints the
  // log at debug level, each action marked in it, and the server's feed).
  const bool trace = env_int("VELVIO_SYNC_TRACE", 0) != 0;
  test::LogCapture log(trace ? "debug" : "info");
  Run run(seed, pcs, steps, kills);
  const auto problems = run.go();
  std::ostringstream out;
  out << (problems.empty() ? "CONVERGED" : "DIVERGED") << " seed=" << seed << " pcs=" << pcs << " steps=" << steps
      << "\n";
  if (!problems.empty()) {
    for (const auto& p : problems) out << "  ! " << p << "\n";
    out << "  actions (replay: VELVIO_SYNC_SEED=" << seed << " VELVIO_SYNC_PCS=" << pcs << " VELVIO_SYNC_STEPS=" << steps
        << (kills ? "" : " VELVIO_SYNC_KILLS=0") << "):\n";
    for (const auto& a : run.actions()) out << "    " << a << "\n";
  }
  if (trace) std::cout << log.text();
  std::cout << out.str() << std::flush;
  return problems.empty();
}


// Runs the seeds the environment names; the PCs' count, the steps and the kills from it too.
void run_seeds(const std::vector<uint64_t>& seeds, int default_kills = 1) {
  const int pcs = env_int("VELVIO_SYNC_PCS", 3);
  const int steps = env_int("VELVIO_SYNC_STEPS", 40);
  const bool kills = env_int("VELVIO_SYNC_KILLS", default_kills) != 0;
  int diverged = 0;
  for (uint64_t seed : seeds) diverged += !run_seed(seed, pcs, steps, kills);
  EXPECT_EQ(diverged, 0) << diverged << " of " << seeds.size() << " seeds diverged (see the lines above)";
}

}  // namespace

// The seeds of VELVIO_SYNC_SEED (one) or VELVIO_SYNC_SEEDS (that many from VELVIO_SYNC_FIRST_SEED),
// for replaying a seed and for bench/sync_convergence.sh; without them it is skipped.
TEST(SyncConvergence, ChosenSeeds) {
  std::vector<uint64_t> seeds;
  if (const char* one = std::getenv("VELVIO_SYNC_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else if (const int count = env_int("VELVIO_SYNC_SEEDS", 0); count > 0) {
    const int first = env_int("VELVIO_SYNC_FIRST_SEED", 1);
    for (int i = 0; i < count; ++i) seeds.push_back(static_cast<uint64_t>(first + i));
  } else {
    GTEST_SKIP() << "set VELVIO_SYNC_SEED or VELVIO_SYNC_SEEDS";
  }
  run_seeds(seeds);
}

// A few short seeds in every test run, without kills so that they replay exactly (a kill lands at
// another moment of the cycle on every run); bench/sync_convergence.sh runs hundreds, kills included.
TEST(SyncConvergence, DefaultSeedsConverge) { run_seeds({1, 2, 3}, /*default_kills=*/0); }

// The body of the child process that the convergence test kills mid-cycle: a few sync cycles on
// the catalogue it names, opened afresh as after a start of the program.
TEST(SyncConvergenceChild, RunsCycles) {
  const char* path = std::getenv("VELVIO_SYNC_CHILD_DB");
  if (!path) GTEST_SKIP() << "run only as the child process of SyncConvergence";
  std::shared_ptr<db::Database> database = db::init_database_at(path);
  AppState state;
  state.db = database;
  state.sync_state = std::make_shared<SyncState>();
  state.sync_state->running->store(true);
  sync::SyncLoop loop(state, *state.jobs, sync::SyncWaits{SyncPc::kStep, SyncPc::kStep, SyncPc::kStep});
  if (const char* ready = std::getenv("VELVIO_SYNC_CHILD_READY")) std::ofstream(ready) << "ready";
  for (int i = 0; i < 3; ++i) loop.run_cycle();
}
