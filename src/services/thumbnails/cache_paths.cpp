#include "services/thumbnails/cache_paths.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "platform/known_folders.h"
#include "platform/temp_folder.h"
#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "utils/path_text.h"
#include "utils/shared_root.h"
#include "services/shared_folder.h"
#include "utils/utf8.h"
#include "platform/system.h"
#include "platform/file_io.h"

namespace velvio::services {
namespace fs = std::filesystem;
namespace {

fs::path velvio_data_dir() {
  auto dir = platform::velvio_data_dir();
  if (!dir) throw Error("Could not find local app data directory");
  return *dir;
}

// A relative path from the catalogue or another PC, as a local path below the cache folder;
// refused when it is absolute or climbs out with "..".
fs::path checked_relative(std::string_view relative_path) {
  std::string local(relative_path);
  std::replace(local.begin(), local.end(), '\\', '/');
  const bool drive = local.size() >= 2 && local[1] == ':';
  bool climbs = false;
  for (const auto& part : fs::path(local)) climbs = climbs || part == "..";
  if (local.starts_with('/') || drive || climbs || local.find('\0') != std::string::npos)
    throw Error(fmt::format("Invalid relative path: {}", relative_path));
  return fs::path(local);
}

// An item's file name below its cache folder: the relative path with a root, the id without.
fs::path file_name_below(std::string_view relative_path, const std::optional<std::string>& shared_root,
                         int64_t media_id) {
  if (!shared_root) return fmt::format("{}.jpg", media_id);
  fs::path file = checked_relative(relative_path);
  file += ".jpg";
  return file;
}

fs::path cache_file(const fs::path& folder, std::string_view relative_path, const std::optional<std::string>& shared_root,
                    int64_t media_id) {
  return folder / file_name_below(relative_path, shared_root, media_id);
}

}  // namespace

std::optional<std::string> path_under_root(std::string_view file_path, const std::string& root) {
  std::string root_prefix = utils::without_long_path_prefix(to_backslashes(root));
  if (root_prefix.empty() || root_prefix.back() != '\\') root_prefix += '\\';
  return relative_path_under_root(utils::without_long_path_prefix(to_backslashes(file_path)), root_prefix);
}

fs::path shared_cache_dir(std::string_view shared_root) {
  std::string local_root(shared_root);
  std::replace(local_root.begin(), local_root.end(), '\\', '/');
  return fs::path(local_root) / ".velvio";
}

fs::path thumbnail_cache_dir() {
  const fs::path dir = velvio_data_dir() / "thumbnails";
  if (platform::file_metadata(dir.native())) return dir;
  std::error_code ec;
  platform::os().create_directories(dir, ec);
  if (ec) throw Error("Failed to create thumbnail cache directory", {ec.message()});
  return dir;
}

fs::path thumbnail_folder(const std::optional<std::string>& shared_root) {
  return shared_root ? shared_cache_dir(*shared_root) / "thumbnails" : thumbnail_cache_dir();
}

fs::path preview_folder(const std::optional<std::string>& shared_root) {
  return shared_root ? shared_cache_dir(*shared_root) / "previews" : velvio_data_dir() / "previews";
}

fs::path thumbnail_path(std::string_view relative_path, const std::optional<std::string>& shared_root,
                        int64_t media_id) {
  return cache_file(thumbnail_folder(shared_root), relative_path, shared_root, media_id);
}

fs::path preview_path(std::string_view relative_path, const std::optional<std::string>& shared_root,
                      int64_t media_id) {
  return cache_file(preview_folder(shared_root), relative_path, shared_root, media_id);
}

platform::RealFolder open_cache_folder(CacheKind kind, const std::optional<std::string>& shared_root, bool create) {
  const char* name = kind == CacheKind::Thumbnail ? "thumbnails" : "previews";
  if (shared_root) return platform::RealFolder::open(shared_cache_dir(*shared_root).parent_path(), fs::path(".velvio") / name, create);
  const fs::path data = velvio_data_dir();
  std::error_code ec;
  if (create) platform::os().create_directories(data, ec);  // the application's own folder, where the user keeps it
  return platform::RealFolder::open(data, name, create);
}

fs::path cache_file_name(const CacheLocation& location, int64_t media_id) {
  return file_name_below(location.relative_path, location.shared_root, media_id);
}

std::vector<uint8_t> read_cache_file(const platform::FileBelow& file) {
  const platform::MediaFile opened = file.folder.open_file(file.relative);
  if (opened.size() > kMaxCacheFileBytes) {
    throw Error(fmt::format("{} is larger than any cache file ({} bytes)", utils::quoted_path(file.path().string()),
                            opened.size()));
  }
  return opened.read_head(kMaxCacheFileBytes);
}

namespace {

// A job makes its files in a scratch folder of this prefix inside the cache folder.
constexpr std::string_view kScratchPrefix = ".velvio-making";
// A scratch folder in the shared root untouched for this long belongs to no running job.
constexpr std::chrono::hours kAbandonedAfter{1};

// The scratch folders that jobs of this program hold now: the clean-up leaves them alone. A folder
// is made and noted, and a folder is checked and removed, under one lock, so the clean-up never
// takes a folder that a job has just made.
class HeldScratchFolders {
 public:
  std::unique_ptr<platform::TempFolder> make(const fs::path& parent) {
    std::lock_guard lock(mutex_);
    auto folder = std::make_unique<platform::TempFolder>(parent, kScratchPrefix);
    held_.insert(folder->path());
    return folder;
  }
  void let_go_of(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    held_.erase(folder);
  }

