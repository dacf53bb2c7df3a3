// The folder walk of a slideshow; see slideshow.h.
//
// glibc's fts walks with FTS_LOGICAL: links are followed into their targets, each entry carries
// the attributes of its target, and a directory that leads back into one of its own ancestors
// comes as FTS_DC instead of being walked again (std::filesystem's recursive iterator would loop
// until the path grows too long). FTS_NOCHDIR keeps the process's working folder alone, which
// other threads rely on.
#include "services/slideshow.h"

#include <fts.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <numeric>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "utils/time_text.h"
#include "core/log_targets.h"
#include "image/formats.h"
#include "services/scanner.h"
#include "services/thumbnail.h"
#include "utils/path_text.h"
#include "utils/utf8.h"

namespace velvio::services {
namespace {

// Folders of cloud clients' temporary copies; nothing under them plays.
bool is_temporary_copy(std::string_view path) {
  return path.find("TempParent") != std::string_view::npos || path.find("Temporary Folder") != std::string_view::npos;
}

bool is_directory(const std::string& path, bool& readable) {
  struct stat st {};
  readable = ::stat(path.c_str(), &st) == 0;
  return readable && S_ISDIR(st.st_mode);
}

// The file of one walked entry, or nothing when it does not play.
std::optional<db::SlideshowFile> slideshow_file(const FTSENT& entry, bool include_videos) {
  // The name first: most files that do not play are known by it without the path's text.
  const std::string_view raw_name(entry.fts_name, entry.fts_namelen);
  const auto extension = image::extension_of(raw_name);
  if (!extension) return std::nullopt;
  const bool picture = is_supported_image(std::string(raw_name));
  if (!picture && !(include_videos && is_slideshow_video_extension(*extension))) return std::nullopt;
  const std::string_view raw_path(entry.fts_path, entry.fts_pathlen);
  std::string path = utils::path_to_text(raw_path);
  if (is_temporary_copy(path)) return std::nullopt;

  db::SlideshowFile file;
  if (entry.fts_info != FTS_NS) {
    const struct stat& st = *entry.fts_statp;
    file.file_size = static_cast<uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) file.modified_at = utils::format_utc(st.st_mtim.tv_sec);
  }
  file.media_type = picture ? "photo" : "video";
  const bool name_is_text = path.size() == raw_path.size() || utils::path_to_text(raw_name) == raw_name;
  file.file_name = name_is_text ? std::string(raw_name) : "unknown";
  file.path = utils::without_long_path_prefix(std::move(path));
  return file;
}

void walk_folder(const std::string& folder, bool include_videos, std::vector<db::SlideshowFile>& out) {
  std::array<char*, 2> roots{const_cast<char*>(folder.c_str()), nullptr};
  FTS* fts = ::fts_open(roots.data(), FTS_LOGICAL | FTS_NOCHDIR, nullptr);
  if (!fts) {
    throw Error("Failed to walk " + utils::quoted_path(folder), {std::error_code(errno, std::generic_category()).message()});
  }
  while (const FTSENT* entry = ::fts_read(fts)) {
    switch (entry->fts_info) {
      case FTS_F:
      case FTS_DEFAULT:
      case FTS_NS:  // taken without its size and time
        if (auto file = slideshow_file(*entry, include_videos)) out.push_back(std::move(*file));
        break;
      default:  // directories, cycles, broken links and entries that could not be read
        break;
    }
  }
  ::fts_close(fts);
}

}  // namespace

bool is_slideshow_video_extension(std::string_view lower_extension) {
  static constexpr std::array<std::string_view, 7> kVideos{"mp4", "mov", "avi", "mkv", "wmv", "webm", "m4v"};
  return std::find(kVideos.begin(), kVideos.end(), lower_extension) != kVideos.end();
}

std::vector<db::SlideshowFile> scan_slideshow_folders(const std::vector<std::string>& folders, bool include_videos) {
  std::vector<db::SlideshowFile> found;
  for (const std::string& folder : folders) {
    bool readable = false;
    if (!is_directory(folder, readable)) {
      if (!readable) {
        log::warn(log::target::kSlideshow, "Slideshow folder does not exist: {}", utils::quoted_path(folder));
      } else {
        log::warn(log::target::kSlideshow, "Slideshow path is not a directory: {}", utils::quoted_path(folder));
      }
      continue;
    }
    walk_folder(folder, include_videos, found);
  }

  // One lower-cased key per file, then a stable sort of the positions by key.
  std::vector<std::string> keys;
  keys.reserve(found.size());
  for (const auto& file : found) keys.push_back(utils::lower_utf8(file.file_name));
  std::vector<size_t> order(found.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<db::SlideshowFile> sorted;
  sorted.reserve(found.size());
  for (size_t i : order) sorted.push_back(std::move(found[i]));

  log::info(log::target::kSlideshow, "Scanned {} folders, found {} media files", folders.size(), sorted.size());
  return sorted;
}

size_t remove_trashed_files(std::vector<db::SlideshowFile>& files, const std::unordered_set<std::string>& trashed) {
  if (trashed.empty()) return 0;
  const size_t before = files.size();
  std::erase_if(files, [&](const db::SlideshowFile& f) { return trashed.contains(f.path); });
  return before - files.size();
}

}  // namespace velvio::services
