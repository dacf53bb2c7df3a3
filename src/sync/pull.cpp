// The initial pull; see pull.h.
#include "sync/pull.h"

#include <algorithm>
#include <optional>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"
#include "db/sources.h"
#include "sync/events.h"
#include "sync/protocol.h"
#include "sync/remote_input.h"
#include "utils/path_text.h"

namespace velvio::sync {
namespace {

std::atomic<int> g_pulls_running{0};

// Counts one running pull for as long as it lives.
class PullInProgress {
 public:
  PullInProgress() { g_pulls_running.fetch_add(1); }
  ~PullInProgress() { g_pulls_running.fetch_sub(1); }
  PullInProgress(const PullInProgress&) = delete;
  PullInProgress& operator=(const PullInProgress&) = delete;
};

// The last component of the root ("Shared" of "/home/a/Shared/"), or none.
std::optional<std::string> root_display_name(const std::string& root) {
  size_t end = root.find_last_not_of("/\\");
  if (end == std::string::npos) return std::nullopt;
  size_t start = root.find_last_of("/\\", end);
  start = start == std::string::npos ? 0 : start + 1;
  return root.substr(start, end - start + 1);
}

// The local id of a server id: this pull's map first, then the catalogue's id map; none when
// neither knows it or the lookup fails.
std::optional<int64_t> local_id_of(db::Connection& conn, const IdMap& map, const char* entity_type,
                                   int64_t server_id) {
  if (auto it = map.find(server_id); it != map.end()) return it->second;
  try {
    return db::get_local_id(conn, entity_type, server_id);
  } catch (const db::DbError&) {
    return std::nullopt;
  }
}

// Tags or albums of page 1 that are not deleted: found by name or made, and paired.
template <typename Record, typename Insert, typename Find>
void pull_named(db::Connection& conn, const std::vector<Record>& records, const char* entity_type, IdMap& map,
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
      pair_named_quietly(conn, entity_type, *local, record.id);
      db::name_after_first_server_id(conn, entity_type, *local, record.id, record.name);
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

template <typename Link, typename Write>
void pull_links(db::Connection& conn, const std::vector<Link>& links, Write write) {
  sync_db_work([&] {
    db::Transaction tx(conn);
    for (const Link& link : links) {
      try {
        write(link);
      } catch (const db::DbError&) {
        // A link whose ends are unknown or refused is left out.
      }
    }
    tx.commit();
  });
}

}  // namespace

int64_t shared_root_source_id(db::Connection& conn, const std::string& shared_root) {
  return sync_db_work([&] {
    if (auto source = db::get_source_by_path(conn, shared_root)) return source->id;
    return db::insert_source(conn, shared_root, root_display_name(shared_root));
  });
}

bool initial_pull_in_progress() { return g_pulls_running.load(std::memory_order_relaxed) > 0; }

int64_t max_pull_pages(int64_t total_media) { return std::clamp<int64_t>(total_media, 0, 999'999) + 1; }

db::SyncedMediaValues synced_media_values(const RemoteMedia& r) {
  db::SyncedMediaValues v;
  v.file_name = r.file_name;
  v.file_size = r.file_size;
  v.file_hash = r.file_hash;
  v.media_type = r.media_type;
  v.width = r.width;
  v.height = r.height;
  v.date_taken = r.date_taken;
  v.date_modified = r.date_modified;
  v.date_imported = r.date_imported;
  v.camera_make = r.camera_make;
  v.camera_model = r.camera_model;
  v.lens_model = r.lens_model;
  v.focal_length = r.focal_length;
  v.aperture = r.aperture;
  v.shutter_speed = r.shutter_speed;
  v.iso = r.iso;
  v.gps_latitude = r.gps_latitude;
  v.gps_longitude = r.gps_longitude;
  v.is_favorite = r.is_favorite;
  v.is_deleted = r.is_deleted;
  if (r.edits_json && !r.edits_json->is_null()) v.edits_json = checked_edits_text(*r.edits_json, r.file_name);
  return v;
}

int64_t insert_pulled_media(db::Connection& conn, const std::vector<RemoteMedia>& media, int64_t source_id,
                            const std::string& shared_root, IdMap& media_map) {
  int64_t count = 0;
  for (const RemoteMedia& record : media) {
    auto path = join_under_shared_root(shared_root, record.relative_path);
    if (!path) {
      log::warn(log::target::kSync, "Initial pull: refusing media {} with unsafe relative path {}", record.id,
                utils::quoted_path(record.relative_path));
      continue;
    }
    std::optional<int64_t> local;
    try {
      local = db::insert_synced_media(conn, source_id, *path, synced_media_values(record));
    } catch (const db::DbError& e) {
      log::warn(log::target::kSync, "Initial pull: failed to insert media {}: {}", record.file_name, e.what());
      continue;
    }
    if (!local) {
      try {
        local = db::find_media_by_path(conn, *path);
      } catch (const db::DbError&) {
        local.reset();
      }
    }
    if (local) {
      pair_quietly(conn, "media", *local, record.id);
      media_map[record.id] = *local;
    }
    ++count;
  }
  return count;
}

int64_t pull_full_state(EventSink& events, const SyncClient& client, const SyncConfig& config,
                        const std::atomic<bool>& running, const db::Database& database) {
  PullInProgress in_progress;
  const std::unique_ptr<db::Connection> owned = open_sync_connection(database);
  db::Connection& conn = *owned;
  if (!config.shared_root) throw SyncError("No shared root configured");
  const std::string& shared_root = *config.shared_root;

  const int64_t source_id = shared_root_source_id(conn, shared_root);

  emit_sync_progress(events, {"initial_pull", 0, 0, "Downloading library from cloud..."});
  const FullStateResponse first = fetch_full_state(client, 1);
  const int64_t total_media = first.total_media;
  if (total_media == 0) {
    log::info(log::target::kSync, "Initial pull: WordPress has no media, nothing to pull");
    emit_sync_progress(events, {"initial_pull_complete", 0, 0, "No items to download from cloud"});
    return 0;
  }
  log::info(log::target::kSync, "Initial pull: {} total media to pull from WordPress", total_media);

  IdMap tags, albums, media;
  if (first.tags) {
    log::info(log::target::kSync, "Initial pull: creating {} tags", first.tags->size());
    pull_named(
        conn, *first.tags, "tag", tags, [&](const RemoteTag& t) { return db::insert_tag_if_new(conn, t.name, t.color); },
        [&](const std::string& name) { return db::find_tag_by_name(conn, name); });
  }
  if (first.albums) {
    log::info(log::target::kSync, "Initial pull: creating {} albums", first.albums->size());
    pull_named(
        conn, *first.albums, "album", albums,
        [&](const RemoteAlbum& a) { return db::insert_album_if_new(conn, a.name, a.description); },
        [&](const std::string& name) { return db::find_album_by_name(conn, name); });
  }

  int64_t pulled = pull_page_media(conn, first, source_id, shared_root, media);
  log::info(log::target::kSync, "Initial pull: page 1 done, pulled {} items (total_media={}, per_page={}, has_more={})",
            pulled, total_media, first.per_page, first.has_more);
  emit_sync_progress(events, {"initial_pull", pulled, total_media, fmt::format("Downloaded {} / {} items", pulled, total_media)});

  // Whether to fetch the page after one that brought `count` records and said `has_more`. A page
  // that says it is the last while records are missing is followed once more (forced), but a
  // forced page that brings nothing ends the paging, and so does the page cap.
  const int64_t page_cap = max_pull_pages(total_media);
  int64_t pages = 1;
  auto go_on = [&](bool has_more, bool forced, size_t count) {
    if (forced && count == 0) {
      log::warn(log::target::kSync, "Initial pull: forced page brought no media, stopping at {}/{}", pulled,
                total_media);
      return std::pair{false, false};
    }
    if (pages >= page_cap) {
      log::warn(log::target::kSync, "Initial pull: stopping after {} pages at {}/{}", pages, pulled, total_media);
      return std::pair{false, false};
    }
    if (has_more) return std::pair{true, false};
    if (pulled < total_media) {
      log::warn(log::target::kSync, "Initial pull: has_more=false but only pulled {}/{}, forcing pagination", pulled,
                total_media);
      return std::pair{true, true};
    }
    return std::pair{false, false};
  };

  int64_t page_number = 2;
  auto [more, forced] = go_on(first.has_more, false, first.media.size());
  while (more) {
    throw_if_stopped(running);
    FullStateResponse page;
    try {
      page = fetch_full_state(client, page_number);
    } catch (const SyncError& e) {
      log::error(log::target::kSync, "Initial pull: page {} failed: {}", page_number, e.what());
      throw SyncError(fmt::format("Failed to pull page {}: {}", page_number, e.what()));
    }
    pulled += pull_page_media(conn, page, source_id, shared_root, media);
    ++pages;
    emit_sync_progress(events, {"initial_pull", pulled, total_media, fmt::format("Downloaded {} / {} items", pulled, total_media)});
    log::info(log::target::kSync, "Initial pull: page {} done, {}/{} media, has_more={}", page_number, pulled,
              total_media, page.has_more);
    ++page_number;
    std::tie(more, forced) = go_on(page.has_more, forced, page.media.size());
  }
  log::info(log::target::kSync, "Initial pull: pagination complete, pulled {}/{} media items over {} pages", pulled,
            total_media, pages);

  if (first.media_tags) {
    log::info(log::target::kSync, "Initial pull: creating {} media-tag relationships", first.media_tags->size());
    pull_links(conn, *first.media_tags, [&](const RemoteMediaTag& link) {
      auto media_id = local_id_of(conn, media, "media", link.media_id);
      auto tag_id = local_id_of(conn, tags, "tag", link.tag_id);
      if (media_id && tag_id) db::link_media_tag(conn, *media_id, *tag_id);
    });
  }
  if (first.album_media) {
    log::info(log::target::kSync, "Initial pull: creating {} album-media relationships", first.album_media->size());
    pull_links(conn, *first.album_media, [&](const RemoteAlbumMedia& link) {
      auto album_id = local_id_of(conn, albums, "album", link.album_id);
      auto media_id = local_id_of(conn, media, "media", link.media_id);
      if (album_id && media_id) db::link_album_media(conn, *album_id, *media_id, link.sort_order);
    });
  }

  if (first.latest_change_id) {
    try {
      store_last_change_id(conn, *first.latest_change_id);
    } catch (const SyncError&) {
    }
  }
  try {
    db::set_setting(conn, "sync_initial_push_done", "true");
  } catch (const db::DbError&) {
  }
  log::info(log::target::kSync, "Initial pull complete: {} media, {} tags, {} albums", pulled, tags.size(),
            albums.size());
  emit_sync_progress(events, {"initial_pull_complete", pulled, total_media, fmt::format("Downloaded {} items from cloud", pulled)});
  emit_sync_update(events, Json{{"initial_pull_complete", true}, {"items_pulled", pulled}});
  return pulled;
}

}  // namespace velvio::sync
