#pragma once
// A directory walker: the root first, then each directory's entries in the order the file system
// lists them, each directory before its contents. Symbolic links are reported, never followed
// into; at most `max_open` directory handles are open at once (deeper folders read the rest of
// the oldest open folder into memory and close its handle). Entries that cannot be read are
// passed to the error callback, when there is one, and the walk goes on.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace velvio::platform {

enum class EntryType { Directory, File, Symlink, Other };

struct WalkEntry {
  std::string path;  // the root joined with the names below it by "/"
  size_t depth = 0;  // 0 for the root
  EntryType type = EntryType::Other;  // of the entry itself, a link not followed (the root is followed)
  // The open folder that holds the entry (-1 when its handle was closed, and for the root) and the
  // entry's name in it; valid only during the callback.
  int folder_fd = -1;
  std::string_view name;

  // The entry's metadata through its folder's handle when it is open (no lookup of the whole
  // path), else by its path; a link is followed when `follow` is set. False (errno set) on failure.
  bool metadata(struct stat& out, bool follow = false) const;
};

struct WalkOptions {
  std::optional<size_t> max_depth;  // none: no limit; 1: the root's direct entries only
  size_t max_open = 10;
};

using WalkCallback = std::function<void(const WalkEntry&)>;
using WalkErrorCallback = std::function<void(const std::string& path, std::error_code error)>;

void walk_directory(const std::string& root, const WalkOptions& options, const WalkCallback& on_entry,
                    const WalkErrorCallback& on_error = nullptr);

// Joins a folder and a name with one "/".
std::string join_path(const std::string& folder, std::string_view name);

}  // namespace velvio::platform
