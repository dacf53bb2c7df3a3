// The initial and incremental media push; see media_push.h.
#include "sync/media_push.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "core/record_reader.h"
#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "db/sync_pull.h"
#include "db/sync_push.h"
#include "db/trash.h"
#include "services/sync_outbox.h"
#include "services/thumbnails/cache_paths.h"
#include "sync/apply_changes.h"
#include "sync/events.h"
#include "sync/identity.h"
#include "sync/queued_changes.h"
#include "sync/poll.h"
#include "sync/protocol.h"
#include "sync/pull.h"
#include "utils/path_text.h"
#include "utils/utf8.h"

namespace velvio::sync {
namespace {

// Media go up this many rows to a request.
constexpr int64_t kMediaBatchSize = 25;

MediaUploadItem upload_item(const db::UnsyncedMediaRow& row, const SyncConfig& config) {
  MediaUploadItem item;
  static_cast<db::SyncedMediaColumns&>(item) = row;
  item.relative_path = sync_relative_path(row.file_path, row.file_name, config.shared_root);
  if (row.edits_json && !row.edits_json->empty()) {
    try {
      item.edits_json = parse_json_text(*row.edits_json).value;
    } catch (const ArgReason&) {
      let_go("a stored text that is not JSON is not sent");
    }
  }
  item.owner_device_id = config.device_remote_id;
  return item;
}

// One batch of rows: the items to send and, at the same positions, the rows' local ids.
struct MediaBatch {
  std::vector<MediaUploadItem> items;
  std::vector<int64_t> local_ids;
};

MediaBatch make_batch(const std::vector<db::UnsyncedMediaRow>& rows, const SyncConfig& config) {
  MediaBatch batch;
  for (const auto& row : rows) {
    batch.items.push_back(upload_item(row, config));
    batch.local_ids.push_back(row.id);
  }
  return batch;
}

// What became of one batch. The server refuses a whole request for one bad item, so a refused
// request of several rows is sent again as two halves until the refused row stands alone; that
// row is logged and passed over, and the others go up. A server that cannot be reached (a
// transport failure, 5xx, 429 or an unreadable reply) ends the sending at once.
struct BatchOutcome {
  std::vector<std::pair<int64_t, int64_t>> pairs;  // (local id, server id)
  int64_t sent = 0;                                // rows of the requests the server accepted
  std::vector<int64_t> refused;                    // rows the server refused on their own
  std::optional<Json> reply_without_ids;           // an accepted reply that had no "ids" list
  std::optional<SyncError> failure;                // why the sending stopped
};

void send_part(const SyncClient& client, std::span<const MediaUploadItem> items, std::span<const int64_t> local_ids,
               BatchOutcome& out) {
  if (out.failure || items.empty()) return;
  Json reply;
  try {
    reply = push_media_batch(client, std::vector<MediaUploadItem>(items.begin(), items.end()));
  } catch (const SyncError& e) {
    if (!refuses_request(e)) {
      out.failure = e;
    } else if (items.size() == 1) {
      log::warn(log::target::kSync, "Media push: server refused media {} ({}), passed over: {}", local_ids[0],
                utils::quoted_path(items[0].relative_path), e.what());
      out.refused.push_back(local_ids[0]);
    } else {
      const size_t half = items.size() / 2;
      send_part(client, items.first(half), local_ids.first(half), out);
      send_part(client, items.subspan(half), local_ids.subspan(half), out);
    }
    return;
  }
  out.sent += static_cast<int64_t>(items.size());
  const auto ids = reply.is_object() ? reply.find("ids") : reply.end();
  if (!reply.is_object() || ids == reply.end() || !ids->is_array()) {
    out.reply_without_ids = std::move(reply);
    return;
  }
  const auto server_ids = server_ids_of_batch(reply, items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (server_ids[i]) out.pairs.emplace_back(local_ids[i], *server_ids[i]);
  }
}

BatchOutcome send_batch(const SyncClient& client, const MediaBatch& batch) {
  BatchOutcome out;
  send_part(client, batch.items, batch.local_ids, out);
  return out;
}

// The pairs of one batch in one transaction; a failed pairing write leaves its row unpaired. The
// rows went up live: one the user moved to the trash while the request was on its way found no
// server id to queue its trash under, so the trash is queued now (a restore since then waits under
// the row's id and follows it), and the record of one removed meanwhile is trashed. The write lock
// is taken first, so what the user does is either seen here or finds the pair.
void record_pairs(db::Connection& conn, const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  db::Transaction tx(conn, "BEGIN IMMEDIATE");
  for (const auto& [local_id, server_id] : pairs) {
    const std::optional<bool> trashed = db::media_is_deleted(conn, local_id);
    if (!trashed) {
      trash_record_of_removed_item(conn, server_id);
      continue;
    }
    pair_quietly(conn, RecordKind::media, local_id, server_id);
    // A pair without its trash would leave the server's record live for good: a failure here ends the
    // whole batch unpaired, and the poll pairs each item when it meets its upload, trash included.
    if (*trashed) {
      services::queue_outbox_change(conn, OutboxAction::media_delete, Json{{kPayloadOwnIds.remote, server_id}});
    }
  }
  tx.commit();
}

// The server's library as the push matches it: its media of every page, and page 1 without its
// media (the tags, albums and links, and the feed position it was read at).
struct RemoteSnapshot {
  std::vector<RemoteMedia> media;
  FullStateResponse first;
};

RemoteSnapshot download_snapshot(const SyncClient& client, const std::atomic<bool>& running) {
  RemoteSnapshot snapshot;
  SeenMedia seen;
  int64_t page_cap = 1;
  for (int64_t page = 1;; ++page) {
    throw_if_stopped(running);
    FullStateResponse reply;
    try {
      reply = fetch_full_state(client, page);
      if (seen.drop_seen(reply) && page > 1) throw SyncError(kNothingNewText);
    } catch (const SyncError& e) {
      log::error(log::target::kSync, "Reconcile: failed to download page {}: {}", page, e.what());
      throw SyncError(fmt::format("Failed to download remote state page {}: {}", page, e.what()), e.status());
    }
    std::move(reply.media.begin(), reply.media.end(), std::back_inserter(snapshot.media));
    reply.media.clear();
    const bool has_more = reply.has_more;
    if (page == 1) {
      page_cap = max_pull_pages(reply.total_media);
      snapshot.first = std::move(reply);
    }
    log::info(log::target::kSync, "Reconcile: downloaded page {} ({} media so far, has_more={})", page,
              snapshot.media.size(), has_more);
    if (!has_more) break;
    // A server that keeps saying there is more would otherwise be read for ever.
    if (page >= page_cap) {
      log::warn(log::target::kSync, "Reconcile: stopping after {} pages although the server announces more", page);
      break;
    }
  }
  return snapshot;
}

// A key of the path table: the size, then the lower-cased relative path.
std::string sized_key(int64_t size, std::string_view lowered) { return fmt::format("{}\n{}", size, lowered); }

// The three look-up tables of the local rows, built in one pass.
class LocalMatcher {
 public:
  // `trashed`, the rows in this PC's trash, are matched by their path alone: the pairing sends the
  // trash to the server, and their links go up with the others (a reset of sync forgot what was
  // queued of them); a copy elsewhere with the same content is not taken for one of them.
  LocalMatcher(const std::vector<db::MediaMatchRow>& rows, const std::vector<db::MediaMatchRow>& trashed,
               const std::optional<std::string>& shared_root) {
    for (const auto& row : trashed) add_path(row, shared_root);
    for (const auto& row : rows) {
      add_path(row, shared_root);
      if (row.file_hash && !row.file_hash->empty()) by_hash_[utils::lower_utf8(*row.file_hash)] = row.id;
      by_name_[sized_key(row.file_size, utils::lower_utf8(row.file_name))].push_back(row.id);
    }
  }