  enum class Removal { Kept, Removed, Failed };
  // Removes the entry `name` of the cache folder when it is a scratch folder that no job holds:
  // in the local cache any such one (one program at a time uses it), under the shared root one
  // untouched for an hour.
  Removal remove_if_abandoned(const platform::RealFolder& folder, const std::string& name, bool shared) {
    if (!name.starts_with(std::string(kScratchPrefix) + "-")) return Removal::Kept;
    std::lock_guard lock(mutex_);
    const auto st = folder.entry_metadata(name);
    if (!st || !S_ISDIR(st->st_mode) || held_.contains(folder.path() / name)) return Removal::Kept;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st->st_mtim.tv_sec));
    if (shared && platform::os().now() - modified < kAbandonedAfter) return Removal::Kept;
    return folder.remove_folder(name) ? Removal::Removed : Removal::Failed;
  }

 private:
  std::mutex mutex_;
  std::set<fs::path> held_;
};

HeldScratchFolders& held_scratch_folders() {
  static HeldScratchFolders folders;
  return folders;
}

}  // namespace

bool is_in_scratch_folder(const fs::path& relative) {
  return !relative.empty() && relative.begin()->string().starts_with(kScratchPrefix);
}

int64_t remove_abandoned_scratch_folders(const std::optional<std::string>& shared_root) {
  int64_t removed = 0;
  auto sweep = [&](CacheKind kind, const std::optional<std::string>& root) {
    std::optional<platform::RealFolder> folder;
    try {
      folder.emplace(open_cache_folder(kind, root, false));
    } catch (const std::exception&) {
      return;  // no such folder, or one that is no real folder: nothing of ours in it
    }
    for (const std::string& name : platform::names_in_folder(folder->path())) {
      switch (held_scratch_folders().remove_if_abandoned(*folder, name, root.has_value())) {
        case HeldScratchFolders::Removal::Kept: break;
        case HeldScratchFolders::Removal::Removed: ++removed; break;
        case HeldScratchFolders::Removal::Failed:
          log::warn(log::target::kThumbnail, "Failed to remove the scratch folder {}: {}",
                    utils::quoted_path((folder->path() / name).string()), std::strerror(errno));
          break;
      }
    }
  };
  for (CacheKind kind : {CacheKind::Thumbnail, CacheKind::Preview}) {
    if (shared_root) sweep(kind, shared_root);
    sweep(kind, std::nullopt);
  }
  if (removed > 0) log::info(log::target::kThumbnail, "Removed {} scratch folders that stopped jobs left", removed);
  return removed;
}

