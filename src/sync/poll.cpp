// The count checks and the change poll; see poll.h.
#include "sync/poll.h"

#include <algorithm>
#include <array>
#include <stop_token>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/albums.h"
#include "db/outbox.h"
#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "db/sync_pull.h"
#include "db/tags.h"
#include "services/sync_outbox.h"
#include "sync/apply_changes.h"
#include "sync/events.h"
#include "sync/identity.h"
#include "sync/outbox.h"
#include "sync/protocol.h"
#include "sync/pull.h"
#include "sync/queued_changes.h"
#include "sync/thumbnail_regen.h"
#include "utils/path_text.h"

namespace velvio::sync {
namespace {

// The server media this PC knows: its media pairs, deleted media included, and the server records
// it refused; a catalogue failure counts as none.
int64_t local_media_pairs(const db::Database& database) {
  try {
    auto conn = database.open_job_connection();
    return db::count_known_remote_media(*conn);
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t stored_position(const db::Database& database) {
  try {
    auto conn = database.open_job_connection();
    return stored_last_change_id(*conn);
  } catch (const std::exception&) {
    return 0;
  }
}

void store_position(const db::Database& database, int64_t change_id) {
  try {
    auto conn = database.open_job_connection();
    store_last_change_id(*conn, change_id);
  } catch (const std::exception&) {
    let_go("the position is asked again in the next cycle");
  }
}

// Runs the initial pull; the position it stored, or the error text.
// Pulls the library; the position reached. A failure is logged with `failed` and is the status's
// last error too (a full disk, a server that stopped answering).
std::optional<int64_t> pull_library(CycleContext& ctx, fmt::format_string<std::string&> failed) {
  try {
    pull_full_state(*ctx.events, ctx.client, ctx.config, *ctx.state.running, *ctx.state.pulls, *ctx.database);
    return stored_position(*ctx.database);
  } catch (const std::exception& e) {
    std::string cause = e.what();
    log::warn(log::target::kSync, failed, cause);
    cause = user_text(e);
    ctx.state.last_error->set(fmt::format(failed, cause));
    return std::nullopt;
  }
}

// Pulls the library, logs the outcome with the texts given, and says how the cycle goes on: past a
// pull that left the position at 0 (the server's feed is empty) it polls as usual.
CountStep pull_then_step(CycleContext& ctx, fmt::format_string<int64_t&> done,
                         fmt::format_string<std::string&> failed) {
  if (auto position = pull_library(ctx, failed)) {
    log::info(log::target::kSync, done, *position);
    return *position == 0 ? CountStep::go_on : CountStep::end_cycle;
  }
  return CountStep::end_cycle_and_wait;
}

bool is_link_change(const SyncChange& c) { return c.entity_type == "media_tag" || c.entity_type == "album_media"; }

// The link a media_tag change (the media's server id and "tag_id") or an album_media change (the
// album's server id and "media_id") names; none without its member.
std::optional<ChangeKey> feed_link_key(const SyncChange& c) {
  const bool tag_link = c.entity_type == "media_tag";
  const auto member = id_member(c.changed_fields.value_or(Json()), tag_link ? "tag_id" : "media_id");
  if (!member) return std::nullopt;
  if (tag_link) return link_key(server_ref(RecordKind::tag, *member), server_ref(RecordKind::media, c.entity_id));
  return link_key(server_ref(RecordKind::album, c.entity_id), server_ref(RecordKind::media, *member));
}

// The keys a change of this PC in the feed writes on the server. A media delete moves the item to
// the trash and touches nothing else; a tag or album delete removes the whole entity.
void add_own_change_keys(WrittenKeys& keys, const SyncChange& c) {
  if (is_link_change(c)) {
    if (auto key = feed_link_key(c)) keys.insert(*key);
    return;
  }
  const std::optional<RecordKind> kind = parse_record_kind(c.entity_type);
  if (!kind) return;
  const ItemRef item = server_ref(*kind, c.entity_id);
  if (c.action == "delete") {
    keys.insert(field_key(item, *kind == RecordKind::media ? "is_deleted" : kWholeItem));
  } else if (*kind == RecordKind::media) {
    add_field_keys(keys, item, c.changed_fields.value_or(Json()));
  } else if (c.action == "update") {
    add_named_field_keys(keys, item, c.changed_fields.value_or(Json()));
  }
}

// The part of another PC's change that nothing in `written` replaces: none when nothing is left.
// Creates of tags and albums, and deletes of them, are applied whole.
std::optional<SyncChange> unreplaced_part(const SyncChange& c, const WrittenKeys& written) {
  if (is_link_change(c)) {
    const auto key = feed_link_key(c);
    if (key && written.contains(*key)) return std::nullopt;
    return c;
  }
  const std::optional<RecordKind> kind = parse_record_kind(c.entity_type);
  if (!kind) return c;  // applied as nothing, with its warning
  const ItemRef item = server_ref(*kind, c.entity_id);
  const bool media = kind == RecordKind::media;
  if (c.action == "delete") {
    if (media && written.contains(field_key(item, "is_deleted"))) return std::nullopt;
    return c;
  }
  if (c.action == "create" && !media) return c;
  if (written.contains(field_key(item, kWholeItem))) return std::nullopt;
  if (!c.changed_fields || !c.changed_fields->is_object() || c.changed_fields->empty()) return c;
  SyncChange part = c;
  for (const auto& [field, value] : c.changed_fields->items()) {
    if (written.contains(field_key(item, field))) part.changed_fields->erase(field);
  }
  if (part.changed_fields->empty()) return std::nullopt;
  return part;
}

// For each change of a reply, what is left to apply of it: this PC sends its queued changes
// before it polls, so a change of another PC that this PC has since overwritten on the server is
// followed in the feed by this PC's own change, and one it is still to overwrite waits in the
// queue. Applying the overwritten value here would leave this PC with a value that the server
// and the others no longer hold. Own changes get none.
std::vector<std::optional<SyncChange>> parts_to_apply(db::Connection& conn, const std::vector<SyncChange>& changes,
                                                      const SyncConfig& config, const WrittenKeys& queued) {
  std::vector<std::optional<SyncChange>> parts(changes.size());
  WrittenKeys written = queued;
  key_twins_alike(conn, written);
  for (size_t i = changes.size(); i-- > 0;) {
    if (is_own_change(changes[i], config)) {
      WrittenKeys own;
      add_own_change_keys(own, changes[i]);
      key_twins_alike(conn, own);
      written.merge(own);
    } else {
      parts[i] = unreplaced_part(changes[i], written);
    }
  }
  return parts;
}

// A create of a file catalogued here, or of a tag or album of a name this PC has, pairs the row, and
// a rename of a tag or album into the name of one here merges it into that row (apply_changes.h).
// Changes queued of that row before are keyed by its local id; from now on the feed names it by its
// server id, and its later changes in the feed are replaced by the queued ones as any other row's.
// Whether the change paired a row with queued changes: the parts to apply are then worked out again.
bool paired_item_with_queued_changes(db::Connection& conn, const SyncChange& change, WrittenKeys& queued) {
  const std::optional<RecordKind> kind = parse_record_kind(change.entity_type);
  if (!kind || !(change.action == "create" || (change.action == "update" && is_named_kind(*kind)))) return false;
  // An unread pairing leaves the keys as they were (the change was applied).
  const std::optional<int64_t> local = local_id_or_none(conn, *kind, change.entity_id);
  return local && key_local_item_by_server_id(queued, *kind, *local, change.entity_id);
}

// A command of the user's that ran while the poll applied the reply (after the queued changes were
// last read) has queued its change by the time a change's transaction holds the write lock: that
// change reaches the server after the reply, so what it writes is left as it is here. What is left
// of `part` to apply.
std::optional<SyncChange> part_not_changed_meanwhile(db::Connection& conn, const SyncChange& part,
                                                     int64_t queued_up_to) {
  WrittenKeys meanwhile;
  if (add_queued_change_keys(conn, meanwhile, queued_up_to) == queued_up_to) return part;
  key_twins_alike(conn, meanwhile);
  return unreplaced_part(part, meanwhile);
}

// The changes of a reply that may move the position: ids rise from the position on and stay
// within kMaxChangeId. The count of them from the start of the reply.
size_t sane_prefix(const std::vector<SyncChange>& changes, int64_t position) {
  int64_t previous = position;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].id <= previous || changes[i].id > kMaxChangeId) return i;
    previous = changes[i].id;
  }
  return changes.size();
}

// One poll phase: the replies it reads, the keys of what is queued here, and what it reports.
class PollRun {
 public:
  PollRun(CycleContext& ctx, db::Connection& conn) : ctx_(ctx), conn_(conn), events_(*ctx.events) {
    out.position = ctx.config.last_change_id;
    queued_up_to_ = add_queued_change_keys(conn_, queued_, 0);
  }

