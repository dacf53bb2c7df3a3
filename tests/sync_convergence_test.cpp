// Convergence of several PCs that sync through the stand-in server. A seed makes a random sequence
// of what users do on each PC (favourites, dates taken, edits, trash and restore, purge, deletion
// from disk, tags and albums made, renamed, deleted, assigned and removed, new photos) mixed with
// sync cycles, restarts, PCs closed for a while, outages, lost replies and sync processes killed
// mid-cycle. Then every PC is let settle and must hold what the server holds, record by record (a
// file the server holds twice, or two live tags of one name, is a difference), and every field on
// the server must hold the last value the users gave it in the server's change order.
//
// VELVIO_SYNC_SEED=n build/velvio_tests --gtest_filter=SyncConvergence.ChosenSeeds replays one
// seed; VELVIO_SYNC_SEEDS=n runs n seeds from VELVIO_SYNC_FIRST_SEED (default 1); VELVIO_SYNC_STEPS
// sets the length of each sequence (40), VELVIO_SYNC_PCS the number of PCs (3); VELVIO_SYNC_KILLS=0
// leaves out the killed processes (their kill point depends on timing, so a seed with kills replays
// only approximately) and VELVIO_SYNC_TWINS=0 the tags and albums made twice under one name (both
// make other sequences of the same seeds); VELVIO_SYNC_LOST sets how often the server carries
// requests out and their replies are lost (weight 2; 0 makes the sequences of the runs made before
// lost replies were among the faults); VELVIO_SYNC_SERVER_CONFIG, a JSON object, configures the
// stand-in server (as {"page_size": 2, "strings": true}); VELVIO_SYNC_MORE=0 leaves out the actions
// added since (tag colours and album descriptions), which gives back the earlier runs' sequences;
// VELVIO_SYNC_RESETS sets how often the sync dialog's reset or forced re-pull is sent during a PC's
// cycle (weight 1; 0 gives back the sequences of the runs before that action); VELVIO_SYNC_HELD how
// often a new photo's first upload is held by the server while the user changes the item, and
// VELVIO_SYNC_STOPPED how often the user stops sync and makes changes (weight 1 each; both 0 give
// back the sequences of the runs before them);
// VELVIO_SYNC_TRACE=1 prints the sync log and
// the server's feed. Each seed prints one line "CONVERGED seed=n" or "DIVERGED seed=n" followed by what differs
// and the actions.
// A killed sync process is a child process of this test binary (SyncConvergenceChild.RunsCycles)
// that opens the PC's catalogue afresh and runs cycles until SIGKILL ends it at a random moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>
#include <sstream>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/database.h"
#include "db/sync_bookkeeping.h"
#include "services/bulk_change.h"
#include "support/log_capture.h"
#include "support/sync_convergence.h"
#include "sync/pull_jobs.h"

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
  // Takes out the values `pc` gave that a reset dropped unsent: those not among `sent` (the ones
  // that reached the server, in its change order), and every one it gave after the value it sent
  // last (a trash sent, then a restore left queued: the restore is gone, though an earlier upload
  // sent "not trashed" once). True when any was taken out.
  bool forget_unsent(int pc, const std::vector<Json>& sent) {
    size_t last_sent = list.size();  // the write the last value sent stands for
    for (size_t i = list.size(); !sent.empty() && i-- > 0;) {
      if (list[i].first == pc && list[i].second == sent.back()) {
        last_sent = i;
        break;
      }
    }
    const size_t before = list.size();
    std::vector<std::pair<int, Json>> kept;
    for (size_t i = 0; i < list.size(); ++i) {
      const bool unsent = std::find(sent.begin(), sent.end(), list[i].second) == sent.end();
      const bool after_last_sent = last_sent == list.size() || i > last_sent;
      if (list[i].first != pc || (!unsent && !after_last_sent)) kept.push_back(std::move(list[i]));
    }
    list = std::move(kept);
    return list.size() < before;
  }
  // The last value each PC gave.
  std::map<int, Json> last_per_pc() const {
    std::map<int, Json> out;
    for (const auto& [pc, v] : list) out[pc] = v;
    return out;
  }
};

struct MediaModel {
  bool dead = false;   // purged or deleted from disk somewhere: no further actions on it
  bool moved = false;  // its file moved on disk: the scan decides its old record, no value is checked
  std::map<std::string, Writes> fields;  // "is_favorite", "is_deleted", "date_taken", "edits"
};

struct NamedModel {
  std::vector<std::string> names;  // every name it was given (names are never used twice)
  Writes name;                     // the create counts as the creator's first write
  Writes extra;                    // a tag's colour, an album's description
  bool deleted = false;
  int deleted_by = -1;  // the PC that deleted it last
  // Also made under the same name on a PC that did not know it yet: the two are one tag or album on
  // every PC and on the server when they meet under one name (renames on the way may keep them
  // apart).
  bool twin = false;
  int64_t made_after = 0;  // a name used again: the feed's id when it was, which its creates come after
  std::map<std::string, Writes> members;  // path -> true (added) / false (removed)
};

std::string show(const Json& v) { return v.dump(); }

// The weights of the actions that a test may leave out whatever the environment says.
struct Weights {
  int resets = 1;   // the sync dialog's reset or forced re-pull during a cycle
  int held = 1;     // a first upload held on its way while the user changes the item
  int stopped = 1;  // changes made with sync stopped
};

