// The initial pull; see pull.h.
#include "sync/pull.h"

#include <algorithm>
#include <optional>
#include <set>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/albums.h"
#include "db/settings.h"
#include "db/sync_bookkeeping.h"
#include "db/sync_pull.h"
#include "db/tags.h"
#include "db/sources.h"
#include "sync/apply_changes.h"
#include "sync/events.h"
#include "sync/identity.h"
#include "sync/protocol.h"
#include "sync/queued_changes.h"
#include "sync/remote_input.h"
#include "utils/path_text.h"

namespace velvio::sync {
namespace {

// Counts one running pull for as long as it lives.
class PullInProgress {
 public:
  explicit PullInProgress(std::atomic<int>& pulls) : pulls_(pulls) { pulls_.fetch_add(1); }
  ~PullInProgress() { pulls_.fetch_sub(1); }
  PullInProgress(const PullInProgress&) = delete;
  PullInProgress& operator=(const PullInProgress&) = delete;

 private:
  std::atomic<int>& pulls_;
};

// The local id of a server id: this pull's map first, then the catalogue's id map (a failed
// lookup counts as unpaired).
std::optional<int64_t> pulled_local_id(db::Connection& conn, const IdMap& map, RecordKind kind, int64_t server_id) {
  if (auto it = map.find(server_id); it != map.end()) return it->second;
  return local_id_or_none(conn, kind, server_id);
}

// The tags or albums whose server ids this PC has not paired yet. Paired ones keep their local
// rows as they are: the change feed carries what happened to them since (a rename, a delete), and
// looking them up by their new names would make them a second time.
template <typename Record>
std::vector<Record> not_yet_paired(db::Connection& conn, const std::vector<Record>& records, RecordKind kind) {
  std::vector<Record> out;
  for (const Record& record : records) {
    if (!local_id_or_none(conn, kind, record.id)) out.push_back(record);
  }
  return out;
}

// Whether the file was deleted from disk here before it was uploaded; a catalogue failure counts
// as no.
bool removed_here_quietly(db::Connection& conn, const std::string& path) {
  try {
    return db::is_removed_file(conn, path);
  } catch (const db::DbError&) {
    return false;
  }
}

void remember_refused_quietly(db::Connection& conn, int64_t server_id) {
  try {
    db::remember_refused_media(conn, server_id);
  } catch (const db::DbError&) {
    let_go("counted as missing by the count checks, so a later pull meets it again");
  }
}

std::optional<int64_t> unfinished_pull_position(db::Connection& conn) {
  auto value = db::get_setting(conn, db::setting::kSyncPullUnfinished);
  if (!value) return std::nullopt;
  return parse_decimal(*value).value_or(0);
}

// The server tags or albums the pull finds deleted (identity.h: note_deleted_named); the rows that
// stand for a live one of their name in place of one go into `off_deleted`.
template <typename Record>
void drop_deleted_from_shared_rows(db::Connection& conn, const std::vector<Record>& records, RecordKind kind,
                                   std::vector<std::pair<int64_t, int64_t>>& off_deleted) {
  sync_db_work([&] {
    db::Transaction tx(conn);
    std::optional<WrittenKeys> queued;  // read once, at the first deleted one
    std::vector<std::pair<int64_t, int64_t>> rows;
    for (const Record& record : records) {
      if (!record.is_deleted) continue;
      if (!queued) queued = queued_change_keys(conn);
      if (auto row = note_deleted_named(conn, kind, record.id, *queued)) rows.emplace_back(*row, record.id);
    }
    tx.commit();
    off_deleted.insert(off_deleted.end(), rows.begin(), rows.end());
  });
}

// A row that stands for a live tag or album in place of a deleted one holds the items the server's
// ones of the row hold: an item it held through the deleted one left the server with it, as the
// feed's delete would have taken it from the row. Items not on the server yet, and links whose
// change is queued here, stay.
template <typename Link, typename NamedId>
void drop_links_of_deleted(db::Connection& conn, RecordKind kind,
                           const std::vector<std::pair<int64_t, int64_t>>& off_deleted,
                           const std::optional<std::vector<Link>>& links, NamedId named_id, const WrittenKeys& queued) {
  if (off_deleted.empty()) return;
  std::set<std::pair<int64_t, int64_t>> on_server;  // (server tag or album, server media)
  for (const Link& link : links ? *links : std::vector<Link>{}) on_server.emplace(named_id(link), link.media_id);
  sync_db_work([&] {
    db::Transaction tx(conn);
    for (const auto& [row, deleted] : off_deleted) {
      std::vector<ItemRef> refs{local_ref(kind, row), server_ref(kind, deleted)};
      for (int64_t id : server_ids_of(conn, kind, row)) refs.push_back(server_ref(kind, id));
      for (int64_t media : db::linked_media_server_ids(conn, kind, row)) {
        const bool kept = std::any_of(refs.begin(), refs.end(), [&](const ItemRef& named) {
          return (!named.local && named.id != deleted && on_server.contains({named.id, media})) ||
                 queued.contains(link_key(named, server_ref(RecordKind::media, media)));
        });
        const std::optional<int64_t> item = local_id_of(conn, RecordKind::media, media);
        if (kept || !item) continue;
        const int64_t items[] = {*item};
        kind == RecordKind::tag ? db::remove_media_tag(conn, *item, row) : db::delete_album_media(conn, row, items);
      }
    }
    tx.commit();
  });
}

// Tags or albums of page 1 that are not deleted: found by name or made, and paired.
template <typename Record, typename Insert, typename Find>
void pull_named(db::Connection& conn, const std::vector<Record>& records, RecordKind kind, IdMap& map,
                Insert insert, Find find) {
  sync_db_work([&] {
    db::Transaction tx(conn);
    for (const Record& record : records) {
      if (record.is_deleted) continue;
      std::optional<int64_t> local = insert(record);
      if (!local) {
        try {
          local = find(record.name);
        } catch (const db::DbError&) {
          local.reset();
        }
      }
      if (!local) continue;
      pair_also_quietly(conn, kind, *local, record.id);
      name_row_after_first_unless_renamed_here(conn, kind, *local, record.id, record.name);
      map[record.id] = *local;
    }
    tx.commit();
  });
}

int64_t pull_page_media(db::Connection& conn, const FullStateResponse& page, int64_t source_id,
                        const std::string& shared_root, IdMap& media_map) {
  return sync_db_work([&] {
    db::Transaction tx(conn);
    int64_t count = insert_pulled_media(conn, page.media, source_id, shared_root, media_map);
    tx.commit();
    return count;
  });
}

// A link whose ends are unknown, or paired with rows deleted here since, is left out; a link that
// cannot be written otherwise fails the pull, which then stays unfinished and is run again.
template <typename Link, typename Write>
void pull_links(db::Connection& conn, const std::vector<Link>& links, Write write) {
  sync_db_work([&] {
    db::Transaction tx(conn);
    for (const Link& link : links) {
      try {
        write(link);
      } catch (const db::DbError& e) {
        if (e.code() != SQLITE_CONSTRAINT_FOREIGNKEY) throw;
      }
    }
    tx.commit();
  });
}

// From its first write until its links and position are stored, the pull is marked unfinished,
// so that a pull cut off by a crash, a stop or a failure is run again by the sync task. A pull
// run again keeps the first attempt's feed position: the rows that attempt wrote are that old.
// The position of the attempt this one continues, if any.
std::optional<int64_t> mark_unfinished(db::Connection& conn, const FullStateResponse& first) {
  const std::optional<int64_t> resumed_from = sync_db_work([&] { return unfinished_pull_position(conn); });
  if (!resumed_from) {
    sync_db_work([&] {
      db::set_setting(conn, db::setting::kSyncPullUnfinished, std::to_string(first.latest_change_id.value_or(0)));
    });
  }
  return resumed_from;
}

// The media pages of one pull: written under the shared root page by page, each record once.
class MediaPaging {
 public:
  MediaPaging(EventSink& events, const SyncClient& client, db::Connection& conn, int64_t source_id,
              const std::string& shared_root, int64_t total_media, IdMap& media)
      : events_(events), client_(client), conn_(conn), source_id_(source_id), shared_root_(shared_root),
        total_media_(total_media), media_(media), page_cap_(max_pull_pages(total_media)) {}