struct CacheFolders::Slot {
  std::optional<platform::RealFolder> folder;
  std::optional<std::string> refusal;
  // Where the job makes new files of this folder: inside it, so that they move in by a rename on
  // the same disk (and a full disk fails the making, not a copy afterwards).
  std::unique_ptr<platform::TempFolder> scratch;
  ~Slot() {
    if (scratch) held_scratch_folders().let_go_of(scratch->path());
  }
};

CacheFolders::CacheFolders(std::optional<std::string> shared_root, bool create)
    : shared_root_(std::move(shared_root)), create_(create) {}

CacheFolders::~CacheFolders() = default;

const platform::RealFolder& CacheFolders::folder(CacheKind kind, bool shared) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[(kind == CacheKind::Thumbnail ? 0 : 1) + (shared ? 2 : 0)];
  if (!slot) {
    slot = std::make_unique<Slot>();
    try {
      slot->folder.emplace(open_cache_folder(kind, shared ? shared_root_ : std::nullopt, create_));
    } catch (const std::exception& e) {
      slot->refusal = message_with_reason(e);
    }
  }
  if (slot->refusal) throw Error(*slot->refusal);
  return *slot->folder;
}

platform::FileBelow CacheFolders::file(CacheKind kind, const CacheLocation& location, int64_t media_id) {
  fs::path name = cache_file_name(location, media_id);
  if (create_ && location.shared_root) {
    // A writer reads the item's file next: never through a link that leads out of the shared folder.
    const fs::path item = shared_cache_dir(*location.shared_root).parent_path() / checked_relative(location.relative_path);
    if (leads_outside_shared_folder(item.native(), location.shared_root)) {
      throw Error(fmt::format("{}: {}", utils::quoted_path(item.native()), kLeadsOutsideSharedFolder));
    }
  }
  return {folder(kind, location.shared_root.has_value()), std::move(name)};
}

void CacheFolders::store(const platform::FileBelow& target, const std::function<void(const fs::path&)>& make) {
  fs::path fresh;
  {
    std::lock_guard lock(mutex_);
    for (const auto& slot : slots_) {
      if (!slot || !slot->folder || &*slot->folder != &target.folder) continue;
      if (!slot->scratch) slot->scratch = held_scratch_folders().make(target.folder.path());
      fresh = *slot->scratch / fmt::format("{}.jpg", made_++);
    }
  }
  if (fresh.empty()) throw Error(fmt::format("{} is not a cache folder of this job", utils::quoted_path(target.path().string())));
  make(fresh);
  try {
    target.folder.move_file_in(fresh, target.relative);
  } catch (...) {
    platform::os().unlink(fresh.c_str());
    throw;
  }
}

std::optional<std::string> shared_relative_path(std::string_view file_path,
                                                const std::optional<std::string>& shared_root) {
  if (shared_root) {
    if (auto relative = path_under_root(file_path, *shared_root)) return relative;
  }
  // The last component of the path as given ("/a/b/" names b); none for "/", "." or "..".
  fs::path path = fs::path(std::string(file_path)).lexically_normal();
  fs::path name = path.has_filename() ? path.filename() : path.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return utils::lossy_utf8(name.string());
}

CacheLocation cache_location(std::string_view file_path, const std::optional<std::string>& shared_root) {
  if (shared_root) {
    if (auto relative = path_under_root(file_path, *shared_root)) return {std::move(*relative), shared_root};
  }
  return {std::string(file_path), std::nullopt};
}

}  // namespace velvio::services