class Run {
 public:
  Run(uint64_t seed, int pcs, int steps, bool kills, Weights weights)
      : seed_(seed), steps_(steps), kills_(kills), weights_(weights), rng_(seed) {
    for (int i = 0; i < pcs; ++i) pcs_.push_back(std::make_unique<SyncPc>(i, server_));
    pcs_closed_.assign(pcs, 0);
    pcs_offline_.assign(pcs, 0);
    pcs_stopped_.assign(pcs, false);
    pcs_rejoining_.assign(pcs, false);
    rejoin_rows_.assign(pcs, {});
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
      check_names_of_rejoining();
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
  // catalogues it at once. Returns its relative path.
  std::string add_photo(std::optional<int> scanned_by) {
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
    return path;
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
  // Names as the catalogue compares them: a tag's without regard to the case of ASCII letters, an
  // album's exactly (other letters, and the Unicode forms of one text, differ in both).
  static std::string name_key(bool tag, std::string name) {
    if (tag) {
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return name;
  }
  // The model a name stands for now (a name deleted and used again stands for the newest).
  std::optional<int> model_named(bool tag, const std::string& name) const {
    const auto& by_name = tag ? tag_names_ : album_names_;
    auto it = by_name.find(name_key(tag, name));
    if (it == by_name.end()) return std::nullopt;
    return it->second.back();
  }
  void name_model(bool tag, const std::string& name, int logical) {
    (tag ? tag_names_ : album_names_)[name_key(tag, name)].push_back(logical);
  }
  // The PC's tags or albums that the model knows by name.
  std::vector<std::pair<int64_t, int>> named(int pc, bool tag) {
    std::vector<std::pair<int64_t, int>> out;
    for (const auto& [id, name] : pcs_[pc]->named(tag ? "tags" : "albums")) {
      if (auto logical = model_named(tag, name)) out.emplace_back(id, *logical);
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
    start_sync_again(pc);
    struct Choice {
      int weight;
      void (Run::*action)(int);
    };
    const std::vector<Choice> choices = {
        {30, &Run::cycle},        {8, &Run::favorite},     {3, &Run::bulk_favorite}, {4, &Run::date_taken},
        {4, &Run::edits},         {4, &Run::trash},        {3, &Run::restore},       {1, &Run::purge},
        {1, &Run::empty_trash},   {1, &Run::delete_from_disk}, {3, &Run::create_tag}, {2, &Run::rename_tag},
        {1, &Run::delete_tag},    {4, &Run::tag_media},    {2, &Run::tag_bulk},      {2, &Run::untag_media},
        {3, &Run::create_album},  {2, &Run::rename_album}, {1, &Run::delete_album},  {4, &Run::add_to_album},
        {2, &Run::remove_from_album}, {3, &Run::new_photo}, {3, &Run::scan},         {2, &Run::restart},
        {1, &Run::close},         {1, &Run::offline},      {2, &Run::outage},        {1, &Run::kill},
        {1, &Run::twin_tag},      {1, &Run::twin_album},   {env_int("VELVIO_SYNC_LOST", 2), &Run::lost_replies},
        // Appended, so that with VELVIO_SYNC_MORE=0 the seeds make the sequences of the runs before them.
        {2 * env_int("VELVIO_SYNC_MORE", 1), &Run::recolor_tag}, {2 * env_int("VELVIO_SYNC_MORE", 1), &Run::describe_album},
        {2 * env_int("VELVIO_SYNC_MORE", 1), &Run::lookalike}, {env_int("VELVIO_SYNC_MORE", 1), &Run::reuse_name},
        {env_int("VELVIO_SYNC_MORE", 1), &Run::move_file}, {4 * env_int("VELVIO_SYNC_MORE", 1), &Run::busy_cycle},
        {env_int("VELVIO_SYNC_JOIN", 0), &Run::join},
        // Appended too: VELVIO_SYNC_RESETS=0 gives back the sequences of the runs before it.
        {env_int("VELVIO_SYNC_MORE", 1) * weights_.resets, &Run::reset_during_cycle},
        // Appended too: VELVIO_SYNC_HELD=0 VELVIO_SYNC_STOPPED=0 give back the sequences before them.
        {env_int("VELVIO_SYNC_MORE", 1) * weights_.held, &Run::held_upload},
        {env_int("VELVIO_SYNC_MORE", 1) * weights_.stopped, &Run::changes_while_stopped},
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
    if (!live.empty()) favorite_row(pc, one_of(live));
  }
  void favorite_row(int pc, const SyncPc::Row& row) {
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
    if (!live.empty()) move_to_trash(pc, one_of(live), true);
  }
  void restore(int pc) {
    auto trashed = rows(pc, true);
    if (!trashed.empty()) move_to_trash(pc, one_of(trashed), false);
  }
  // Moves the item into the trash (`into`) or out of it.
  void move_to_trash(int pc, const SyncPc::Row& row, bool into) {
    if (run(pc, into ? "delete_media_items" : "restore_media_items", {{"mediaIds", moved_ids(row.id)}},
            (into ? "trash " : "restore ") + row.path)) {
      media_[row.path].fields["is_deleted"].add(pc, into);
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
    // The command empties the whole trash: also items the model no longer acts on (purged or
    // deleted from disk on another PC) that the feed trashed here and no restore has reached yet.
    // Their purge here is this PC's value too, and it may reach the server after another PC's restore.
    std::vector<std::string> emptied;
    for (const auto& r : pcs_[pc]->rows()) {
      if (r.deleted && !r.purged && media_.contains(r.path) && !media_[r.path].moved) emptied.push_back(r.path);
    }
    if (run(pc, "empty_trash", Json::object(), "empty trash:" + paths)) {
      for (const auto& path : emptied) purged(pc, path);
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

  // A new tag or album, named after its number or `given`.
  void create_named(int pc, bool tag, std::optional<std::string> given = std::nullopt) {
    auto& models = tag ? tags_ : albums_;
    // With the later actions every third name has a letter that Unicode writes in two forms.
    const char* accent = more_ && models.size() % 3 == 2 ? "\u00e9" : "";
    const std::string name = given ? *given : fmt::format("{}{}{}", tag ? "Tag" : "Album", accent, models.size());
    auto reply = tag ? pcs_[pc]->invoke("create_tag", {{"tag", {{"name", name}}}})
                     : pcs_[pc]->invoke("create_album", {{"name", name}});
    note(pc, fmt::format("create {} {}", tag ? "tag" : "album", name) + (reply.ok ? "" : " (refused: " + reply.error + ")"));
    if (!reply.ok) return;
    NamedModel m;
    m.names.push_back(name);
    m.name.add(pc, name);
    name_model(tag, name, static_cast<int>(models.size()));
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
    std::string name = m.names.back();
    if (more_ && tag && coin()) name = name_key(true, name);  // the same tag's name in other letter case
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
    if (anyone_rejoining()) m.twin = true;
    m.names.push_back(name);
    m.name.add(pc, name);
    if (!tag) m.extra.add(pc, nullptr);  // an album's rename gives it the description sent with it: none
    name_model(tag, name, logical);
  }
  // A name that looks like another one: an album's name in other letter case, or a name with the
  // other Unicode form of its accented letter; each is a tag or album of its own.
  void lookalike(int pc) {
    const bool tag = coin();
    const auto& models = tag ? tags_ : albums_;
    if (models.empty()) return;
    std::string name = one_of(models).names.back();
    const std::string composed = "\u00e9", decomposed = "e\u0301";
    if (auto at = name.find(composed); at != std::string::npos) {
      name.replace(at, composed.size(), decomposed);
    } else if (!tag) {
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      return;
    }
    if (!model_named(tag, name)) create_named(pc, tag, name);
  }
  // A tag or album deleted everywhere whose name is given again to a new one.
  void reuse_name(int pc) {
    const bool tag = coin();
    const auto& models = tag ? tags_ : albums_;
    std::vector<std::string> free;
    const Json state = server_.state();
    for (const auto& m : models) {
      const std::string name = m.names.back();
      if (!m.deleted || *model_named(tag, name) != &m - models.data()) continue;
      bool held = false;
      for (const Json& row : state[tag ? "tags" : "albums"]) {
        held = held || (!test::flag_value(row["is_deleted"]) && name_key(tag, row["name"]) == name_key(tag, name));
      }
      for (const auto& other : pcs_) {
        for (const auto& [id, n] : other->named(tag ? "tags" : "albums")) held = held || name_key(tag, n) == name_key(tag, name);
        // A create of it still queued (its delete with it) reaches the server yet.
        held = held || other->count(fmt::format("SELECT COUNT(*) FROM sync_outbox WHERE instr(payload_json, '{}')",
                                                Json(name).dump())) > 0;
      }
      if (!held) free.push_back(name);
    }
    if (free.empty()) return;
    const int64_t now = latest_change();
    const size_t before = models.size();
    create_named(pc, tag, one_of(free));
    if (models.size() > before) (tag ? tags_ : albums_).back().made_after = now;
  }
  void recolor_tag(int pc) {
    auto known = named(pc, true);
    if (known.empty()) return;
    const auto [id, logical] = one_of(known);
    const std::string color = fmt::format("#{:06x}", pick(0x1000000));
    if (run(pc, "update_tag", {{"tagId", id}, {"updates", {{"color", color}}}},
            fmt::format("colour tag {} = {}", tags_[logical].names.front(), color))) {
      tags_[logical].extra.add(pc, color);
    }
  }
  // Sets an album's description; the command sends the album's name as this PC holds it too.
  void describe_album(int pc) {
    auto known = named(pc, false);
    if (known.empty()) return;
    const auto [id, logical] = one_of(known);
    std::string name;
    for (const auto& [row, n] : pcs_[pc]->named("albums")) {
      if (row == id) name = n;
    }
    const std::string description = fmt::format("About {}", pick(1000));
    if (run(pc, "update_album", {{"albumId", id}, {"name", name}, {"description", description}},
            fmt::format("describe album {} = {}", albums_[logical].names.front(), description))) {
      albums_[logical].name.add(pc, name);
      albums_[logical].extra.add(pc, description);
    }
  }
  void delete_named(int pc, bool tag) {
    auto known = named(pc, tag);
    if (known.empty()) return;
    const auto [id, logical] = one_of(known);
    auto& m = (tag ? tags_ : albums_)[logical];
    const bool done = tag ? run(pc, "delete_tag", {{"tagId", id}}, "delete tag " + m.names.front())
                          : run(pc, "delete_album", {{"albumId", id}}, "delete album " + m.names.front());
    if (done) m.deleted = true, m.deleted_by = pc;
    if (done && anyone_rejoining()) m.twin = true;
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
  // A file moved into another folder on disk (mirrored into every root); this PC scans. What
  // becomes of its row follows the scan's rules; only the agreement of the PCs is checked for it.
  void move_file(int pc) {
    auto live = rows(pc, std::nullopt);
    if (live.empty()) return;
    const std::string from = one_of(live).path;
    const std::string to = fmt::format("moved/{}-{}", step_, std::filesystem::path(from).filename().string());
    for (auto& each : pcs_) {
      std::filesystem::create_directories((each->root / to).parent_path());
      std::filesystem::rename(each->root / from, each->root / to);
    }
    // Its old path's record is the scan's to keep, move or delete: the values given it are not checked.
    media_[from].dead = true;
    media_[from].moved = true;
    media_[from].fields.clear();
    media_[to];
    pcs_[pc]->scan();
    note(pc, "moved " + from + " to " + to + " on disk, scanned");
  }
  // A user command on a PC while its sync cycle runs.
  void busy_cycle(int pc) {
    static const std::vector<void (Run::*)(int)> commands = {
        &Run::favorite, &Run::date_taken, &Run::trash,     &Run::restore,       &Run::tag_media, &Run::untag_media,
        &Run::add_to_album, &Run::rename_tag, &Run::create_tag, &Run::describe_album, &Run::delete_album};
    const auto command = one_of(commands);
    note(pc, "sync cycle, with a command during it:");
    std::thread cycle([&] { pcs_[pc]->cycle(); });
    (this->*command)(pc);
    cycle.join();
  }
  // A new photo whose first upload the server holds on its way while the user trashes, restores or
  // stars it, then lets go.
  void held_upload(int pc) {
    const std::string path = add_photo(pc);
    server_.fault({{"route", "POST /sync/media/batch"}, {"hold", true},
                   {"match", std::filesystem::path(path).filename().string()}});
    std::atomic<bool> ended{false};
    std::thread cycle([&] {
      pcs_[pc]->cycle();
      ended = true;
    });
    const bool held = test::wait_until([&] { return ended || server_.control("held")["held"] == 1; }) && !ended;
    note(pc, held ? "sync cycle, its upload of " + path + " held on its way:"
                  : "sync cycle (it did not upload " + path + ")");
    for (int i = 0, n = held ? 1 + pick(3) : 0; i < n; ++i) {
      for (const auto& row : rows(pc, std::nullopt)) {
        if (row.path != path) continue;
        if (!row.deleted && coin()) {
          favorite_row(pc, row);
        } else {
          move_to_trash(pc, row, !row.deleted);
        }
      }
    }
    server_.control("release");
    cycle.join();
    // A hold that no request met (the PC offline, an outage's reply first) would hold a later one.
    if (!held) server_.control("clear_faults");
  }
  // The user stops sync, makes some changes, and starts it again later (here when the PC is picked
  // next, or when the run settles).
  void changes_while_stopped(int pc) {
    if (!run(pc, "stop_sync", Json::object(), "sync stopped; with it stopped:")) return;
    pcs_stopped_[pc] = true;
    static const std::vector<void (Run::*)(int)> commands = {
        &Run::favorite,     &Run::date_taken, &Run::edits,      &Run::trash,          &Run::restore,
        &Run::tag_media,    &Run::untag_media, &Run::add_to_album, &Run::create_tag, &Run::rename_tag,
        &Run::describe_album, &Run::recolor_tag};
    for (int i = 0, n = 1 + pick(3); i < n; ++i) (this->*one_of(commands))(pc);
  }
  void scan(int pc) {
    pcs_[pc]->scan();
    note(pc, "scan shared root");
  }
  // The sync dialog's reset of sync or its forced re-pull, sent while the PC's sync cycle runs. Each
  // stops sync and forgets what was queued here; sync stays off until the user starts it again
  // (here: when the PC is picked next, or when the run settles). After a reset the PC joins again
  // by its first push with the library it holds; a re-pull takes the server's library again.
  void reset_during_cycle(int pc) {
    const bool repull = coin();
    const char* command = repull ? "force_repull" : "reset_sync_state";
    std::thread cycle([&] { pcs_[pc]->cycle(); });
    const auto reply = pcs_[pc]->invoke(command, Json::object());
    cycle.join();
    note(pc, fmt::format("sync cycle, with {} during it", command) + (reply.ok ? "" : " (refused: " + reply.error + ")"));
    pcs_stopped_[pc] = true;
    pcs_rejoining_[pc] = !repull;
    if (repull) sync::wait_for_pull_jobs_end(*pcs_[pc]->state.sync_state, std::chrono::minutes(5));
    if (reply.ok) forget_unsent(pc, repull);
  }
  // Sync started again, as the sync dialog does; the new task's first cycle runs at once.
  // Whether the PC's first push after a reset has not paired its rows again yet: it pairs them with
  // the server's records by name, so a tag or album renamed or deleted meanwhile, here or elsewhere,
  // may become two records (the row goes up as a new one, the server's comes here) or come back.
  bool rejoining(int pc) {
    if (pcs_rejoining_[pc] && pcs_[pc]->setting("sync_initial_push_done") == "true") pcs_rejoining_[pc] = false;
    return pcs_rejoining_[pc];
  }
  bool anyone_rejoining() {
    bool any = false;
    for (size_t i = 0; i < pcs_.size(); ++i) any = rejoining(static_cast<int>(i)) || any;
    return any;
  }
  void start_sync_again(int pc) {
    if (!pcs_stopped_[pc]) return;
    pcs_stopped_[pc] = false;
    pcs_[pc]->start_sync();
    pcs_[pc]->cycle();
    note(pc, "sync started again, and its first cycle run");
  }

  // What a reset or a re-pull did to the model: the changes the PC had queued and not yet sent are
  // forgotten. A tag or album whose create, rename or delete from this PC was forgotten may now be
  // two records (the PC's row goes up as a new one) or live again, so only its twins are checked.
  // After a reset the PC sends its links again with its first push, as the values it gives now.
  void forget_unsent(int pc, bool repull) {
    std::map<std::pair<std::string, int64_t>, int> model_of;
    const Json server_state = server_.state();
    const FeedWrites feed = feed_writes(server_state, model_of);
    auto forget = [&](Writes& writes, const std::string& key) {
      std::vector<Json> sent;
      if (auto it = feed.find(key); it != feed.end()) {
        for (const auto& w : it->second) {
          if (w.pc == pc) sent.push_back(w.value);
        }
      }
      return writes.forget_unsent(pc, sent);
    };
    for (auto& [path, m] : media_) {
      for (auto& [field, writes] : m.fields) forget(writes, "media " + path + " " + field);
    }
    // An item in the trash here stays there, and a starred one stays starred: its pairing at the
    // first push sends the trash or the star again.
    if (!repull) {
      for (const auto& row : rows(pc, std::nullopt)) {
        if (row.deleted) media_[row.path].fields["is_deleted"].add(pc, true);
        if (row.favorite) media_[row.path].fields["is_favorite"].add(pc, true);
      }
    }
    // So does an item purged here, whose purge the reset may have forgotten: its row stays, in the
    // trash, and the rejoin pairs it with the server's record by its path and sends the trash again.
    if (!repull) {
      for (const auto& row : pcs_[pc]->rows()) {
        if (row.purged && media_.contains(row.path) && !media_[row.path].moved) {
          media_[row.path].fields["is_deleted"].add(pc, true);
        }
      }
    }
    const Snapshot here = pcs_[pc]->snapshot();
    for (const auto& [kind, models, held] :
         {std::tuple{"tag", &tags_, &here.tags}, std::tuple{"album", &albums_, &here.albums}}) {
      const bool tag = kind == std::string("tag");
      for (size_t i = 0; i < models->size(); ++i) {
        NamedModel& m = (*models)[i];
        const std::string key = fmt::format("{} {} ", kind, i);
        const bool name_forgotten = forget(m.name, key + "name");
        forget(m.extra, key + "extra");
        for (auto& [path, writes] : m.members) forget(writes, key + "member " + path);
        if (name_forgotten || (m.deleted && m.deleted_by == pc)) m.twin = true;
      }
      if (repull) continue;
      for (const auto& row : *held) {
        auto logical = model_named(tag, row.name);
        if (!logical) continue;
        rejoin_rows_[pc].emplace_back(tag, *logical, row.name);
        for (const auto& path : row.members) (*models)[*logical].members[path].add(pc, true);
      }
    }
    if (!repull) check_names_of_rejoining();
  }

  // A PC that rejoins after a reset pairs its tags and albums with the server's records by name at
  // its first push: a row here under a name the server no longer gives it (a rename or delete from
  // another PC not yet polled here, which may reach the server after the reset, before that push)
  // pairs with none of them, and goes up as a record of its own. Checked after every step until
  // the push is done.
  void check_names_of_rejoining() {
    if (std::all_of(rejoin_rows_.begin(), rejoin_rows_.end(), [](const auto& rows) { return rows.empty(); })) return;
    std::map<std::pair<std::string, int64_t>, int> model_of;
    const Json server_state = server_.state();
    feed_writes(server_state, model_of);
    std::map<std::pair<bool, int>, std::set<std::string>> live_names;  // (tag?, model) -> its live names
    for (const bool tag : {true, false}) {
      for (const Json& record : server_state[tag ? "tags" : "albums"]) {
        auto m = model_of.find({tag ? "tag" : "album", record["id"].get<int64_t>()});
        if (m != model_of.end() && !test::flag_value(record["is_deleted"])) {
          live_names[{tag, m->second}].insert(name_key(tag, record["name"]));
        }
      }
    }
    for (size_t pc = 0; pc < rejoin_rows_.size(); ++pc) {
      for (const auto& [tag, logical, name] : rejoin_rows_[pc]) {
        if (!live_names[{tag, logical}].contains(name_key(tag, name))) (tag ? tags_ : albums_)[logical].twin = true;
      }
      if (!rejoining(static_cast<int>(pc))) rejoin_rows_[pc].clear();
    }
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
  // A new PC joins: the cloud client has brought it the shared root, and it takes the server's
  // library with the new-device pull before its sync task starts (at most VELVIO_SYNC_MAX_PCS PCs;
  // the pull meets no fault, a PC whose pull failed joins with a library of its own). With
  // VELVIO_SYNC_JOIN_OWN=1 half of them join with a library of their own instead: they scan the
  // root with sync on, and their first cycles push and pair it.
  void join(int) {
    if (static_cast<int>(pcs_.size()) >= env_int("VELVIO_SYNC_MAX_PCS", 6)) return;
    const int index = static_cast<int>(pcs_.size());
    auto pc = std::make_unique<SyncPc>(index, server_);
    std::filesystem::copy(pcs_[0]->root, pc->root, std::filesystem::copy_options::recursive |
                                                       std::filesystem::copy_options::overwrite_existing);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(pcs_[0]->root)) {
      const auto copy = pc->root / std::filesystem::relative(entry.path(), pcs_[0]->root);
      if (entry.is_regular_file()) std::filesystem::last_write_time(copy, entry.last_write_time());
    }
    const bool own = env_int("VELVIO_SYNC_JOIN_OWN", 0) && coin();
    if (!own) {
      server_.control("clear_faults");
      const std::atomic<bool> running{true};
      sync::run_new_device_pull(pc->state, pc->root.string(), running);
    }
    pc->scan();
    pcs_.push_back(std::move(pc));
    pcs_closed_.push_back(0);
    pcs_offline_.push_back(0);
    rejoin_rows_.emplace_back();
    pcs_stopped_.push_back(false);
    pcs_rejoining_.push_back(false);
    note(index, own ? "joins with a library of its own:" : "joins with a new-device pull");
    if (own) own_library(index);
  }
  // What a PC that joins with a library of its own made of it before its first cycle: tags and
  // albums of its own with members, items starred or in its trash. It keeps all of them: its trash,
  // tags and albums go up with its first push, and its stars, queued under the items' local ids
  // while they wait for their pairing, win over the server's values.
  void own_library(int pc) {
    static const std::vector<void (Run::*)(int)> commands = {
        &Run::create_tag, &Run::create_album, &Run::tag_media, &Run::tag_bulk, &Run::add_to_album,
        &Run::favorite,   &Run::bulk_favorite, &Run::trash};
    create_tag(pc);
    create_album(pc);
    for (int i = 0, n = 2 + pick(5); i < n; ++i) (this->*one_of(commands))(pc);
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
      start_sync_again(static_cast<int>(i));
      if (pcs_offline_[i]) pcs_[i]->go_online(), pcs_offline_[i] = 0;
      if (pcs_closed_[i]) pcs_[i]->restart(), pcs_closed_[i] = 0;
    }
    std::vector<std::string> why;
    for (int round = 0; round < 30; ++round) {
      for (auto& pc : pcs_) {
        pc->cycle();
        log::debug(log::target::kSync, "=== {} PC{} settling cycle", when, pc->index);  // marks the traced log
        check_names_of_rejoining();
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
  std::vector<Snapshot::Named> live_members(std::vector<Snapshot::Named> records, const Snapshot& server) const {
    for (auto& r : records) {
      std::erase_if(r.members, [&](const std::string& p) { return dead(p) || !server.media.contains(p); });
    }
    std::sort(records.begin(), records.end());
    return records;
  }

  static std::string show_named(const Snapshot::Named& n) {
    std::string members;
    for (const auto& p : n.members) members += " " + p;
    return fmt::format("\"{}\" ({}) [{} ]", n.name, n.extra.value_or("null"), members);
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
    // Record by record: every live tag and album of the server is one row here, with its name,
    // colour or description and members, and this PC holds no other.
    for (const auto& [kind, on_server, here] :
         {std::tuple{"tag", &server.tags, &local.tags}, std::tuple{"album", &server.albums, &local.albums}}) {
      const auto a = live_members(*on_server, server);
      const auto b = live_members(*here, server);
      std::vector<Snapshot::Named> only_server, only_here;
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_server));
      std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_here));
      for (const auto& n : only_server) problems_.push_back(fmt::format("{} lacks server {} {}", who, kind, show_named(n)));
      for (const auto& n : only_here) problems_.push_back(fmt::format("{} has {} {} not on the server", who, kind, show_named(n)));
    }
  }

  // ---- the model against the server's change feed ----

  // One value the feed gave a field: its position in the feed, the PC that sent it, the value.
  struct FeedWrite {
    size_t position;
    int pc;  // -1: no PC of the run
    Json value;
  };
  using FeedWrites = std::map<std::string, std::vector<FeedWrite>>;  // "what field" -> writes in feed order

  // The feed's changes as writes of the model's fields: "media <path> <field>", "tag <n> name",
  // "tag <n> extra", "tag <n> member <path>" (n the model's index; albums alike).
  FeedWrites feed_writes(const Json& state, std::map<std::pair<std::string, int64_t>, int>& model_of) const {
    std::map<int64_t, int> pc_of;
    for (const auto& pc : pcs_) pc_of[pc->device_id] = pc->index;
    std::map<int64_t, std::string> path_of;
    for (const Json& m : state["media"]) path_of[m["id"].get<int64_t>()] = m["relative_path"];
    FeedWrites out;
    size_t position = 0;
    for (const Json& c : state["changes"]) {
      ++position;
      const int pc = c["device_id"].is_number() && pc_of.contains(c["device_id"]) ? pc_of.at(c["device_id"]) : -1;
      const std::string type = c["entity_type"];
      const std::string action = c["action"];
      const int64_t id = c["entity_id"];
      const Json fields = c["changed_fields"].is_string() ? Json::parse(c["changed_fields"].get<std::string>()) : Json();
      auto write = [&](const std::string& what, Json value) { out[what].push_back({position, pc, std::move(value)}); };
      auto has = [&](const char* key) { return fields.is_object() && fields.contains(key); };
      if (type == "media") {
        const std::string key = "media " + path_of[id] + " ";
        if (action == "delete") write(key + "is_deleted", true);
        if (has("is_favorite")) write(key + "is_favorite", test::flag_value(fields["is_favorite"]));
        if (has("is_deleted")) write(key + "is_deleted", test::flag_value(fields["is_deleted"]));
        if (has("date_taken")) write(key + "date_taken", fields["date_taken"]);
        if (has("edits_json")) write(key + "edits", test::edits_value(fields["edits_json"]));
      } else if (type == "tag" || type == "album") {
        const bool tag = type == "tag";
        if (action == "create" && has("name") && fields["name"].is_string()) {
          // A name deleted and used again: the create is the newest model's made before it.
          const auto& names = tag ? tag_names_ : album_names_;
          if (auto it = names.find(name_key(tag, fields["name"])); it != names.end()) {
            const auto& models = tag ? tags_ : albums_;
            auto newest = std::find_if(it->second.rbegin(), it->second.rend(),
                                       [&](int n) { return models[n].made_after < c["id"].get<int64_t>(); });
            if (newest != it->second.rend()) model_of[{type, id}] = *newest;
          }
        }
        auto m = model_of.find({type, id});
        if (m == model_of.end()) continue;
        const std::string key = fmt::format("{} {} ", type, m->second);
        // A tag's null field was not given; an album's null description is one.
        if (has("name") && fields["name"].is_string()) write(key + "name", fields["name"]);
        const char* extra = tag ? "color" : "description";
        if (has(extra) && (!tag || fields[extra].is_string())) write(key + "extra", fields[extra]);
      } else if (type == "media_tag" || type == "album_media") {
        const bool tag = type == "media_tag";
        const int64_t owner = tag ? fields.value("tag_id", int64_t{0}) : id;
        const int64_t media = tag ? id : fields.value("media_id", int64_t{0});
        auto m = model_of.find({tag ? "tag" : "album", owner});
        if (m == model_of.end() || !path_of.contains(media)) continue;
        write(fmt::format("{} {} member {}", tag ? "tag" : "album", m->second, path_of[media]), action == "create");
      }
    }
    return out;
  }

  // The model's verdict on one field: it holds the last value in the server's change order of those
  // that the PCs gave last and sent (a PC's earlier value that came in after its last one, or a value
  // no user gave that came in after theirs, is a lost change). A PC's last value that never came in
  // from that PC (given to an item before this PC paired it, which then took the server's record) must
  // be the field's value when no PC's last value came in.
  void expect(const std::string& what, const std::string& key, const Writes& writes, const Json& actual,
              const FeedWrites& feed) {
    const auto last = writes.last_per_pc();
    if (last.empty()) return;
    static const std::vector<FeedWrite> none;
    const auto it = feed.find(key);
    const auto& sent = it == feed.end() ? none : it->second;
    std::optional<std::pair<size_t, Json>> latest;  // the PCs' last values, the one the server met last
    std::vector<std::pair<int, Json>> unsent;
    for (const auto& [pc, v] : last) {
      std::optional<size_t> at;
      for (const auto& w : sent) {
        if (w.pc == pc && w.value == v) at = w.position;
      }
      if (!at) {
        unsent.emplace_back(pc, v);
        continue;
      }
      if (!latest || *at > latest->first) latest = {*at, v};
    }
    if (!latest) {
      if (std::none_of(unsent.begin(), unsent.end(), [&](const auto& u) { return u.second == actual; })) {
        problems_.push_back(fmt::format("lost change: {} is {} on the server, and no PC's last value reached it",
                                        what, show(actual)));
      }
    } else if (latest->second != actual) {
      std::string given;
      for (const auto& [pc, v] : last) given += fmt::format(" PC{}:{}", pc, show(v));
      problems_.push_back(fmt::format("lost change: {} is {} on the server, the last value in its change order is {} "
                                      "(last values given{})", what, show(actual), show(latest->second), given));
    }
  }

  void check_model(const Json& state, const Snapshot& server) {
    std::map<std::pair<std::string, int64_t>, int> model_of;  // (type, server id) -> model index
    const FeedWrites feed = feed_writes(state, model_of);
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
        expect(path + " " + field, "media " + path + " " + field, writes, actual, feed);
      }
    }
    for (const auto& [kind, models, table, links, owner_key, extra] :
         {std::tuple{"tag", &tags_, "tags", "media_tags", "tag_id", "color"},
          std::tuple{"album", &albums_, "albums", "album_media", "album_id", "description"}}) {
      // The live server records of each model.
      std::map<int, std::vector<const Json*>> live;
      for (const Json& row : state[table]) {
        auto m = model_of.find({kind, row["id"].get<int64_t>()});
        if (m != model_of.end() && !test::flag_value(row["is_deleted"])) live[m->second].push_back(&row);
      }
      std::map<int64_t, std::string> path_of;
      for (const Json& r : state["media"]) path_of[r["id"].get<int64_t>()] = r["relative_path"];
      for (size_t i = 0; i < models->size(); ++i) {
        const NamedModel& m = (*models)[i];
        const auto& records = live[static_cast<int>(i)];
        const std::string what = fmt::format("{} {}", kind, m.names.front());
        if (m.twin) {
          // Whether the twin met the other one under one name depends on the renames each met on
          // its way: only that live twins of one name are one record is checked.
          std::set<std::string> names;
          for (const Json* row : records) {
            if (!names.insert(name_key(kind == std::string("tag"), (*row)["name"])).second) {
              problems_.push_back(fmt::format("the server holds live twins of {} named {} (not merged)", what,
                                              (*row)["name"].dump()));
            }
          }
          continue;
        }
        if (m.deleted) {
          if (!records.empty()) problems_.push_back(fmt::format("lost change: deleted {} is live on the server", what));
          continue;
        }
        if (records.empty()) {
          problems_.push_back(fmt::format("lost change: {} is not on the server", what));
          continue;
        }
        if (records.size() > 1) {
          problems_.push_back(fmt::format("the server holds {} live records of {} (twins not merged)", records.size(), what));
        }
        const Json& row = *records.front();
        const std::string key = fmt::format("{} {} ", kind, i);
        expect(what + " name", key + "name", m.name, row["name"], feed);
        expect(what + " " + extra, key + "extra", m.extra, row[extra], feed);
        std::set<std::string> members;
        for (const Json& l : state[links]) {
          if (l[owner_key] == row["id"] && path_of.contains(l["media_id"])) members.insert(path_of[l["media_id"]]);
        }
        for (const auto& [path, writes] : m.members) {
          if (dead(path) || !server.media.contains(path)) continue;
          expect(fmt::format("{} member {}", what, path), key + "member " + path, writes, members.contains(path), feed);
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
    for (const auto& [path, records] : server.records_per_path) {
      if (records > 1) problems_.push_back(fmt::format("the server holds {} records of {}", records, path));
    }
    for (auto& pc : pcs_) compare(pc->index, server, pc->snapshot());
    check_model(state, server);
  }

  const int more_ = env_int("VELVIO_SYNC_MORE", 1);  // the actions added after the earlier figures
  uint64_t seed_;
  int steps_;
  bool kills_;
  Weights weights_;
  std::mt19937_64 rng_;
  test::SyncStandIn server_;
  std::vector<std::unique_ptr<SyncPc>> pcs_;
  std::vector<int> pcs_closed_, pcs_offline_;
  std::vector<bool> pcs_stopped_;    // sync left off by a reset or a re-pull
  std::vector<bool> pcs_rejoining_;  // reset, and its first push since not done
  // Per PC reset and rejoining: the tags and albums it held then, as (tag?, model, name).
  std::vector<std::vector<std::tuple<bool, int, std::string>>> rejoin_rows_;
  int step_ = -1;
  int photos_ = 0;
  std::map<std::string, MediaModel> media_;
  std::vector<NamedModel> tags_, albums_;
  // Name (as compared) -> the models given it, oldest first.
  std::map<std::string, std::vector<int>> tag_names_, album_names_;
  std::vector<std::string> actions_;
  std::vector<std::string> problems_;
};

// Runs one seed; prints its verdict, and on divergence what differs and the actions.
bool run_seed(uint64_t seed, int pcs, int steps, bool kills, Weights weights) {
  // The sync log of a run is long; only the verdict is printed (VELVIO_SYNC_TRACE=1 prints the
  // log at debug level, each action marked in it, and the server's feed).
  const bool trace = env_int("VELVIO_SYNC_TRACE", 0) != 0;
  test::LogCapture log(trace ? "debug" : "info");
  Run run(seed, pcs, steps, kills, weights);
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


// Runs the seeds the environment names; the PCs' count, the steps, the kills and the weights of
// the later actions from it too (`defaults` where it names none).
void run_seeds(const std::vector<uint64_t>& seeds, int default_kills = 1, Weights defaults = {}) {
  const int pcs = env_int("VELVIO_SYNC_PCS", 3);
  const int steps = env_int("VELVIO_SYNC_STEPS", 40);
  const bool kills = env_int("VELVIO_SYNC_KILLS", default_kills) != 0;
  const Weights weights{env_int("VELVIO_SYNC_RESETS", defaults.resets), env_int("VELVIO_SYNC_HELD", defaults.held),
                        env_int("VELVIO_SYNC_STOPPED", defaults.stopped)};
  int diverged = 0;
  for (uint64_t seed : seeds) diverged += !run_seed(seed, pcs, steps, kills, weights);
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
// The held uploads and the changes made with sync stopped are left out of both: they wait for
// the program's mends of those cases.
TEST(SyncConvergence, DefaultSeedsConverge) {
  run_seeds({1, 2, 3}, /*default_kills=*/0, Weights{.resets = 1, .held = 0, .stopped = 0});
}

// A few more where the sync dialog's reset and forced re-pull come often, during cycles, each
// followed by sync started again.
TEST(SyncConvergence, SeedsWithResetsAndRepullsConverge) {
  run_seeds({3, 4, 5}, /*default_kills=*/0, Weights{.resets = 8, .held = 0, .stopped = 0});
}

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