  // Writes the media of page 1, read already.
  void take_first(FullStateResponse& first) {
    seen_.drop_seen(first);
    pulled_ = pull_page_media(conn_, first, source_id_, shared_root_, media_);
    log::info(log::target::kSync,
              "Initial pull: page 1 done, pulled {} items (total_media={}, per_page={}, has_more={})", pulled_,
              total_media_, first.per_page, first.has_more);
    report();
  }

  // Reads and writes the pages after the first until the paging ends. `running` is read before
  // every page: cleared, the pull ends with "Sync stopped".
  void take_later(const std::atomic<bool>& running, const FullStateResponse& first) {
    int64_t page_number = 2;
    auto [more, forced] = go_on(first.has_more, false, first.media.size());
    while (more) {
      throw_if_stopped(running);
      FullStateResponse page;
      try {
        page = fetch_full_state(client_, page_number);
      } catch (const SyncError& e) {
        throw page_failed(page_number, e.what());
      }
      if (seen_.drop_seen(page)) throw page_failed(page_number, kNothingNewText);
      pulled_ += pull_page_media(conn_, page, source_id_, shared_root_, media_);
      ++pages_;
      report();
      log::info(log::target::kSync, "Initial pull: page {} done, {}/{} media, has_more={}", page_number, pulled_,
                total_media_, page.has_more);
      ++page_number;
      std::tie(more, forced) = go_on(page.has_more, forced, page.media.size());
    }
  }