  // Requests the changes after the position and applies them; false when the poll ends here.
  bool read_page() {
    std::optional<SyncPollResult> reply = fetch();
    if (!reply) return false;
    if (reply->changes.empty()) {
      out.read_to_end = true;
      return false;
    }
    log::info(log::target::kSync, "Sync: received {} changes (has_more={})", reply->changes.size(), reply->has_more);
    keep_sane_part(*reply);
    apply_reply(*reply);
    if (out.stuck_change || !reply->has_more) {
      out.read_to_end = !out.stuck_change && !out.failed;
      return false;
    }
    return true;
  }

  // What follows the last reply: the creates that the feed showed were never made are forgotten,
  // and the update, regeneration and progress are sent.
  void finish() {
    if (out.read_to_end) {
      // A create still awaiting its reply was not made: the feed would have held it.
      try {
        forget_unanswered_creates(conn_);
      } catch (const std::exception&) {
        let_go("the creates wait for the next poll that reads the feed to its end");
      }
      merge_twins_a_pull_met();
    }
    if (any_applied_) emit_sync_update(events_, Json{{"changes_applied", out.handled}});
    if (!regeneration_.empty()) start_regeneration();
    if (progress_started_ && !out.failed) {
      emit_sync_progress(events_, {"applying_changes_complete", out.handled, out.handled,
                                   fmt::format("Synced {} changes", out.handled)});
    }
  }