  // The local row a server record stands for: path and size, then content hash, then the first
  // unpaired row of the same name and size.
  std::optional<int64_t> match(db::Connection& conn, const RemoteMedia& record) const {
    if (auto local = match_path(record)) return local;
    if (record.file_hash && !record.file_hash->empty()) {
      if (auto it = by_hash_.find(utils::lower_utf8(*record.file_hash)); it != by_hash_.end()) return it->second;
    }
    if (auto it = by_name_.find(sized_key(record.file_size, utils::lower_utf8(record.file_name)));
        it != by_name_.end()) {
      for (int64_t id : it->second) {
        std::optional<int64_t> server_id;
        try {
          server_id = server_id_of(conn, RecordKind::media, id);
        } catch (const db::DbError&) {
          server_id.reset();
        }
        if (!server_id) return id;
      }
    }
    return std::nullopt;
  }

  std::optional<int64_t> match_path(const RemoteMedia& record) const {
    auto it = by_path_.find(sized_key(record.file_size, utils::lower_utf8(record.relative_path)));
    return it == by_path_.end() ? std::nullopt : std::optional<int64_t>(it->second);
  }

 private:
  void add_path(const db::MediaMatchRow& row, const std::optional<std::string>& shared_root) {
    by_path_[sized_key(row.file_size, utils::lower_utf8(sync_relative_path(row.file_path, row.file_name,
                                                                            shared_root)))] = row.id;
  }