  int64_t pulled() const { return pulled_; }
  int64_t pages() const { return pages_; }

 private:
  // Whether to fetch the page after one that brought `count` records and said `has_more`, and
  // whether that fetch is forced. A page that says it is the last while records are missing is
  // followed once more (forced), but a forced page that brings nothing ends the paging, and so
  // does the page cap.
  std::pair<bool, bool> go_on(bool has_more, bool forced, size_t count) const {
    if (forced && count == 0) {
      log::warn(log::target::kSync, "Initial pull: forced page brought no media, stopping at {}/{}", pulled_,
                total_media_);
      return {false, false};
    }
    if (pages_ >= page_cap_) {
      log::warn(log::target::kSync, "Initial pull: stopping after {} pages at {}/{}", pages_, pulled_, total_media_);
      return {false, false};
    }
    if (has_more) return {true, false};
    if (pulled_ < total_media_) {
      log::warn(log::target::kSync, "Initial pull: has_more=false but only pulled {}/{}, forcing pagination", pulled_,
                total_media_);
      return {true, true};
    }
    return {false, false};
  }

  static SyncError page_failed(int64_t page_number, const std::string& why) {
    log::error(log::target::kSync, "Initial pull: page {} failed: {}", page_number, why);
    return SyncError(fmt::format("Failed to pull page {}: {}", page_number, why));
  }

  void report() const {
    emit_sync_progress(events_, {"initial_pull", pulled_, total_media_,
                                 fmt::format("Downloaded {} / {} items", pulled_, total_media_)});
  }