  PollOutcome out;

 private:
  // The twins a pull with no feed position paired rows with are merged now that the rows hold what
  // the server does (identity.h: note_twins_met_by_pull). An idle poll only reads.
  void merge_twins_a_pull_met() {
    try {
      if (!twins_met_by_pull(conn_)) return;
      db::Transaction tx(conn_, "BEGIN IMMEDIATE");
      merge_twins_met_by_pull(conn_);
      tx.commit();
    } catch (const std::exception&) {
      let_go("the rows stay noted, for the next poll that reads the feed to its end");
    }
  }

  // One request; none when it failed (reported in the state and by an event).
  std::optional<SyncPollResult> fetch() {
    try {
      SyncPollResult reply = poll_changes(ctx_.client, out.position, kPollLimit);
      ctx_.state.connected->store(true);
      ctx_.state.last_error->set(std::nullopt);
      return reply;
    } catch (const SyncError& e) {
      ctx_.state.connected->store(false);
      ctx_.state.last_error->set(user_text(e));
      log::warn(log::target::kSync, "Sync: poll failed: {}", e.what());
      emit_sync_error(events_, user_text(e));
      out.failed = true;
      out.server_unavailable = e.server_unavailable();
      return std::nullopt;
    }
  }

  // A reply whose ids do not rise past the position, or leave the range of ids, is used only up
  // to there: a position beyond the feed would end it for good, one that does not move would ask
  // for the same reply again.
  void keep_sane_part(SyncPollResult& reply) {
    const size_t sane = sane_prefix(reply.changes, out.position);
    if (sane == reply.changes.size()) return;
    const std::string text = fmt::format("The sync server sent change id {} after {}; changes from there are not used",
                                         reply.changes[sane].id, sane ? reply.changes[sane - 1].id : out.position);
    log::warn(log::target::kSync, "Sync: {}", text);
    ctx_.state.last_error->set(text);
    emit_sync_error(events_, text);
    out.failed = true;
    reply.changes.resize(sane);
    reply.has_more = false;
  }

  // Applies the reply's changes in feed order up to the first that fails for a cause that may pass.
  void apply_reply(const SyncPollResult& reply) {
    const std::vector<SyncChange>& changes = reply.changes;
    parts_ = parts_to_apply(conn_, changes, ctx_.config, queued_);
    for (size_t i = 0; i < changes.size(); ++i) {
      if (!handle(changes, i, reply.has_more)) break;
      out.position = changes[i].id;
    }
  }

  // One change of the reply, in one transaction with the position it moves to. The write lock is
  // taken up front, so the last look at what is queued here (part_not_changed_meanwhile) holds until
  // the commit. A failure that may pass leaves the change unwritten and stops the poll at it (false),
  // to be offered again by the next poll; a change that can never apply is passed over, logged, with
  // nothing of it written.
  bool handle(const std::vector<SyncChange>& changes, size_t i, bool has_more) {
    const SyncChange& change = changes[i];
    const int64_t queued_read = queued_up_to_;
    const size_t regenerations = regeneration_.size();
    bool applied = false;
    // Sent before the write lock is taken: what the user does on its news waits for no change.
    if (parts_[i]) start_progress();
    try {
      db::Transaction tx(conn_, "BEGIN IMMEDIATE");
      applied = take(changes, i);
      db::set_setting(conn_, db::setting::kSyncLastChangeId, std::to_string(change.id));
      tx.commit();
    } catch (const std::exception& e) {
      // What the change queued, paired or found to regenerate went with its transaction.
      queued_up_to_ = queued_read;
      regeneration_.resize(regenerations);
      parts_ = parts_to_apply(conn_, changes, ctx_.config, queued_);
      const auto* db_error = dynamic_cast<const db::DbError*>(&e);
      if (!db_error) return stop_at(change, e.what());
      if (db::failure_may_pass(db_error->code())) return stop_at(change, "DB error: " + std::string(e.what()));
      log::warn(log::target::kSync, "Sync: change {} passed over: {}", change.id, e.what());
      return record_position(change);
    }
    if (!applied) return true;
    any_applied_ = true;
    ++out.handled;
    if (out.handled >= 4 && (i + 1) % 10 == 0) {
      emit_sync_progress(events_, {"applying_changes", out.handled, 0,
                                   fmt::format("Syncing: {} changes applied{}", out.handled, has_more ? "..." : "")});
    }
    return true;
  }

