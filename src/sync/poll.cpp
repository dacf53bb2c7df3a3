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
std::optional<int64_t> pull_library(CycleContext& ctx, std::string& error) {
  try {
    pull_full_state(*ctx.events, ctx.client, ctx.config, *ctx.state.running, *ctx.state.pulls, *ctx.database);
    return stored_position(*ctx.database);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// Pulls the library, logs the outcome with the texts given, and says how the cycle goes on: past a
// pull that left the position at 0 (the server's feed is empty) it polls as usual.
CountStep pull_then_step(CycleContext& ctx, fmt::format_string<int64_t&> done,
                         fmt::format_string<std::string&> failed) {
  std::string error;
  if (auto position = pull_library(ctx, error)) {
    log::info(log::target::kSync, done, *position);
    return *position == 0 ? CountStep::go_on : CountStep::end_cycle;
  }
  log::warn(log::target::kSync, failed, error);
  return CountStep::end_cycle_and_wait;
}

bool is_own(const SyncChange& change, const SyncConfig& config) {
  return change.device_id && *change.device_id == config.device_remote_id;
}

// The keys a change of this PC in the feed writes on the server. A media delete moves the item to
// the trash and touches nothing else; a tag or album delete removes the whole entity.
void add_own_change_keys(WrittenKeys& keys, const SyncChange& c) {
  const Json fields = c.changed_fields.value_or(Json());
  if (c.entity_type == "media_tag" || c.entity_type == "album_media") {
    const auto member = id_member(fields, c.entity_type == "media_tag" ? "tag_id" : "media_id");
    if (member) keys.insert(written_key(c.entity_type, c.entity_id, std::to_string(*member)));
  } else if (c.action == "delete") {
    keys.insert(written_key(c.entity_type, c.entity_id, c.entity_type == "media" ? "is_deleted" : "*"));
  } else if (c.action == "update" || c.entity_type == "media") {
    add_field_keys(keys, c.entity_type, c.entity_id, fields);
  }
}

// The part of another PC's change that nothing in `written` replaces: none when nothing is left.
// Creates of tags and albums, and deletes of them, are applied whole.
std::optional<SyncChange> unreplaced_part(const SyncChange& c, const WrittenKeys& written) {
  const bool link = c.entity_type == "media_tag" || c.entity_type == "album_media";
  const bool media = c.entity_type == "media";
  if (link) {
    WrittenKeys own;
    add_own_change_keys(own, c);
    if (!own.empty() && written.contains(*own.begin())) return std::nullopt;
    return c;
  }
  if (c.action == "delete") {
    if (media && written.contains(written_key("media", c.entity_id, "is_deleted"))) return std::nullopt;
    return c;
  }
  if (c.action == "create" && !media) return c;
  if (written.contains(written_key(c.entity_type, c.entity_id, "*"))) return std::nullopt;
  if (!c.changed_fields || !c.changed_fields->is_object() || c.changed_fields->empty()) return c;
  SyncChange part = c;
  for (const auto& [field, value] : c.changed_fields->items()) {
    if (written.contains(written_key(c.entity_type, c.entity_id, field))) part.changed_fields->erase(field);
  }
  if (part.changed_fields->empty()) return std::nullopt;
  return part;
}

// For each change of a reply, what is left to apply of it: this PC sends its queued changes
// before it polls, so a change of another PC that this PC has since overwritten on the server is
// followed in the feed by this PC's own change, and one it is still to overwrite waits in the
// queue. Applying the overwritten value here would leave this PC with a value that the server
// and the others no longer hold. Own changes get none.
std::vector<std::optional<SyncChange>> parts_to_apply(const std::vector<SyncChange>& changes,
                                                      const SyncConfig& config, const WrittenKeys& queued) {
  std::vector<std::optional<SyncChange>> parts(changes.size());
  WrittenKeys written = queued;
  for (size_t i = changes.size(); i-- > 0;) {
    if (is_own(changes[i], config)) {
      add_own_change_keys(written, changes[i]);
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
  const std::string& type = change.entity_type;
  const bool named = type == "tag" || type == "album";
  if (!(change.action == "create" && (type == "media" || named)) && !(change.action == "update" && named)) {
    return false;
  }
  std::optional<int64_t> local;
  try {
    local = db::get_local_id(conn, type, change.entity_id);
  } catch (const db::DbError&) {
    return false;  // the change was applied; an unread pairing leaves the keys as they were
  }
  return local && key_local_item_by_server_id(queued, type, *local, change.entity_id);
}

// Before a row that a pull made gives way to the row `local_id` (merged into it), the links it got
// from the pull whose change is queued under that row are taken off it: the row here took them off
// (or has them already), and its queued change goes to the server.
void drop_links_changed_here(db::Connection& conn, const std::string& type, int64_t pulled, int64_t local_id,
                             const WrittenKeys& queued) {
  const std::string prefix = written_key(type + "_local_link", local_id, "");
  for (auto it = queued.lower_bound(prefix); it != queued.end() && it->starts_with(prefix); ++it) {
    const auto media = db::get_local_id(conn, "media", std::stoll(it->substr(prefix.size())));
    if (!media) continue;
    const std::array<int64_t, 1> one{*media};
    type == "tag" ? db::remove_media_tag(conn, *media, pulled) : db::delete_album_media(conn, pulled, one);
  }
}

// While the reply was awaited, the row may have joined another PC's one of its name (equal names
// meet in one), which was renamed since: the row follows that one, its first server id, and the
// server's one made for this row, a twin of it that still has the name it was made with, is given
// the row's name, as twins are held to the first one's name.
void give_twin_the_row_name(db::Connection& conn, const std::string& type, int64_t local_id, int64_t server_id,
                            const std::string& made_as) {
  const auto current = db::named_row_name(conn, type, local_id);
  if (!current || *current == made_as || db::get_remote_ids(conn, type, local_id).front() == server_id) return;
  log::info(log::target::kSync, "Sync: {} {}, made for {} {} here, is given its name {}", type, server_id, type,
            local_id, utils::quoted_path(*current));
  const OutboxAction update = type == "tag" ? OutboxAction::tag_update : OutboxAction::album_update;
  services::enqueue_outbox_change(conn, update, Json{{kPayloadOwnIds.remote, server_id}, {"fields", {{"name", *current}}}});
}

// The row that a lost create was sent for may have gone while the reply was awaited: a delete of
// another PC's tag or album that it had joined (equal names meet in one) deleted it. What the server
// made of the create is then deleted too, or no PC would show it. A row deleted here has its delete
// queued already, under its local id, which now finds this server id.
void delete_if_gone_meanwhile(db::Connection& conn, const std::string& type, int64_t local_id, int64_t server_id) {
  const bool tag = type == "tag";
  if (db::named_row_name(conn, type, local_id)) return;
  const OutboxAction delete_action = tag ? OutboxAction::tag_delete : OutboxAction::album_delete;
  if (db::has_pending_outbox_row(conn, std::string(outbox_action_text(delete_action)), local_id, kOutboxMaxAttempts)) {
    return;
  }
  log::info(log::target::kSync, "Sync: {} {} was deleted here while its create was on its way: deleted there too", type,
            local_id);
  services::enqueue_outbox_change(conn, delete_action, Json{{kPayloadOwnIds.remote, server_id}});
}

// This PC's create of a tag or album whose row was deleted here before this PC met another PC's one
// of its name, which came first in the feed: the user deleted the one this PC showed, which every
// PC holds as one with that one, so it goes too (the other PCs kept the row for the first one when
// this PC's delete came through).
void delete_twin_of_row_deleted_here(db::Connection& conn, const std::string& type, int64_t server_id,
                                     const std::string& name) {
  const bool tag = type == "tag";
  const auto row = tag ? db::find_tag_by_name(conn, name) : db::find_album_by_name(conn, name);
  if (!row) return;
  const auto ids = db::get_remote_ids(conn, type, *row);
  if (ids.empty() || ids.front() > server_id) return;
  log::info(log::target::kSync, "Sync: {} {} was deleted here before {} {} of its name came: that one goes too", type,
            server_id, type, ids.front());
  for (int64_t id : ids) {
    services::enqueue_outbox_change(conn, tag ? OutboxAction::tag_delete : OutboxAction::album_delete,
                                    Json{{kPayloadOwnIds.remote, id}});
  }
  tag ? db::delete_tag(conn, *row) : db::delete_album(conn, *row);
}

// A create of a tag or album made by this PC that this PC has not paired: its reply never came back
// (lost on its way, or the program ended after the server had made it). The row it was sent for,
// remembered while the reply was awaited, is paired with it: whether the row was renamed since or
// not, the create is then not sent again. A create sent again by an earlier version (or whose row is
// not remembered) left the server two: it is applied as another PC's create, so that the row of that
// name holds both, as it does on every other PC.
enum class OwnCreate { passed_over, paired, to_apply };
OwnCreate lost_own_create(db::Connection& conn, const SyncChange& change, const WrittenKeys& queued) {
  if (change.action != "create" || (change.entity_type != "tag" && change.entity_type != "album")) {
    return OwnCreate::passed_over;
  }
  const std::string& type = change.entity_type;
  try {
    const std::optional<int64_t> paired = db::get_local_id(conn, type, change.entity_id);
    const Json fields = change.changed_fields.value_or(Json());
    const Json name = fields.is_object() ? fields.value("name", Json()) : Json();
    const std::optional<db::SentCreateRow> taken =
        name.is_string() ? db::take_sent_create(conn, type, name.get<std::string>()) : std::nullopt;
    if (!taken) {
      if (paired && name.is_string() && !db::named_row_name(conn, type, *paired)) {
        delete_twin_of_row_deleted_here(conn, type, change.entity_id, name.get<std::string>());
      }
      return paired ? OwnCreate::passed_over : OwnCreate::to_apply;
    }
    // The create is made: its outbox row goes, also when the row it was sent for has since been
    // merged into another (the create then belongs to that one) and would no longer find its pair.
    db::delete_outbox_row(conn, taken->outbox_id);
    const int64_t local = taken->local_id;
    if (!paired) {
      const std::optional<int64_t> own = db::get_remote_id(conn, type, local);
      db::add_remote_id(conn, type, local, change.entity_id);
      log::info(log::target::kSync, "Sync: {} {} paired with {} {}, whose create's reply was lost", type,
                change.entity_id, type, local);
      // The row met another PC's one of its name while the reply was awaited: this one is its twin,
      // and nothing was sent to it.
      merge_twin_on_server(conn, type, local);
      if (own && *own < change.entity_id) {
        log::info(log::target::kSync, "Sync: {} {} is a twin of {} {}: it is deleted", type, change.entity_id, type, *own);
        services::enqueue_outbox_change(conn, type == "tag" ? OutboxAction::tag_delete : OutboxAction::album_delete,
                                        Json{{kPayloadOwnIds.remote, change.entity_id}});
      }
    } else if (*paired != local) {
      // A pull made a row of its own of the server's one, under its name on the server, while the
      // row the create was sent for had another name here. The two become one: the pull's row
      // gives way to the other, and when either was deleted here since, so was the server's one
      // (its delete is queued, or is queued below), and the other goes too.
      const bool pulled_kept = db::named_row_name(conn, type, *paired).has_value();
      const bool local_kept = db::named_row_name(conn, type, local).has_value();
      if (pulled_kept && local_kept) {
        drop_links_changed_here(conn, type, *paired, local, queued);
        db::merge_synced_into(conn, type, *paired, local);
      } else if (pulled_kept || local_kept) {
        const int64_t other = pulled_kept ? *paired : local;
        type == "tag" ? db::delete_tag(conn, other) : db::delete_album(conn, other);
      }
      db::add_remote_id(conn, type, local, change.entity_id);
      log::info(log::target::kSync, "Sync: {} {} is the one made for {} {} here (its create's reply was lost): "
                "the row a pull made of it gives way to that one{}", type, change.entity_id, type, local,
                pulled_kept && local_kept ? "" : " (deleted here since: both go)");
      // The pull's row deleted here: its delete went to the server's one.
      if (!pulled_kept) return OwnCreate::paired;
    }
    delete_if_gone_meanwhile(conn, type, local, change.entity_id);
    give_twin_the_row_name(conn, type, local, change.entity_id, name.get<std::string>());
    return OwnCreate::paired;
  } catch (const db::DbError&) {
    return OwnCreate::passed_over;  // counted as an own change, as before this check
  }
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
  std::string error;
  if (auto position = pull_library(ctx, error)) {
    log::info(log::target::kSync, "Safety-net pull completed, new last_change_id={}", *position);
    return true;
  }
  log::warn(log::target::kSync, "Safety-net pull failed: {}", error);
  return false;
}

PollOutcome poll_and_apply(CycleContext& ctx, db::Connection& conn) {
  PollOutcome out;
  out.position = ctx.config.last_change_id;
  EventSink& events = *ctx.events;
  bool any_applied = false;
  bool progress_started = false;
  RegenerationList regeneration;

  WrittenKeys queued;
  int64_t queued_up_to = add_queued_change_keys(conn, queued, 0);
  for (int page = 0; page < kMaxPollPages && ctx.state.running->load(); ++page) {
    SyncPollResult reply;
    try {
      reply = poll_changes(ctx.client, out.position, kPollLimit);
    } catch (const SyncError& e) {
      ctx.state.connected->store(false);
      ctx.state.last_error->set(e.what());
      log::warn(log::target::kSync, "Sync: poll failed: {}", e.what());
      emit_sync_error(events, e.what());
      out.failed = true;
      out.server_unavailable = e.server_unavailable();
      break;
    }
    ctx.state.connected->store(true);
    ctx.state.last_error->set(std::nullopt);
    if (reply.changes.empty()) {
      out.read_to_end = true;
      break;
    }
    log::info(log::target::kSync, "Sync: received {} changes (has_more={})", reply.changes.size(), reply.has_more);

    // A reply whose ids do not rise past the position, or leave the range of ids, is used only up
    // to there: a position beyond the feed would end it for good, one that does not move would ask
    // for the same reply again.
    const size_t sane = sane_prefix(reply.changes, out.position);
    if (sane < reply.changes.size()) {
      const std::string text = fmt::format("The sync server sent change id {} after {}; changes from there are not used",
                                           reply.changes[sane].id, sane ? reply.changes[sane - 1].id : out.position);
      log::warn(log::target::kSync, "Sync: {}", text);
      ctx.state.last_error->set(text);
      emit_sync_error(events, text);
      out.failed = true;
      reply.changes.resize(sane);
      reply.has_more = false;
    }
    auto parts = parts_to_apply(reply.changes, ctx.config, queued);

    int64_t reached = out.position;
    for (size_t i = 0; i < reply.changes.size(); ++i) {
      const SyncChange& change = reply.changes[i];
      const bool own = is_own(change, ctx.config);
      const OwnCreate own_create = own ? lost_own_create(conn, change, queued) : OwnCreate::passed_over;
      if (own_create == OwnCreate::to_apply) parts[i] = change;
      if (own_create == OwnCreate::paired) {
        // The row's changes queued before, keyed by its local id, now replace the reply's later
        // changes of its server id, as when another PC's create pairs a row.
        queued_up_to = add_queued_change_keys(conn, queued, queued_up_to);
        paired_item_with_queued_changes(conn, change, queued);
        parts = parts_to_apply(reply.changes, ctx.config, queued);
      }
      if (own && !parts[i]) {
        // this PC's own change: only its id moves the position
      } else if (!parts[i]) {
        log::debug(log::target::kSync, "Sync: change {} passed over: a change of this PC replaces it", change.id);
      } else {
        if (!progress_started) {
          progress_started = true;
          emit_sync_progress(events, {"applying_changes", 0, 0, "Syncing changes..."});
        }
        try {
          apply_remote_change(conn, *parts[i], ctx.config, regeneration);
          any_applied = true;
          // A change queued while applying this one (the trash of a row the create paired, a
          // removal passed on to a twin) reaches the server after the whole reply: it replaces the
          // reply's later changes of what it writes, as one queued before the poll does.
          const int64_t read_before = queued_up_to;
          queued_up_to = add_queued_change_keys(conn, queued, queued_up_to);
          if (paired_item_with_queued_changes(conn, change, queued) || queued_up_to != read_before) {
            parts = parts_to_apply(reply.changes, ctx.config, queued);
          }
        } catch (const std::exception& e) {
          log::error(log::target::kSync, "Sync: failed to apply change {}: {}", change.id, e.what());
          out.stuck_change = change.id;
          out.stuck_error = e.what();
          break;
        }
        ++out.handled;
        const size_t p = i + 1;
        if (out.handled >= 4 && p % 10 == 0) {
          emit_sync_progress(events, {"applying_changes", out.handled, 0,
                                      fmt::format("Syncing: {} changes applied{}", out.handled,
                                                  reply.has_more ? "..." : "")});
        }
      }
      reached = std::max(reached, change.id);
    }
    if (reached > out.position) {
      out.position = reached;
      try {
        store_last_change_id(conn, reached);
      } catch (const std::exception&) {
        let_go("the position is written again after the next reply that moves it");
      }
    }
    if (out.stuck_change || !reply.has_more) {
      out.read_to_end = !out.stuck_change && !out.failed;
      break;
    }
  }
  if (out.read_to_end) {
    // A create still awaiting its reply was not made: the feed would have held it.
    try {
      db::forget_sent_creates(conn);
    } catch (const std::exception&) {
      let_go("the creates wait for the next poll that reads the feed to its end");
    }
  }

  if (any_applied) emit_sync_update(events, Json{{"changes_applied", out.handled}});
  if (!regeneration.empty()) {
    log::info(log::target::kSync, "Batching {} thumbnail regeneration(s) in background thread", regeneration.size());
    std::optional<std::string> shared_root;
    try {
      shared_root = db::get_setting(conn, db::setting::kSyncSharedRoot);
    } catch (const std::exception&) {
      let_go("no shared root: the thumbnails go to the local cache");
    }
    const auto total = static_cast<int64_t>(regeneration.size());
    ctx.runner.spawn([events = ctx.events, database = ctx.database, list = std::move(regeneration), shared_root,
                      total, bin_dir = ctx.ffmpeg_bin_dir](std::stop_token stop) {
      regenerate_synced_thumbnails(*events, list, shared_root, total, *database, bin_dir, stop);
    });
  }
  if (progress_started && !out.failed) {
    emit_sync_progress(events, {"applying_changes_complete", out.handled, out.handled,
                                fmt::format("Synced {} changes", out.handled)});
  }
  return out;
}

}  // namespace velvio::sync