  EventSink& events_;
  const SyncClient& client_;
  db::Connection& conn_;
  const int64_t source_id_;
  const std::string& shared_root_;
  const int64_t total_media_;
  IdMap& media_;
  const int64_t page_cap_;
  SeenMedia seen_;  // a record sent again (on a later page, or twice on one) is neither written nor counted again
  int64_t pulled_ = 0;
  int64_t pages_ = 1;
};

// A pull that gives this PC its first feed position (a forced re-pull, a new device) notes the rows
// it paired with several live server ones (identity.h: note_twins_met_by_pull).
void note_twins_met(db::Connection& conn, const PulledIds& pulled) {
  sync_db_work([&] {
    if (stored_last_change_id(conn) != 0) return;
    db::Transaction tx(conn);
    for (const auto& [kind, row] : pulled.named_rows()) note_twins_met_by_pull(conn, kind, row);
    tx.commit();
  });
}

// The end of a pull: its links, its feed position, and the marks of a finished pull.
void finish_pull(db::Connection& conn, const FullStateResponse& first, const PulledIds& ids,
                 std::optional<int64_t> resumed_from) {
  if (first.media_tags) {
    log::info(log::target::kSync, "Initial pull: creating {} media-tag relationships", first.media_tags->size());
  }
  if (first.album_media) {
    log::info(log::target::kSync, "Initial pull: creating {} album-media relationships", first.album_media->size());
  }
  if (!ids.tags_off_deleted.empty() || !ids.albums_off_deleted.empty()) {
    const WrittenKeys queued = sync_db_work([&] { return queued_change_keys(conn); });
    drop_links_of_deleted(conn, RecordKind::tag, ids.tags_off_deleted, first.media_tags,
                          [](const RemoteMediaTag& link) { return link.tag_id; }, queued);
    drop_links_of_deleted(conn, RecordKind::album, ids.albums_off_deleted, first.album_media,
                          [](const RemoteAlbumMedia& link) { return link.album_id; }, queued);
  }
  // A pull run again writes every link, as the attempt cut off paired its items without linking them.
  take_server_links(conn, first, ids, /*link_all=*/resumed_from.has_value());

  // A PC that has a feed position keeps it: the poll applies what changed after it, which this
  // pull did not apply to the items known before. One without a position takes the one the
  // library was first read at.
  const std::optional<int64_t> start_position =
      resumed_from && *resumed_from != 0 ? resumed_from : first.latest_change_id;
  if (start_position && sync_db_work([&] { return stored_last_change_id(conn); }) == 0) {
    store_last_change_id(conn, *start_position);
  }
  try {
    db::set_setting(conn, db::setting::kSyncInitialPushDone, "true");
  } catch (const db::DbError&) {
    let_go("the next sync start checks for unsynced items again");
  }
  sync_db_work([&] { db::delete_setting(conn, db::setting::kSyncPullUnfinished); });
}

}  // namespace

bool initial_pull_in_progress(const SyncState& state) { return state.pulls->load(std::memory_order_relaxed) > 0; }

bool pull_unfinished(db::Connection& conn) {
  try {
    return unfinished_pull_position(conn).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::set<std::pair<RecordKind, int64_t>> PulledIds::named_rows() const {
  std::set<std::pair<RecordKind, int64_t>> rows;
  for (const auto& [server_id, local_id] : tags) rows.emplace(RecordKind::tag, local_id);
  for (const auto& [server_id, local_id] : albums) rows.emplace(RecordKind::album, local_id);
  return rows;
}

bool SeenMedia::drop_seen(FullStateResponse& page) {
  std::erase_if(page.media, [&](const RemoteMedia& r) { return !seen_.insert(r.id).second; });
  return page.media.empty() && page.has_more;
}

int64_t max_pull_pages(int64_t total_media) { return std::clamp<int64_t>(total_media, 0, 999'999) + 1; }

db::SyncedMediaValues synced_media_values(const RemoteMedia& r) {
  db::SyncedMediaValues v;
  static_cast<db::SyncedMediaColumns&>(v) = r;
  if (r.edits_json && !r.edits_json->is_null()) v.edits_json = checked_edits_text(*r.edits_json, r.file_name);
  check_synced_dates(v);
  return v;
}

int64_t insert_pulled_media(db::Connection& conn, const std::deque<RemoteMedia>& media, int64_t source_id,
                            const std::string& shared_root, IdMap& media_map) {
  int64_t count = 0;
  std::optional<WrittenKeys> queued;  // read once, when a record meets a row catalogued here
  for (const RemoteMedia& record : media) {
    if (local_id_or_none(conn, RecordKind::media, record.id)) {
      ++count;  // known here already: the change feed brings what changed since
      continue;
    }
    auto path = join_under_shared_root(shared_root, record.relative_path);
    if (!path) {
      log::warn(log::target::kSync, "Initial pull: refusing media {} with unsafe relative path {}", record.id,
                utils::quoted_path(server_text(record.relative_path)));
      remember_refused_quietly(conn, record.id);
      continue;
    }
    if (removed_here_quietly(conn, *path)) {
      // Deleted from disk here before it was paired; the server trashes it too, and again when
      // another PC that had not seen the deletion restores it.
      try {
        trash_record_of_removed_item(conn, record.id);
      } catch (const db::DbError&) {
        let_go("the server keeps its copy; only the trash on the server is missed");
      }
      continue;
    }
    std::optional<int64_t> local;
    bool catalogued = false;
    try {
      local = db::insert_synced_media(conn, source_id, *path, synced_media_values(record));
      if (!local) catalogued = (local = db::find_media_by_path(conn, *path)).has_value();
    } catch (const db::DbError& e) {
      log::warn(log::target::kSync, "Initial pull: failed to insert media {}: {}", server_text(record.file_name), e.what());
      continue;
    }
    if (!local) {
      // Neither inserted nor catalogued under its path: a kind of item the catalogue does not keep.
      log::warn(log::target::kSync, "Initial pull: refusing media {} of type {}", record.id,
                utils::quoted_path(server_text(record.media_type)));
      remember_refused_quietly(conn, record.id);
      continue;
    }
    pair_quietly(conn, RecordKind::media, *local, record.id);
    if (catalogued) {
      // A scan found the file before this PC learnt of the record: the row takes what the other
      // PCs made of it, but for what this PC changed and has not sent yet.
      try {
        if (!queued) queued = queued_change_keys(conn);
        adopt_server_media(conn, *local, record, *queued);
      } catch (const db::DbError& e) {
        log::warn(log::target::kSync, "Initial pull: could not take the server's values of media {}: {}", record.id,
                  e.what());
      }
    }
    media_map[record.id] = *local;
    ++count;
  }
  return count;
}

void take_server_tags_and_albums(db::Connection& conn, const FullStateResponse& page, PulledIds& ids) {
  if (page.tags) {
    pull_named(
        conn, not_yet_paired(conn, *page.tags, RecordKind::tag), RecordKind::tag, ids.tags,
        [&](const RemoteTag& t) { return db::insert_tag_if_new(conn, t.name, t.color); },
        [&](const std::string& name) { return db::find_tag_by_name(conn, name); });
    drop_deleted_from_shared_rows(conn, *page.tags, RecordKind::tag, ids.tags_off_deleted);
  }
  if (page.albums) {
    pull_named(
        conn, not_yet_paired(conn, *page.albums, RecordKind::album), RecordKind::album, ids.albums,
        [&](const RemoteAlbum& a) { return db::insert_album_if_new(conn, a.name, a.description); },
        [&](const std::string& name) { return db::find_album_by_name(conn, name); });
    drop_deleted_from_shared_rows(conn, *page.albums, RecordKind::album, ids.albums_off_deleted);
  }
}

void take_server_colours_and_descriptions(db::Connection& conn, const FullStateResponse& page, const PulledIds& paired) {
  const WrittenKeys queued = queued_change_keys(conn);
  // A row shows its first server id's colour or description, or, when that has none, a later twin's
  // (a PC that held the two as one row took it from the feed): the merge of the twins sends it on to
  // the one kept. A change of it still queued here stays.
  auto keeps_own = [&](RecordKind kind, int64_t local_id, int64_t server_id, const char* field,
                       const std::optional<std::string>& extra) {
    if (queued.contains(field_key(server_ref(kind, server_id), field)) ||
        queued.contains(field_key(local_ref(kind, local_id), field))) {
      return true;
    }
    if (server_id_of(conn, kind, local_id) == server_id) return false;
    return !extra || db::named_row_extra(conn, kind, local_id);
  };
  sync_db_work([&] {
    db::Transaction tx(conn);
    for (const RemoteTag& tag : page.tags ? *page.tags : std::vector<RemoteTag>{}) {
      auto local = paired.tags.find(tag.id);
      if (local != paired.tags.end() && !keeps_own(RecordKind::tag, local->second, tag.id, "color", tag.color)) {
        db::recolor_tag(conn, local->second, tag.color);
      }
    }
    for (const RemoteAlbum& album : page.albums ? *page.albums : std::vector<RemoteAlbum>{}) {
      auto local = paired.albums.find(album.id);
      if (local != paired.albums.end() && !keeps_own(RecordKind::album, local->second, album.id, "description", album.description)) {
        db::set_album_description(conn, local->second, album.description);
      }
    }
    tx.commit();
  });
}

void take_server_links(db::Connection& conn, const FullStateResponse& page, const PulledIds& ids, bool link_all) {
  // A link between two items paired before is the change feed's to add or remove (one removed here
  // and still queued for the server must not come back). Nor does a link whose change is queued
  // here (a tag or album made here that was paired with the server's one of its name, taken off an
  // item): the queued change goes to the server.
  const WrittenKeys queued = sync_db_work([&] { return queued_change_keys(conn); });
  if (page.media_tags) {
    pull_links(conn, *page.media_tags, [&](const RemoteMediaTag& link) {
      if (!link_all && !ids.media.contains(link.media_id) && !ids.tags.contains(link.tag_id)) return;
      const auto key = link_key(server_ref(RecordKind::tag, link.tag_id), server_ref(RecordKind::media, link.media_id));
      if (queued.contains(key)) return;
      auto media_id = pulled_local_id(conn, ids.media, RecordKind::media, link.media_id);
      auto tag_id = pulled_local_id(conn, ids.tags, RecordKind::tag, link.tag_id);
      if (media_id && tag_id) db::link_media_tag(conn, *media_id, *tag_id);
    });
  }
  if (page.album_media) {
    pull_links(conn, *page.album_media, [&](const RemoteAlbumMedia& link) {
      if (!link_all && !ids.albums.contains(link.album_id) && !ids.media.contains(link.media_id)) return;
      const auto key = link_key(server_ref(RecordKind::album, link.album_id), server_ref(RecordKind::media, link.media_id));
      if (queued.contains(key)) return;
      auto album_id = pulled_local_id(conn, ids.albums, RecordKind::album, link.album_id);
      auto media_id = pulled_local_id(conn, ids.media, RecordKind::media, link.media_id);
      if (album_id && media_id) db::link_album_media(conn, *album_id, *media_id, link.sort_order);
    });
  }
}

int64_t pull_full_state(EventSink& events, const SyncClient& client, const SyncConfig& config,
                        const std::atomic<bool>& running, std::atomic<int>& pulls, const db::Database& database) {
  PullInProgress in_progress(pulls);
  const std::unique_ptr<db::Connection> owned = open_sync_connection(database);
  db::Connection& conn = *owned;
  if (!config.shared_root) throw SyncError("No shared root configured");
  const std::string& shared_root = *config.shared_root;

  const int64_t source_id = shared_root_source_id(conn, shared_root);

  emit_sync_progress(events, {"initial_pull", 0, 0, "Downloading library from cloud..."});
  FullStateResponse first = fetch_full_state(client, 1);
  const int64_t total_media = first.total_media;
  if (total_media == 0) {
    log::info(log::target::kSync, "Initial pull: WordPress has no media, nothing to pull");
    sync_db_work([&] { db::delete_setting(conn, db::setting::kSyncPullUnfinished); });  // nothing is left to link
    emit_sync_progress(events, {"initial_pull_complete", 0, 0, "No items to download from cloud"});
    return 0;
  }
  log::info(log::target::kSync, "Initial pull: {} total media to pull from WordPress", total_media);
  const std::optional<int64_t> resumed_from = mark_unfinished(conn, first);

  // Server id to local id of what this pull pairs; what was paired before is found in the id map.
  PulledIds pulled_ids;
  if (first.tags) log::info(log::target::kSync, "Initial pull: creating {} tags", first.tags->size());
  if (first.albums) log::info(log::target::kSync, "Initial pull: creating {} albums", first.albums->size());
  take_server_tags_and_albums(conn, first, pulled_ids);
  take_server_colours_and_descriptions(conn, first, pulled_ids);
  note_twins_met(conn, pulled_ids);

  MediaPaging paging(events, client, conn, source_id, shared_root, total_media, pulled_ids.media);
  paging.take_first(first);
  paging.take_later(running, first);
  const int64_t pulled = paging.pulled();
  log::info(log::target::kSync, "Initial pull: pagination complete, pulled {}/{} media items over {} pages", pulled,
            total_media, paging.pages());

  finish_pull(conn, first, pulled_ids, resumed_from);
  log::info(log::target::kSync, "Initial pull complete: {} media, {} tags, {} albums", pulled,
            pulled_ids.tags.size(), pulled_ids.albums.size());
  emit_sync_progress(events, {"initial_pull_complete", pulled, total_media, fmt::format("Downloaded {} items from cloud", pulled)});
  emit_sync_update(events, Json{{"initial_pull_complete", true}, {"items_pulled", pulled}});
  return pulled;
}

}  // namespace velvio::sync