  // Inside the change's transaction: this PC's own change (a lost create of it is paired), one
  // replaced by a change of this PC, or one to apply. Whether it was applied.
  bool take(const std::vector<SyncChange>& changes, size_t i) {
    const SyncChange& change = changes[i];
    const bool own = is_own_change(change, ctx_.config);
    const OwnCreate own_create = own ? lost_own_create(conn_, change, queued_) : OwnCreate::passed_over;
    if (own_create == OwnCreate::to_apply) parts_[i] = change;
    if (own) forget_own_deleted_twin(conn_, change);
    if (own_create == OwnCreate::paired) {
      // The row's changes queued before, keyed by its local id, now replace the reply's later
      // changes of its server id, as when another PC's create pairs a row.
      queued_up_to_ = add_queued_change_keys(conn_, queued_, queued_up_to_);
      paired_item_with_queued_changes(conn_, change, queued_);
      parts_ = parts_to_apply(conn_, changes, ctx_.config, queued_);
    }
    if (gone_before(changes, i)) return false;
    if (own && !parts_[i]) return false;  // this PC's own change: only its id moves the position
    if (!parts_[i]) {
      log::debug(log::target::kSync, "Sync: change {} passed over: a change of this PC replaces it", change.id);
      return false;
    }
    start_progress();
    apply_remote_change(
        conn_, *parts_[i], ctx_.config, regeneration_,
        [&](const SyncChange& part) { return part_not_changed_meanwhile(conn_, part, queued_up_to_); },
        [&](RecordKind kind, int64_t row, std::string_view field) {
          return written_here_after(changes, i, kind, row, field);
        });
    read_keys_queued_meanwhile(changes, change);
    return true;
  }

  void start_progress() {
    if (progress_started_) return;
    progress_started_ = true;
    emit_sync_progress(events_, {"applying_changes", 0, 0, "Syncing changes..."});
  }

  // The poll stops at the change: the position stays before it.
  bool stop_at(const SyncChange& change, const std::string& error) {
    log::error(log::target::kSync, "Sync: failed to apply change {}: {}", change.id, error);
    out.stuck_change = change.id;
    out.stuck_error = error;
    return false;
  }

  // The position moves past a change passed over; when it cannot, the poll stops at the change.
  bool record_position(const SyncChange& change) {
    try {
      db::set_setting(conn_, db::setting::kSyncLastChangeId, std::to_string(change.id));
      return true;
    } catch (const db::DbError& e) {
      return stop_at(change, "DB error: " + std::string(e.what()));
    }
  }

  // Whether this PC wrote `field` of the tag or album `row` in a change that reaches the server
  // after changes[i]: one queued (before the poll, or by a command while it runs), or one of its own
  // later in the reply. Any of the row's server ids counts: the row shows one value for them all.
  bool written_here_after(const std::vector<SyncChange>& changes, size_t i, RecordKind kind, int64_t row,
                          std::string_view field) {
    WrittenKeys later;
    add_queued_change_keys(conn_, later, queued_up_to_);
    for (size_t j = i + 1; j < changes.size(); ++j) {
      if (is_own_change(changes[j], ctx_.config)) add_own_change_keys(later, changes[j]);
    }
    auto written = [&](ItemRef item) {
      const ChangeKey key = field_key(item, field);
      return queued_.contains(key) || later.contains(key);
    };
    if (written(local_ref(kind, row))) return true;
    const auto ids = server_ids_of(conn_, kind, row);
    return std::any_of(ids.begin(), ids.end(), [&](int64_t id) { return written(server_ref(kind, id)); });
  }

