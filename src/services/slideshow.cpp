// The folder walk of a slideshow; see slideshow.h.
//
// glibc's fts walks with FTS_LOGICAL: links are followed into their targets, each entry carries
// the attributes of its target, and a directory that leads back into one of its own ancestors
// comes as FTS_DC instead of being walked again (std::filesystem's recursive iterator would loop
// until the path grows too long). FTS_NOCHDIR keeps the process's working folder alone, which
// other threads rely on.
//
// Links may also lead into one folder by many ways (each of 20 folders linking twice into the next
// makes a million), into the kernel's tables (/proc, /sys, /dev, where /proc/self/root leads back
// to everything) or very deep: each real folder (device and inode) is walked once per folder
// given, folders on the system's file systems are passed over, and the depth and the number of
// entries have caps past which the scan fails with a message.
#include "services/slideshow.h"

#include <fts.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <numeric>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "utils/time_text.h"
#include "core/log_targets.h"
#include "image/formats.h"
#include "services/scanner.h"
#include "services/thumbnails/thumbnail.h"
#include "utils/path_text.h"
#include "utils/utf8.h"
#include "platform/system.h"

namespace velvio::services {
namespace {

// Folders of cloud clients' temporary copies; nothing under them plays.
bool is_temporary_copy(std::string_view path) {
  return path.find("TempParent") != std::string_view::npos || path.find("Temporary Folder") != std::string_view::npos;
}

bool is_directory(const std::string& path, bool& readable) {
  struct stat st {};
  readable = platform::os().stat(path.c_str(), &st) == 0;
  return readable && S_ISDIR(st.st_mode);
}

// The file systems of the kernel's own tables (processes, devices, kernel settings): no pictures,
// and some of their entries lead back to the whole tree or never end.
bool is_kernel_file_system(decltype(statfs::f_type) type) {
  switch (type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether a walked folder lies on a system file system: one of the kernel's, or the one mounted
// at /dev (a plain tmpfs by its type). Asked once per device.
class SystemFolders {
 public:
  SystemFolders() {
    struct stat root {}, dev {};
    if (platform::os().stat("/", &root) == 0 && platform::os().stat("/dev", &dev) == 0 && dev.st_dev != root.st_dev) known_[dev.st_dev] = true;
  }
  bool contains(const FTSENT& folder) {
    auto [at, fresh] = known_.try_emplace(folder.fts_statp->st_dev, false);
    if (fresh) {
      struct statfs fs {};
      at->second = platform::os().statfs(folder.fts_accpath, &fs) == 0 && is_kernel_file_system(fs.f_type);
    }
    return at->second;
  }

 private:
  std::unordered_map<dev_t, bool> known_;
};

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

void walk_folder(const std::string& folder, bool include_videos, const SlideshowWalkLimits& limits,
                 SystemFolders& system, std::vector<db::SlideshowFile>& out) {
  std::array<char*, 2> roots{const_cast<char*>(folder.c_str()), nullptr};
  std::unique_ptr<FTS, decltype(&::fts_close)> fts(::fts_open(roots.data(), FTS_LOGICAL | FTS_NOCHDIR, nullptr),
                                                   &::fts_close);
  if (!fts) {
    throw Error("Failed to walk " + utils::quoted_path(folder), {std::error_code(errno, std::generic_category()).message()});
  }
  auto stop = [&](const std::string& why) {
    throw Error(fmt::format("Stopped walking {}: {}", utils::quoted_path(folder), why));
  };
  std::set<std::pair<dev_t, ino_t>> walked;  // the real folders entered
  size_t entries = 0;
  while (FTSENT* entry = ::fts_read(fts.get())) {
    if (entry->fts_info == FTS_DP) continue;  // a folder left
    if (entry->fts_level > 0 && ++entries > limits.max_entries) {
      stop(fmt::format("more than {} entries", limits.max_entries));
    }
    switch (entry->fts_info) {
      case FTS_F:
      case FTS_DEFAULT:
      case FTS_NS:  // taken without its size and time
        if (auto file = slideshow_file(*entry, include_videos)) out.push_back(std::move(*file));
        break;
      case FTS_D:
        if (system.contains(*entry)) {
          if (entry->fts_level == 0) {
            throw Error(fmt::format("{} is a system folder, not a folder of pictures", utils::quoted_path(folder)));
          }
          log::warn(log::target::kSlideshow, "Slideshow walk passes over the system folder {}",
                    utils::quoted_path(entry->fts_path));
          ::fts_set(fts.get(), entry, FTS_SKIP);
        } else if (!walked.emplace(entry->fts_statp->st_dev, entry->fts_statp->st_ino).second) {
          ::fts_set(fts.get(), entry, FTS_SKIP);  // met before by another way
        } else if (static_cast<size_t>(entry->fts_level) > limits.max_depth) {
          stop(fmt::format("folders nest deeper than {} levels", limits.max_depth));
        }
        break;
      default:  // cycles, broken links and entries that could not be read
        break;
    }
  }
}

}  // namespace

bool is_slideshow_video_extension(std::string_view lower_extension) {
  static constexpr std::array<std::string_view, 7> kVideos{"mp4", "mov", "avi", "mkv", "wmv", "webm", "m4v"};
  return std::find(kVideos.begin(), kVideos.end(), lower_extension) != kVideos.end();
}

std::vector<db::SlideshowFile> scan_slideshow_folders(const std::vector<std::string>& folders, bool include_videos,
                                                      const SlideshowWalkLimits& limits) {
  std::vector<db::SlideshowFile> found;
  SystemFolders system;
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
    walk_folder(folder, include_videos, limits, system, found);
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
