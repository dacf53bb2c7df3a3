/*
 * Walks a folder tree depth first without recursion: a stack of Frame objects stands for the
 * folders from the root down to the one being read. Each turn of the main loop takes one name from
 * the top frame, settles its type, hands it to the callback and, for a folder within the depth
 * limit, pushes a new frame. `open_count` must equal the number of frames that hold a handle; when
 * it reaches the limit, the frame nearest the root is drained into memory before another folder is
 * opened.
 */
#include "platform/dir_walker.h"
#include "platform/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

namespace velvio::platform {
namespace {

EntryType type_from_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

struct Listed {
  std::string name;
  unsigned char d_type;
};

// One folder being read: through its open handle, or from the entries buffered when its handle
// had to be closed.
struct Frame {
  std::string path;
  size_t depth = 0;
  DIR* dir = nullptr;
  // Filled just before the handle is closed, so next() reads from one source at a time and the
  // listing order is kept.
  std::deque<Listed> buffered;

  ~Frame() { close(); }
  void close() {
    if (dir) closedir(dir);
    dir = nullptr;
  }
  // Reads everything still unread into memory and closes the handle.
  void buffer_rest() {
    while (auto next = read_handle()) buffered.push_back(std::move(*next));
    close();
  }
  std::optional<Listed> next() {
    if (dir) return read_handle();
    if (buffered.empty()) return std::nullopt;
    Listed out = std::move(buffered.front());
    buffered.pop_front();
    return out;
  }

 private:
  std::optional<Listed> read_handle() {
    while (dirent* e = readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The name is copied because the dirent may be overwritten by the next readdir on this
      // handle.
      return Listed{std::string(name), e->d_type};
    }
    return std::nullopt;
  }
};

}  // namespace

bool WalkEntry::metadata(struct stat& out, bool follow) const {
  // `name` views the whole of a std::string, so it ends with a NUL.
  if (folder_fd >= 0) return platform::os().fstatat(folder_fd, name.data(), &out, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  return (follow ? platform::os().stat(path.c_str(), &out) : platform::os().lstat(path.c_str(), &out)) == 0;
}

// An existing slash at the end is kept as the separator: "/" and "a" give "/a", "/x" and "a" give
// "/x/a". An empty folder also gives "/a".
std::string join_path(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

void walk_directory(const std::string& root, const WalkOptions& options, const WalkCallback& on_entry,
                    const WalkErrorCallback& on_error) {
  auto report = [&](const std::string& path, int err) {
    if (on_error) on_error(path, std::error_code(err, std::generic_category()));
  };
  struct stat st {};
  if (platform::os().stat(root.c_str(), &st) != 0) {
    report(root, errno);
    return;
  }
  on_entry(WalkEntry{.path = root, .depth = 0, .type = type_from_mode(st.st_mode), .folder_fd = -1, .name = {}});
  // An unset limit does not equal 0, so only an explicit 0 ends the walk after the root.
  if (!S_ISDIR(st.st_mode) || options.max_depth == size_t{0}) return;

  const size_t max_open = options.max_open == 0 ? 1 : options.max_open;
  std::vector<std::unique_ptr<Frame>> stack;
  size_t open_count = 0;

  // Opens a folder below the parent (by its handle when the parent still has one); the last
  // component is never followed when it is a link.
  auto open_folder = [&](Frame* parent, const std::string& path, const std::string& name, size_t depth) {
    if (open_count >= max_open) {
      // The bottom of the stack is searched first, as those frames are needed again last. With a
      // limit of 2 and root/a/b, opening b drains the root, while a stays open and b is opened
      // through its handle. With a limit of 1 the parent itself is drained, so the full path is
      // used.
      for (auto& frame : stack) {
        if (frame->dir) {
          frame->buffer_rest();
          --open_count;
          break;
        }
      }
    }
    int fd = parent && parent->dir ? platform::os().openat(dirfd(parent->dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                   : platform::os().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      report(path, errno);
      return;
    }
    DIR* dir = platform::os().fdopendir(fd);
    if (!dir) {
      // Reported before the close, which could change errno. After a successful fdopendir the fd
      // belongs to the DIR and must not be closed on its own.
      report(path, errno);
      platform::os().close(fd);
      return;
    }
    auto frame = std::make_unique<Frame>();
    frame->path = path;
    frame->depth = depth;
    frame->dir = dir;
    stack.push_back(std::move(frame));
    ++open_count;
  };

  {
    int fd = platform::os().open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // the root itself may be a link
    DIR* dir = fd >= 0 ? platform::os().fdopendir(fd) : nullptr;
    if (!dir) {
      report(root, errno);
      if (fd >= 0) platform::os().close(fd);
      return;
    }
    auto frame = std::make_unique<Frame>();
    frame->path = root;
    frame->dir = dir;
    stack.push_back(std::move(frame));
    open_count = 1;
  }

  while (!stack.empty()) {
    Frame* top = stack.back().get();
    // readdir returns null both at the end and on an error; clearing errno first is what tells
    // them apart below.
    errno = 0;
    std::optional<Listed> listed = top->next();
    if (!listed) {
      if (top->dir && errno != 0) report(top->path, errno);
      // Counted before the pop, whose destructor closes the handle.
      if (top->dir) --open_count;
      stack.pop_back();
      continue;
    }
    WalkEntry entry{.path = join_path(top->path, listed->name), .depth = top->depth + 1, .type = EntryType::Other,
                    .folder_fd = -1, .name = {}};
    switch (listed->d_type) {
      case DT_DIR: entry.type = EntryType::Directory; break;
      case DT_REG: entry.type = EntryType::File; break;
      case DT_LNK: entry.type = EntryType::Symlink; break;
      // Some file systems do not give the type with the name, so it takes a metadata call; if that
      // fails, the entry goes to the error callback and not to `on_entry`.
      case DT_UNKNOWN: {
        struct stat est {};
        int rc = top->dir ? platform::os().fstatat(dirfd(top->dir), listed->name.c_str(), &est, AT_SYMLINK_NOFOLLOW)
                          : platform::os().lstat(entry.path.c_str(), &est);
        if (rc != 0) {
          report(entry.path, errno);
          continue;
        }
        entry.type = type_from_mode(est.st_mode);
        break;
      }
      default: entry.type = EntryType::Other;
    }
    entry.folder_fd = top->dir ? dirfd(top->dir) : -1;
    entry.name = listed->name;
    on_entry(entry);
    // With a limit of 1 the root's entries have depth 1, and 1 < 1 is false, so none of them is
    // opened.
    if (entry.type == EntryType::Directory && (!options.max_depth || entry.depth < *options.max_depth)) {
      open_folder(top, entry.path, listed->name, entry.depth);
    }
  }
}

}  // namespace velvio::platform