  // Another PC's create that the reply deletes again before the row of its name here was made on
  // the server is passed over (identity.h: gone_before_row_of_its_name).
  bool gone_before(const std::vector<SyncChange>& changes, size_t i) {
    if (!parts_[i] || !gone_before_row_of_its_name(conn_, changes, i, ctx_.config)) return false;
    const SyncChange& change = changes[i];
    log::info(log::target::kSync, "Sync: change {} passed over: {} {} was deleted before the one of its name here "
              "was made", change.id, change.entity_type, change.entity_id);
    return true;
  }

  // A change queued while applying one (the trash of a row the create paired, a removal passed on
  // to a twin) reaches the server after the whole reply: it replaces the reply's later changes of
  // what it writes, as one queued before the poll does. A tag or album change that left its row
  // with several server ids (it paired a twin, or a rename joined it to another row) makes this
  // PC's own changes of the row replace those of its twins too.
  void read_keys_queued_meanwhile(const std::vector<SyncChange>& changes, const SyncChange& applied) {
    const int64_t read_before = queued_up_to_;
    queued_up_to_ = add_queued_change_keys(conn_, queued_, queued_up_to_);
    if (paired_item_with_queued_changes(conn_, applied, queued_) || queued_up_to_ != read_before ||
        row_holds_twins(conn_, applied)) {
      parts_ = parts_to_apply(conn_, changes, ctx_.config, queued_);
    }
  }

  // The thumbnails that other PCs made again are made here too, in the background.
  void start_regeneration() {
    log::info(log::target::kSync, "Batching {} thumbnail regeneration(s) in background thread", regeneration_.size());
    std::optional<std::string> shared_root;
    try {
      shared_root = db::get_setting(conn_, db::setting::kSyncSharedRoot);
    } catch (const std::exception&) {
      let_go("no shared root: the thumbnails go to the local cache");
    }
    const auto total = static_cast<int64_t>(regeneration_.size());
    ctx_.runner.spawn([events = ctx_.events, database = ctx_.database, list = std::move(regeneration_), shared_root,
                       total, bin_dir = ctx_.ffmpeg_bin_dir](std::stop_token stop) {
      regenerate_synced_thumbnails(*events, list, shared_root, total, *database, bin_dir, stop);
    });
  }

  CycleContext& ctx_;
  db::Connection& conn_;
  EventSink& events_;
  WrittenKeys queued_;
  int64_t queued_up_to_ = 0;
  std::vector<std::optional<SyncChange>> parts_;  // of the reply being applied
  RegenerationList regeneration_;
  bool any_applied_ = false;
  bool progress_started_ = false;
};

}  // namespace

CountStep count_based_catch_up(CycleContext& ctx) {
  SyncCounts counts;
  try {
    counts = fetch_sync_counts(ctx.client);
  } catch (const SyncError& e) {
    log::warn(log::target::kSync, "Count check failed: {}", e.what());
    return CountStep::end_cycle_and_wait;
  }
  const int64_t local = local_media_pairs(*ctx.database);
  if (local >= counts.total_media) {
    log::info(log::target::kSync, "Counts match (WP={}, local={}) — bootstrapping last_change_id={}",
              counts.total_media, local, counts.latest_change_id);
    store_position(*ctx.database, counts.latest_change_id);
    return counts.latest_change_id == 0 ? CountStep::go_on : CountStep::end_cycle;
  }
  log::info(log::target::kSync, "Count-based catch-up: WP has {}, local has {} — pulling missing", counts.total_media,
            local);
  return pull_then_step(ctx, "Initial pull completed, new last_change_id={}", "Initial pull failed: {}");
}

CountStep finish_unfinished_pull(CycleContext& ctx) {
  log::info(log::target::kSync, "Sync: a pull did not finish, pulling again");
  return pull_then_step(ctx, "Unfinished pull completed, last_change_id={}", "Unfinished pull failed: {}");
}

bool safety_net_check(CycleContext& ctx) {
  SyncCounts counts;
  try {
    counts = fetch_sync_counts(ctx.client);
  } catch (const SyncError&) {
    return false;
  }
  const int64_t local = local_media_pairs(*ctx.database);
  if (local >= counts.total_media) return false;
  log::info(log::target::kSync, "Count mismatch: WP has {}, local has {} — pulling missing", counts.total_media, local);
  if (auto position = pull_library(ctx, "Safety-net pull failed: {}")) {
    log::info(log::target::kSync, "Safety-net pull completed, new last_change_id={}", *position);
    return true;
  }
  return false;
}

PollOutcome poll_and_apply(CycleContext& ctx, db::Connection& conn) {
  PollRun run(ctx, conn);
  for (int page = 0; page < kMaxPollPages && ctx.state.running->load(); ++page) {
    if (!run.read_page()) break;
  }
  run.finish();
  return run.out;
}

}  // namespace velvio::sync
