// Slideshows: saved profiles (create, fetch, list, change, delete), the playable files of folders
// and of an album, and the folder picker that chooses a slideshow's folders.
#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/database_error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/slideshows.h"
#include "services/slideshow.h"
#include "utils/path_text.h"

namespace velvio::commands {
namespace {

// Catalogue work on a profile: a database failure, or the folder list that cannot be written as
// JSON, becomes the command's text with its cause.
template <typename F>
auto profile_work(std::string_view context, F&& work) -> decltype(work()) {
  try {
    return database_work(context, std::forward<F>(work));
  } catch (const Error& e) {
    throw CommandError(fmt::format("{}: {}", context, e.chain()));
  }
}

Json create_slideshow(Invocation& inv) {
  const auto profile = inv.arg<db::NewSlideshowProfile>("profile");
  auto conn = inv.db().lock_write();
  return profile_work("Failed to create slideshow", [&] { return db::insert_slideshow(*conn, profile); });
}

Json get_slideshow(Invocation& inv) {
  const auto id = inv.arg<int64_t>("id");
  auto conn = inv.db().lock_read();
  auto profile = profile_work("Failed to get slideshow", [&] { return db::get_slideshow(*conn, id); });
  return profile ? Json(*profile) : Json(nullptr);
}

Json get_slideshows(Invocation& inv) {
  auto conn = inv.db().lock_read();
  return profile_work("Failed to get slideshows", [&] { return Json(db::get_slideshows(*conn)); });
}

Json update_slideshow(Invocation& inv) {
  const auto id = inv.arg<int64_t>("id");
  const auto updates = inv.arg<db::UpdateSlideshowProfile>("updates");
  auto conn = inv.db().lock_write();
  profile_work("Failed to update slideshow", [&] { db::update_slideshow(*conn, id, updates); });
  return nullptr;
}

Json delete_slideshow(Invocation& inv) {
  const auto id = inv.arg<int64_t>("id");
  auto conn = inv.db().lock_write();
  profile_work("Failed to delete slideshow", [&] { db::delete_slideshow(*conn, id); });
  return nullptr;
}

// The walk holds no lock; only the trash query takes the read connection, after it. A trash query
// that fails leaves the list unfiltered.
Json scan_slideshow_folders(Invocation& inv) {
  const auto folders = inv.arg<std::vector<std::string>>("folders");
  const auto include_videos = inv.arg<bool>("includeVideos");
  std::vector<db::SlideshowFile> files;
  try {
    files = services::scan_slideshow_folders(folders, include_videos);
  } catch (const Error& e) {
    throw CommandError(fmt::format("Failed to scan folders: {}", e.chain()));
  }
  std::unordered_set<std::string> trashed;
  try {
    trashed = db::trashed_file_paths(*inv.db().lock_read());
  } catch (const db::DbError& e) {
    log::warn(log::target::kCommands, "Slideshow trash filter skipped: {}", e.chain());
  }
  if (const size_t removed = services::remove_trashed_files(files, trashed)) {
    log::info(log::target::kCommands, "Filtered {} trashed items from slideshow", removed);
  }
  return Json(files);
}

Json get_album_slideshow_media(Invocation& inv) {
  const auto album_id = inv.arg<int64_t>("albumId");
  const auto include_videos = inv.arg<bool>("includeVideos");
  auto conn = inv.db().lock_read();
  return database_work("Failed to get album media",
                       [&] { return Json(db::get_album_slideshow_media(*conn, album_id, include_videos)); });
}

// Several folders, no start folder. A closed picker chooses nothing: an empty list, no error. Only
// a picker that never answered (its request dropped before it was shown) fails.
Json pick_slideshow_folders(Invocation& inv) {
  platform::DialogOptions options;
  options.directory = true;
  options.multiple = true;
  options.title = "Select folders for slideshow";
  Json answer;
  try {
    answer = inv.state().dialogs->open(options);
  } catch (const std::exception&) {
    throw CommandError("Dialog cancelled");
  }
  Json chosen = Json::array();
  auto take = [&](const Json& entry) {
    if (!entry.is_string()) return;
    const std::string path = utils::path_to_text(entry.get<std::string>());
    if (!path.starts_with('/') && path.find("://") != std::string::npos) return;  // a URL, not a folder here
    chosen.push_back(path);
  };
  if (answer.is_array()) {
    for (const auto& entry : answer) take(entry);
  } else {
    take(answer);
  }
  return chosen;
}

}  // namespace

void register_slideshow_commands(CommandRegistry& registry) {
  registry.add("create_slideshow", create_slideshow).args({"profile"});
  registry.add("get_slideshow", get_slideshow).args({"id"});
  registry.add("get_slideshows", get_slideshows).args({});
  registry.add("update_slideshow", update_slideshow).args({"id", "updates"});
  registry.add("delete_slideshow", delete_slideshow).args({"id"});
  registry.add("scan_slideshow_folders", scan_slideshow_folders).args({"folders", "includeVideos"});
  registry.add("get_album_slideshow_media", get_album_slideshow_media).args({"albumId", "includeVideos"});
  registry.add("pick_slideshow_folders", pick_slideshow_folders, /*async=*/true).args({});
}

}  // namespace velvio::commands
