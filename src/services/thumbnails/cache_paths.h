#pragma once
// Where thumbnails and previews live: in the local cache of the application's data folder, named
// by the media id, or, with a shared root, in the root's `.velvio` folder, named by the file's
// path relative to the root (the same on every PC that mirrors the root):
//
//   thumbnail   <data>/Velvio/thumbnails/ID.jpg    <root>/.velvio/thumbnails/REL.jpg
//   preview     <data>/Velvio/previews/ID.jpg      <root>/.velvio/previews/REL.jpg
//
// REL keeps the file's own extension (".jpg" is appended). Every caller finds a file's location
// through cache_location(), which sends files outside the root to the local cache.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

namespace velvio::platform {
class TempFolder;
}

namespace velvio::services {

// The shared cache folder, <root>/.velvio, the root as stored with "\" turned back into "/".
std::filesystem::path shared_cache_dir(std::string_view shared_root);

// <data>/Velvio/thumbnails, created when missing. Throws Error ("Could not find local app data
// directory", "Failed to create thumbnail cache directory").
std::filesystem::path thumbnail_cache_dir();

// The folder that holds thumbnails: <root>/.velvio/thumbnails with a root, else
// thumbnail_cache_dir(). Throws Error.
std::filesystem::path thumbnail_folder(const std::optional<std::string>& shared_root);
// The folder that holds previews: <root>/.velvio/previews with a root, else <data>/Velvio/previews
// (not created here). Throws Error.
std::filesystem::path preview_folder(const std::optional<std::string>& shared_root);

// With a root: <root>/.velvio/thumbnails/<relative path>.jpg, the root as given with "\" turned
// back into "/". Without: thumbnail_cache_dir()/<id>.jpg. A relative path that would leave the
// `.velvio` folder (a ".." component, or an absolute path) is refused. Throws Error.
std::filesystem::path thumbnail_path(std::string_view relative_path, const std::optional<std::string>& shared_root,
                                     int64_t media_id);
// The same for previews, in `previews`; the local folder is not created here.
std::filesystem::path preview_path(std::string_view relative_path, const std::optional<std::string>& shared_root,
                                   int64_t media_id);

// The path after the root with "\" separators (both sides compared with "/" as "\", without a
// leading "\\?\", letter case ignored), or none when the file does not lie under the root.
std::optional<std::string> path_under_root(std::string_view file_path, const std::string& root);

// A file's path relative to the shared root, with "\" separators (both sides compared with "/"
// as "\", without a leading "\\?\", letter case ignored); for a file outside the root, or
// without a root, the file's name; none when the path has no file name.
std::optional<std::string> shared_relative_path(std::string_view file_path,
                                                const std::optional<std::string>& shared_root);

// The arguments for thumbnail_path and preview_path of one catalogued file: its path relative
// to the root, with the root, when it lies under the root; otherwise the file path and no root,
// which selects the local cache. (Two files named IMG_0001.JPG outside the root must not share
// one cache file under the root.)
struct CacheLocation {
  std::string relative_path;
  std::optional<std::string> shared_root;
};
CacheLocation cache_location(std::string_view file_path, const std::optional<std::string>& shared_root);

enum class CacheKind { Thumbnail, Preview };

// The cache folder of that kind (thumbnail_folder, preview_folder), held open once it is checked
// to be a real folder under its root (the shared root, or the application's data folder): a
// `.velvio`, `thumbnails` or `previews` that is a link is refused. Made when missing if `create`.
// Throws Error ("... is not a real folder under ...").
platform::RealFolder open_cache_folder(CacheKind kind, const std::optional<std::string>& shared_root, bool create);

// The cache file's path relative to its folder (REL.jpg with a root, ID.jpg without). Throws Error.
std::filesystem::path cache_file_name(const CacheLocation& location, int64_t media_id);

// The cache folders of one job, each opened and checked by open_cache_folder on its first use and
// held until the job ends: a folder is checked once per job, not once per file, and the files are
// written and removed below the held folder without following any link. Safe on several threads.
class CacheFolders {
 public:
  // `create`: folders that are missing are made (writers); else they are refused (deleters).
  CacheFolders(std::optional<std::string> shared_root, bool create);
  ~CacheFolders();

  // The item's cache file of that kind. Throws Error when its name cannot be formed or its folder
  // is refused (the refusal is kept for the rest of the job), and, for writers, when the item lies
  // under the shared root but leads outside it (services/shared_folder.h).
  platform::FileBelow file(CacheKind kind, const CacheLocation& location, int64_t media_id);
  // `make` writes the new file at a path in a private folder of the job's inside the target's
  // folder; it then replaces the target. Throws the maker's Error, or Error when the file cannot be moved into place.
  void store(const platform::FileBelow& target, const std::function<void(const std::filesystem::path&)>& make);

 private:
  struct Slot;
  const platform::RealFolder& folder(CacheKind kind, bool shared);

  std::optional<std::string> shared_root_;
  bool create_;
  std::mutex mutex_;
  std::array<std::unique_ptr<Slot>, 4> slots_;
  std::atomic<uint64_t> made_{0};
};

// The largest cache file that is read. The program's largest files are previews (1,600 x 1,600 at
// quality 85, a few hundred KB; one of pure noise at the highest quality is 4.3 MB), so a larger
// file at a cache file's place was put there by someone else.
inline constexpr uint64_t kMaxCacheFileBytes = 16u << 20;

// The bytes of a cache file, read from its held folder without following a link. A file larger than
// kMaxCacheFileBytes is refused before anything is read. Throws Error.
std::vector<uint8_t> read_cache_file(const platform::FileBelow& file);

// Removes the scratch folders that a job killed part-way left in the cache folders: every one in
// the local cache that no job of this program holds, and in the shared root those untouched for an
// hour (a job on another PC may still be using a younger one). The number removed.
int64_t remove_abandoned_scratch_folders(const std::optional<std::string>& shared_root);
// Whether a path relative to a cache folder lies in a job's scratch folder.
bool is_in_scratch_folder(const std::filesystem::path& relative);

inline std::filesystem::path thumbnail_path(const CacheLocation& location, int64_t media_id) {
  return thumbnail_path(location.relative_path, location.shared_root, media_id);
}
inline std::filesystem::path preview_path(const CacheLocation& location, int64_t media_id) {
  return preview_path(location.relative_path, location.shared_root, media_id);
}

}  // namespace velvio::services