  std::unordered_map<std::string, int64_t> by_path_;
  std::unordered_map<std::string, int64_t> by_hash_;
  std::unordered_map<std::string, std::vector<int64_t>> by_name_;
};

// Pairs the server's media with local rows; returns how many ended up paired. The pairs made now
// go into `paired`.
int64_t match_media(db::Connection& conn, const std::vector<RemoteMedia>& remote,
                    const std::optional<std::string>& shared_root, IdMap& paired) {
  const LocalMatcher matcher(sync_db_work([&] { return db::get_media_match_rows(conn); }),
                             sync_db_work([&] { return db::get_trashed_media_match_rows(conn); }), shared_root);
  const WrittenKeys queued = queued_change_keys(conn);
  int64_t reconciled = 0;
  sync_db_work([&] {
    db::Transaction tx(conn);
    for (const RemoteMedia& record : remote) {
      if (local_id_or_none(conn, RecordKind::media, record.id)) {
        ++reconciled;
        continue;
      }
      // A record in the server's trash is matched by its path alone: uploading that file again
      // would take it out of the trash there (the server files an upload of a known path as an
      // update of that record), while a copy elsewhere with the same content stays its own item.
      if (auto local = record.is_deleted ? matcher.match_path(record) : matcher.match(conn, record)) {
        pair_quietly(conn, RecordKind::media, *local, record.id);
        paired[record.id] = *local;
        adopt_server_media(conn, *local, record, queued);
        ++reconciled;
      }
    }
    tx.commit();
  });
  return reconciled;
}

// A row this push paired with several live server records of its name (twins) merges them on the
// server into the first: after a reset of sync this PC no longer knows which of them it made, and
// the PCs that made the others may never merge them.
void merge_twins_met_at_join(db::Connection& conn, const PulledIds& paired) {
  sync_db_work([&] {
    db::Transaction tx(conn);
    for (const auto& [kind, row] : paired.named_rows()) merge_every_twin_on_server(conn, kind, row);
    tx.commit();
  });
}

// Creates on the server, one request each, the tags or albums (`record_kind`) that
// have no server id yet, and pairs them; a refused one is logged and passed over, while a server
// that cannot be reached ends the run (their links could not go up either). Returns how many
// lacked a server id.
template <typename Row, typename Create>
int64_t push_named(db::Connection& conn, const std::vector<Row>& rows, RecordKind record_kind,
                   const std::atomic<bool>& running, Create create) {
  if (rows.empty()) return 0;
  const std::string_view kind = record_kind_text(record_kind);
  log::info(log::target::kSync, "Initial sync: pushing {} {}s", rows.size(), kind);
  for (const Row& row : rows) {
    throw_if_stopped(running);
    try {
      const CreatedRecord created = create(row);
      pair_quietly(conn, record_kind, row.id, created.id);
      log::debug(log::target::kSync, "Initial sync: {} '{}' -> remote_id={}", kind, row.name, created.id);
      take_created_name(conn, record_kind, row.id, created.id, created.name);
    } catch (const SyncError& e) {
      log::warn(log::target::kSync, "Initial sync: failed to push {} '{}': {}", kind, row.name, e.what());
      if (e.server_unavailable()) {
        throw SyncError(fmt::format("Failed to push {} '{}': {}", kind, row.name, e.what()), e.status());
      }
    }
  }
  return static_cast<int64_t>(rows.size());
}

// What the media step of one run did.
struct MediaStep {
  int64_t pushed = 0;            // rows counted as pushed
  bool ended_without_ids = false;  // a batch got no server id back: the rows from there wait
};

// The media rows without a server id, 25 to a request, each row read once: rows that the server
// refuses, or answers without an id, are passed over for this run (the incremental push offers
// them again later). A batch that gets no id back at all ends the media step rather than being
// sent again at once.
MediaStep push_unsynced_media(EventSink& events, db::Connection& conn, const SyncClient& client,
                              const SyncConfig& config, const std::atomic<bool>& running, int64_t remaining) {
  MediaStep step;
  int64_t& pushed = step.pushed;
  int64_t after_id = 0;
  for (;;) {
    throw_if_stopped(running);
    const auto rows = sync_db_work([&] { return db::get_unsynced_media(conn, kMediaBatchSize, after_id); });
    if (rows.empty()) break;
    after_id = rows.back().id;
    const MediaBatch batch = make_batch(rows, config);
    BatchOutcome outcome = send_batch(client, batch);
    sync_db_work([&] { record_pairs(conn, outcome.pairs); });
    pushed += static_cast<int64_t>(outcome.pairs.size());
    if (outcome.failure) {
      log::error(log::target::kSync, "Initial sync: batch push failed: {}", outcome.failure->what());
      throw SyncError(fmt::format("Batch push failed: {}", outcome.failure->what()), outcome.failure->status());
    }
    if (outcome.reply_without_ids) {
      log::warn(log::target::kSync, "Initial sync: unexpected batch response: {}", outcome.reply_without_ids->dump());
      pushed += outcome.sent;
    }
    emit_sync_progress(events, {"initial_push", pushed, remaining, fmt::format("Synced {} / {} items to cloud", pushed, remaining)});
    log::info(log::target::kSync, "Initial sync: pushed {}/{} media items", pushed, remaining);
    if (outcome.pairs.empty()) {
      log::warn(log::target::kSync, "Initial sync: no media of the batch got a server id, media push ends here");
      step.ended_without_ids = true;
      break;
    }
  }
  return step;
}

using LinkPairs = std::set<std::pair<int64_t, int64_t>>;

// The links removed on the server after `position`, the feed this PC has applied, by server ids as
// push_links names them: (media, tag) and (album, media). This PC still holds them until its poll
// applies the removals; sent again now, they would undo them. None while the PC has no position.
struct RemovedLinks {
  LinkPairs tags, albums;
};

RemovedLinks links_removed_since(const SyncClient& client, int64_t position, const std::atomic<bool>& running) {
  RemovedLinks out;
  for (int page = 0; position != 0 && page < kMaxPollPages; ++page) {
    throw_if_stopped(running);
    const SyncPollResult reply = poll_changes(client, position, kPollLimit);
    const int64_t before = position;
    for (const SyncChange& c : reply.changes) {
      if (c.id <= position) break;  // ids that do not rise end the reading, as they end the poll
      position = c.id;
      if (c.action != "delete" || !c.changed_fields || !c.changed_fields->is_object()) continue;
      const bool tag_link = c.entity_type == "media_tag";
      if (!tag_link && c.entity_type != "album_media") continue;
      auto member = c.changed_fields->find(tag_link ? "tag_id" : "media_id");
      if (member == c.changed_fields->end() || !is_json_i64(*member)) continue;
      (tag_link ? out.tags : out.albums).insert({c.entity_id, member->get<int64_t>()});
    }
    if (!reply.has_more || position == before) break;
  }
  return out;
}

// Sends the links one request each, but those in `removed`. A link the server refuses is logged and
// passed over; a server that cannot be reached ends the run, which the next cycle runs again, links
// included.
template <typename Send>
void push_links(const std::vector<std::pair<int64_t, int64_t>>& pairs, const LinkPairs& removed, const char* what,
                const std::atomic<bool>& running, Send send) {
  if (pairs.empty()) return;
  log::info(log::target::kSync, "Initial sync: pushing {} {} relationships", pairs.size(), what);
  for (const auto& [first, second] : pairs) {
    throw_if_stopped(running);
    if (removed.contains({first, second})) continue;
    try {
      send(first, second);
    } catch (const SyncError& e) {
      log::warn(log::target::kSync, "Initial sync: failed to push {} ({}, {}): {}", what, first, second, e.what());
      if (e.server_unavailable()) {
        throw SyncError(fmt::format("Failed to push {} ({}, {}): {}", what, first, second, e.what()), e.status());
      }
    }
  }
}

// The feed position the push ends at: the one its first run's snapshot was read at (stored when
// this run is the first), not the server's newest at the end. What other PCs changed meanwhile lies
// after it and is still polled (this PC's own uploads in between are passed over by the poll as its
// own changes).
std::optional<int64_t> push_end_position(db::Connection& conn, const RemoteSnapshot& snapshot,
                                         const std::optional<std::string>& started_at) {
  std::optional<int64_t> position = snapshot.first.latest_change_id;
  if (started_at) {
    if (auto first = parse_decimal(*started_at); first && *first != 0) position = first;
  } else {
    sync_db_work([&] {
      db::set_setting(conn, db::setting::kSyncInitialPushStarted, std::to_string(position.value_or(0)));
    });
  }
  return position;
}

// How many tags and albums lacked a server id.
struct NamedFound {
  int64_t tags = 0;
  int64_t albums = 0;
};

NamedFound push_unsynced_named(db::Connection& conn, const SyncClient& client, const std::atomic<bool>& running) {
  NamedFound found;
  found.tags = push_named(
      conn, sync_db_work([&] { return db::get_unsynced_tags(conn, kOutboxMaxAttempts); }), RecordKind::tag, running,
      [&](const db::UnsyncedTagRow& tag) { return create_remote_named(client, RecordKind::tag, tag.name, tag.color); });
  found.albums = push_named(
      conn, sync_db_work([&] { return db::get_unsynced_albums(conn, kOutboxMaxAttempts); }), RecordKind::album,
      running,
      [&](const db::UnsyncedAlbumRow& album) {
        return create_remote_named(client, RecordKind::album, album.name, album.description);
      });
  return found;
}

// Every link between paired items goes up, but those removed on the server since this PC's position.
void push_synced_links(db::Connection& conn, const SyncClient& client, const std::atomic<bool>& running) {
  const RemovedLinks removed =
      links_removed_since(client, sync_db_work([&] { return stored_last_change_id(conn); }), running);
  push_links(sync_db_work([&] { return db::get_synced_media_tag_pairs(conn); }), removed.tags, "media-tag", running,
             [&](int64_t media_id, int64_t tag_id) { add_remote_media_tag(client, media_id, tag_id); });
  push_links(sync_db_work([&] { return db::get_synced_album_media_pairs(conn); }), removed.albums, "album-media",
             running, [&](int64_t album_id, int64_t media_id) { add_remote_album_media(client, album_id, media_id); });
}

// Done and the feed position are written together: a crash between the two would leave the push
// done without a position (the count check would then skip to the server's newest) or a position
// for a push that runs again. A failed write leaves the push to run again.
void record_push_done(db::Connection& conn, std::optional<int64_t> position) {
  try {
    db::Transaction tx(conn);
    db::set_setting(conn, db::setting::kSyncInitialPushDone, "true");
    db::delete_setting(conn, db::setting::kSyncInitialPushStarted);
    // A PC that already follows the feed keeps its position: the changes after it, made by other
    // PCs while this push ran again (after a scan added files), are applied by the poll.
    const bool adopt = position && stored_last_change_id(conn) == 0;
    if (adopt) store_last_change_id(conn, *position);
    tx.commit();
    if (adopt) log::info(log::target::kSync, "Initial sync: advanced last_change_id to {}", *position);
  } catch (const std::exception& e) {
    log::warn(log::target::kSync, "Initial sync: could not record the push as done: {}", e.what());
  }
}

// Whether a tag or album here lacks a server id (but those whose create the outbox sends). After a
// reset of sync every one does, also in a library with no item outside the trash: the push must
// still pair or send them, since nothing else ever will.
bool holds_unsynced_tags_or_albums(db::Connection& conn) {
  return sync_db_work([&] {
    return !db::get_unsynced_tags(conn, kOutboxMaxAttempts).empty() ||
           !db::get_unsynced_albums(conn, kOutboxMaxAttempts).empty();
  });
}

int64_t count_unsynced_quietly(db::Connection& conn) {
  try {
    return db::count_unsynced_media(conn);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::string sync_relative_path(std::string_view file_path, std::string_view file_name,
                               const std::optional<std::string>& shared_root) {
  auto with_slashes = [](std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  };
  if (shared_root) {
    if (auto under = services::path_under_root(file_path, *shared_root)) {
      std::string relative = with_slashes(std::move(*under));
      const size_t start = relative.find_first_not_of('/');
      return start == std::string::npos ? std::string() : relative.substr(start);
    }
  }
  const std::string path = with_slashes(utils::without_long_path_prefix(std::string(file_path)));
  const std::string parent = std::filesystem::path(path).parent_path().filename().string();
  if (parent.empty()) return std::string(file_name);
  return parent + "/" + std::string(file_name);
}

void push_initial_state(EventSink& events, const SyncConfig& config, const SyncClient& client,
                        const std::atomic<bool>& running, const db::Database& database) {
  auto owned = open_sync_connection(database);
  db::Connection& conn = *owned;

  const int64_t unsynced_before = sync_db_work([&] { return db::count_unsynced_media(conn); });
  const std::optional<std::string> started_at =
      sync_db_work([&] { return db::get_setting(conn, db::setting::kSyncInitialPushStarted); });
  if (unsynced_before == 0 && !started_at && !holds_unsynced_tags_or_albums(conn)) {
    log::info(log::target::kSync, "Initial sync: no unsynced media items");
    try {
      db::set_setting(conn, db::setting::kSyncInitialPushDone, "true");
    } catch (const db::DbError&) {
      let_go("the next sync start checks for unsynced items again");
    }
    return;
  }
  log::info(log::target::kSync, "Initial sync: {} unsynced media items, starting reconciliation", unsynced_before);
  emit_sync_progress(events, {"initial_push", 0, unsynced_before, "Reconciling with cloud..."});

  const RemoteSnapshot snapshot = download_snapshot(client, running);
  log::info(log::target::kSync, "Reconcile: downloaded {} remote media, {} tags, {} albums", snapshot.media.size(),
            snapshot.first.tags ? snapshot.first.tags->size() : 0,
            snapshot.first.albums ? snapshot.first.albums->size() : 0);
  emit_sync_progress(events, {"initial_push", 0, unsynced_before, "Matching local items with cloud..."});
  const std::optional<int64_t> position = push_end_position(conn, snapshot, started_at);

  // Joining is a merge both ways: besides sending what only this PC holds, the push takes what only
  // the server holds, as a pull does (the server's tags and albums, found here by name or made, and
  // their links to the items paired now), before the feed position moves past their changes.
  PulledIds paired;
  const int64_t reconciled = match_media(conn, snapshot.media, config.shared_root, paired.media);
  log::info(log::target::kSync, "Reconcile: matched {}/{} remote media to local items", reconciled,
            snapshot.media.size());
  take_server_tags_and_albums(conn, snapshot.first, paired);
  take_server_colours_and_descriptions(conn, snapshot.first, paired);

  const int64_t remaining = sync_db_work([&] { return db::count_unsynced_media(conn); });
  log::info(log::target::kSync, "Reconcile: {} items remain unsynced after matching (was {})", remaining,
            unsynced_before);
  emit_sync_progress(events, {"initial_push", 0, remaining, fmt::format("Pushing {} new items to cloud...", remaining)});

  const NamedFound named = push_unsynced_named(conn, client, running);
  const MediaStep media_step = push_unsynced_media(events, conn, client, config, running, remaining);
  const int64_t pushed = media_step.pushed;
  push_synced_links(conn, client, running);
  // A run that continues one cut off takes every link: that run paired the items without linking them.
  take_server_links(conn, snapshot.first, paired, /*link_all=*/started_at.has_value());
  merge_twins_met_at_join(conn, paired);
  // Rows left without a server id by a reply without ids would never send their links, which go
  // up with the first push only: the push is not done, and the next cycle runs it again (it then
  // pairs what the server stored of them, and uploads the rest).
  if (media_step.ended_without_ids) {
    throw SyncError("The sync server answered an upload without ids; the upload is tried again in the next cycle");
  }

  record_push_done(conn, position);
  log::info(log::target::kSync, "Initial sync push complete: reconciled={}, pushed={} new, {} tags, {} albums",
            reconciled, pushed, named.tags, named.albums);
  emit_sync_progress(events, {"initial_push_complete", pushed, remaining,
           fmt::format("Initial sync complete (reconciled {}, pushed {} new)", reconciled, pushed)});
  emit_sync_update(events,
                   Json{{"initial_sync_complete", true}, {"items_pushed", pushed}, {"items_reconciled", reconciled}});
}

// The incremental push never stores the change-feed position: the position moves only as far as
// the change poll has applied the feed, and the poll is its only writer once the initial push is done.
void push_new_media(EventSink& events, const SyncClient& client, const SyncConfig& config, db::Connection& conn) {
  const int64_t unsynced = count_unsynced_quietly(conn);
  if (unsynced < 1) return;
  log::info(log::target::kSync, "Incremental push: {} unsynced items found", unsynced);

  MediaBatch batch;
  try {
    batch = make_batch(db::get_unsynced_media(conn, kMediaBatchSize), config);
  } catch (const db::DbError& e) {
    log::warn(log::target::kSync, "Incremental push: failed to query unsynced items: {}", e.what());
    return;
  }
  if (batch.items.empty()) return;

  const BatchOutcome outcome = send_batch(client, batch);
  if (!outcome.pairs.empty()) {
    try {
      record_pairs(conn, outcome.pairs);
    } catch (const std::exception&) {
      let_go("the rows stay unsynced and go up again in a later cycle");
    }
  }
  if (outcome.failure) {
    log::warn(log::target::kSync, "Incremental push: batch push failed: {}", outcome.failure->what());
  }
  if (outcome.sent == 0) return;
  if (!outcome.reply_without_ids) {
    log::info(log::target::kSync, "Incremental push: pushed {} items, mapped {} IDs", outcome.sent,
              outcome.pairs.size());
  }
  emit_sync_update(events, Json{{"incremental_push", true}, {"items_pushed", outcome.sent}});
}

}  // namespace velvio::sync
