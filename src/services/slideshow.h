#pragma once
// The files a folder slideshow plays: a walk of folders on disk, independent of the catalogue,
// that follows symbolic links (each link cycle reported by the walker and passed over, so every
// file is listed once per folder given) and keeps the pictures and videos a slideshow shows.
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
// byte order, stable). With `include_videos` false only pictures. Throws Error only when a walk
// cannot start at all.
std::vector<db::SlideshowFile> scan_slideshow_folders(const std::vector<std::string>& folders, bool include_videos);

// Removes the files whose path equals one of `trashed` exactly; returns how many went.
size_t remove_trashed_files(std::vector<db::SlideshowFile>& files, const std::unordered_set<std::string>& trashed);

}  // namespace velvio::services
