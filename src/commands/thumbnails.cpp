// Thumbnail and preview commands: the batch job's start, locating one item's thumbnail or preview,
// a thumbnail as inline data, a preview made on demand, the pending counts, marking items whose
// thumbnail is already on disk (in the background), and resetting thumbnail state.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/database.h"
#include "db/queries.h"
#include "db/settings.h"
#include "db/thumbnail_state.h"
#include "services/thumbnails/cache_paths.h"
#include "services/thumbnails/thumbnail.h"
#include "services/thumbnails/thumbnail_job.h"
#include "services/thumbnails/thumbnail_reconcile.h"
#include "platform/file_io.h"
#include "utils/shared_root.h"
#include "platform/system.h"

namespace velvio::commands {

namespace fs = std::filesystem;

namespace {

enum class CacheKind { Thumbnail, Preview };

// An item's thumbnail or preview file (files outside the shared root use the local cache).
fs::path cache_file(CacheKind kind, const std::string& file_path, const std::optional<std::string>& root,
                    int64_t id) {
  auto location = services::cache_location(file_path, root);
  return kind == CacheKind::Thumbnail ? services::thumbnail_path(location, id) : services::preview_path(location, id);
}

// A path as text, with bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path) {
  std::string out;
  icu::UnicodeString::fromUTF8(path.native()).toUTF8String(out);
  return out;
}

bool file_exists(const fs::path& path) {
  struct stat st;
  return platform::os().stat(path.c_str(), &st) == 0;
}

struct Located {
  std::string file_path;              // the media file
  std::optional<std::string> root;    // the shared root
  fs::path cache_path;                // its thumbnail or preview
};

// Steps shared by the locating commands, on the read connection the caller holds: the row, the
// root and the location. `missing_row` is the text for an unknown id.
Located locate(db::Connection& conn, CacheKind kind, int64_t media_id, const std::string& missing_row) {
  std::optional<db::MediaFile> media = database_work([&] { return db::get_media_file(conn, media_id); });
  if (!media) throw CommandError(missing_row);
  try {
    std::optional<std::string> root = db::read_shared_root(conn);
    return {media->file_path, root, cache_file(kind, media->file_path, root, media_id)};
  } catch (const std::exception& e) {
    throw CommandError(fmt::format(
        "Failed to compute {} path: {}", kind == CacheKind::Thumbnail ? "thumbnail" : "preview", e.what()));
  }
}

Located existing_file(Invocation& inv, CacheKind kind) {
  auto media_id = inv.arg<int64_t>("mediaId");
  Located located = locate(*inv.db().lock_read(), kind, media_id, "Media not found");
  if (!file_exists(located.cache_path)) throw CommandError(kind == CacheKind::Thumbnail ? "Thumbnail not found" : "Preview not found");
  return located;
}

Json generate_thumbnails(Invocation& inv) {
  auto batch_size = inv.arg<std::optional<int64_t>>("batchSize");
  try {
    if (!services::start_media_processing(batch_size.value_or(500), inv.state())) {
      throw CommandError("Media processing already in progress");
    }
  } catch (const std::system_error& e) {
    throw CommandError(fmt::format("Failed to start media processing: {}", e.what()));
  }
  return nullptr;
}

Json get_thumbnail_path(Invocation& inv) { return path_text(existing_file(inv, CacheKind::Thumbnail).cache_path); }

Json get_preview_path_cmd(Invocation& inv) { return path_text(existing_file(inv, CacheKind::Preview).cache_path); }

// The cache folders may be written by other people (the shared root's): the file is read from its
// held cache folder without following a link, only when it is no larger than any cache file the
// program makes, and off the command loop (the shared root may lie on a slow disk).
Json get_thumbnail_data(Invocation& inv) {
  const Located located = existing_file(inv, CacheKind::Thumbnail);
  std::vector<uint8_t> bytes;
  try {
    services::CacheFolders folders(located.root, false);
    bytes = services::read_cache_file(folders.file(
        services::CacheKind::Thumbnail, services::cache_location(located.file_path, located.root), inv.arg<int64_t>("mediaId")));
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Failed to read thumbnail: {}", message_with_reason(e)));
  }
  return services::jpeg_data_url(bytes);
}

Json get_thumbnail_pending_count(Invocation& inv) {
  {
    auto conn = inv.db().lock_write();
    std::optional<std::string> marker;
    try {
      marker = db::get_setting(*conn, db::setting::kResetFailedForPlaceholder);
    } catch (const std::exception&) {
      let_go("an unreadable marker counts as none: the one-time reset runs");
    }
    if (!marker) {
      // Once per catalogue: failures from before the placeholder existed get another chance.
      try {
        int64_t cleared = db::clear_thumbnail_failures(*conn);
        if (cleared > 0) {
          log::info(log::target::kCommands, "One-time reset: {} thumbnail failures cleared for retry with placeholder support", cleared);
        }
      } catch (const std::exception& e) {
        log::warn(log::target::kCommands, "Failed to reset thumbnail failures: {}", e.what());
      }
      try {
        db::set_setting(*conn, db::setting::kResetFailedForPlaceholder, "done");
      } catch (const std::exception&) {
        let_go("the marker stays unwritten: the one-time reset runs again at the next count");
      }
    }
  }
  return database_work([&] { return db::count_thumbnail_pending(*inv.db().lock_read()); });
}

Json reconcile_thumbnails(Invocation& inv) {
  auto candidates = database_work([&] { return services::find_reconcile_candidates(*inv.db().lock_read()); });
  services::start_thumbnail_reconcile(std::move(candidates), inv.state());
  return nullptr;
}

Json reset_thumbnails(Invocation& inv) {
  fs::path cache_dir;
  try {
    cache_dir = services::thumbnail_cache_dir();
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Failed to get thumbnail cache path: {}", e.what()));
  }
  // The local files first, without any catalogue lock.
  int64_t deleted = 0, failed = 0;
  for (const auto& name : platform::names_in_folder(cache_dir)) {
    const fs::path file = cache_dir / name;
    if (file.extension() != ".jpg") continue;
    if (platform::os().unlink(file.c_str()) == 0) {
      ++deleted;
    } else {
      log::warn(log::target::kCommands, "Failed to delete thumbnail {}: {}", file.string(), std::strerror(errno));
      ++failed;
    }
  }

  auto conn = inv.db().lock_write();
  if (auto root = db::read_shared_root(*conn)) {
    struct Folder {
      const char* name;
      const char* failed_text;
      const char* deleted_text;
    };
    for (const Folder& f : {Folder{"thumbnails", "Failed to delete shared thumbnail directory: {}",
                                   "Deleted shared thumbnail directory: {}"},
                            Folder{"previews", "Failed to delete shared preview directory: {}",
                                   "Deleted shared preview directory: {}"}}) {
      const fs::path folder = services::shared_cache_dir(*root) / f.name;
      if (!file_exists(folder)) continue;
      std::error_code remove_error;
      platform::os().remove_all(folder, remove_error);
      if (remove_error) log::warn(log::target::kCommands, fmt::runtime(f.failed_text), remove_error.message());
      else log::info(log::target::kCommands, fmt::runtime(f.deleted_text), folder.string());
    }
  }
  log::info(log::target::kCommands, "Deleted {} local thumbnail files ({} failed to delete)", deleted, failed);
  return database_work([&] {
    int64_t reset = db::reset_thumbnail_state(*conn);
    log::info(log::target::kCommands, "Reset {} media items for thumbnail regeneration", reset);
    return reset;
  });
}

Json reset_video_thumbnail_failures(Invocation& inv) {
  auto conn = inv.db().lock_write();
  return database_work([&] {
    int64_t reset = db::reset_video_thumbnail_failures(*conn);
    log::info(log::target::kCommands, "Reset {} video thumbnail failures for retry", reset);
    return reset;
  });
}

// Makes one item's preview when it is missing. It runs off the command loop (a picture that only
// ffmpeg reads can take it seconds) and holds the read connection only to find the item.
Json ensure_preview(Invocation& inv) {
  auto media_id = inv.arg<int64_t>("mediaId");
  const Located located =
      locate(*inv.db().lock_read(), CacheKind::Preview, media_id, fmt::format("Media not found: {}", media_id));
  const std::optional<std::string>& root = located.root;
  const std::string& source = located.file_path;
  const fs::path& path = located.cache_path;
  if (file_exists(path)) return path_text(path);
  try {
    services::CacheFolders folders(root, true);
    const platform::FileBelow target =
        folders.file(services::CacheKind::Preview, services::cache_location(source, root), media_id);
    folders.store(target, [&](const fs::path& fresh) { services::generate_preview(source, fresh, inv.state().ffmpeg_bin_dir); });
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Preview generation failed: {}", e.what()));
  }
  return path_text(path);
}

Json get_preview_pending_count(Invocation& inv) {
  try {
    return db::count_preview_pending(*inv.db().lock_read());
  } catch (const db::DbError& e) {
    throw CommandError(fmt::format("DB error: {}", e.what()));
  }
}

}  // namespace

void register_thumbnail_commands(CommandRegistry& registry) {
  registry.add("generate_thumbnails", generate_thumbnails).args({"batchSize"});
  registry.add("get_thumbnail_path", get_thumbnail_path).args({"mediaId"});
  registry.add_long("get_thumbnail_data", get_thumbnail_data, nullptr).args({"mediaId"});
  registry.add("get_thumbnail_pending_count", get_thumbnail_pending_count).args({});
  registry.add("reconcile_thumbnails", reconcile_thumbnails).args({});
  registry.add("reset_thumbnails", reset_thumbnails).args({});
  registry.add("reset_video_thumbnail_failures", reset_video_thumbnail_failures).args({});
  registry.add_long("ensure_preview", ensure_preview, media_resource("mediaId")).args({"mediaId"});
  registry.add("get_preview_path_cmd", get_preview_path_cmd).args({"mediaId"});
  registry.add("get_preview_pending_count", get_preview_pending_count).args({});
}

}  // namespace velvio::commands
