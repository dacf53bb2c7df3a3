#pragma once
// The files a folder slideshow plays: a walk of folders on disk, independent of the catalogue,
// that follows symbolic links (each real folder walked once per folder given, however many links
// lead into it, so every file is listed once per folder given) and keeps the pictures and videos a
// slideshow shows. Folders of the system's file systems (/proc, /sys, /dev...) are passed over.
// The slideshow's extension lists are its own: camera raw is never played, m4v is.
//
// No lock is needed and none is taken; may be called from any thread.
#include <string>
#include <unordered_set>
#include <vector>

#include "db/records.h"

namespace velvio::services {

// Pictures: the formats is_supported_image accepts. Videos: mp4 mov avi mkv wmv webm m4v.
bool is_slideshow_video_extension(std::string_view lower_extension);

// Every playable file under the folders, in the order given (a folder that is missing or no
// directory is skipped with a warning), sorted by lower-cased name (full Unicode lower-casing,
// byte order, stable). With `include_videos` false only pictures. Throws Error when a walk cannot
// start at all, for a folder given on a system file system, and past a cap.
// Caps of the walk under one folder given: past them the scan fails ("Stopped walking \"{folder}\":
// folders nest deeper than 64 levels", "... more than 1000000 entries").
struct SlideshowWalkLimits {
  size_t max_depth = 64;       // levels of folders below the folder given
  size_t max_entries = 1'000'000;  // entries of every kind below it, each way in counted
};
std::vector<db::SlideshowFile> scan_slideshow_folders(const std::vector<std::string>& folders, bool include_videos,
                                                      const SlideshowWalkLimits& limits = {});

// Removes the files whose path equals one of `trashed` exactly; returns how many went.
size_t remove_trashed_files(std::vector<db::SlideshowFile>& files, const std::unordered_set<std::string>& trashed);

}  // namespace velvio::services
