/*
 * Turns raw inotify events into notices with full paths for one handler. The constructor opens the
 * inotify descriptor and an eventfd, then starts a thread that polls both; bytes read go through
 * handle_buffer, which looks up each event's watch descriptor in watches_ to rebuild the path and
 * hands the result to deliver. watches_ is shared between that thread and callers of watch, so it
 * is touched only under mutex_, which is released before the handler runs. Folders that appear in
 * a recursive watch are walked and added; folders that move away are forgotten first.
 */
#include "platform/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/error.h"
#include "platform/dir_walker.h"
#include "platform/system.h"
#include "utils/path_text.h"

namespace velvio::platform {
namespace {

// Deletion of a watched path itself is not asked for: its watch ends with IN_IGNORED, which
// handle_buffer uses to drop the entry.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE | IN_EXCL_UNLINK;

// The system's error for a failed call; running out of inotify watches says so, rather than only
// "No space left on device".
std::system_error system_error_now() {
  if (errno == ENOSPC) {
    return std::system_error(ENOSPC, std::generic_category(), "inotify watch limit (fs.inotify.max_user_watches) reached");
  }
  return std::system_error(errno, std::generic_category());
}

}  // namespace

// A rename inside the watched tree therefore reads as a Remove of the old path and a Create of the
// new one.
ChangeKind kind_of(FileChange change) {
  switch (change) {
    case FileChange::Created:
    case FileChange::MovedIn:
    case FileChange::Found: return ChangeKind::Create;
    case FileChange::Written:
    case FileChange::WriteClosed:
    case FileChange::MetadataChanged: return ChangeKind::Modify;
    case FileChange::Removed:
    case FileChange::MovedOut: return ChangeKind::Remove;
  }
  return ChangeKind::Other;
}

std::string WatchError::describe() const {
  std::string out = "WatchError { kind: " + utils::quoted_path(message) + ", paths: [";
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + utils::quoted_path(paths[i]);
  return out + "] }";
}

FileWatcher::FileWatcher(WatchHandler handler) : handler_(std::move(handler)) {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) throw system_error_now();
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    // Captured before the close, which may change errno. The descriptor is closed by hand because
    // a throwing constructor runs no destructor.
    auto error = system_error_now();
    os().close(inotify_fd_);
    throw error;
  }
  thread_ = std::thread([this] { run(); });
}

// The write makes wake_fd_ readable, which ends the endless poll in run. The join must come before
// the closes, since the thread uses both descriptors until it returns.
FileWatcher::~FileWatcher() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = os().write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  os().close(inotify_fd_);
  os().close(wake_fd_);
}

int FileWatcher::add_one(const std::string& path, bool recursive) {
  int wd = inotify_add_watch(inotify_fd_, path.c_str(), kWatchMask);
  // Returns before the lock is taken, so errno still holds the reason when the callers build their
  // error from it.
  if (wd < 0) return -1;
  std::lock_guard lock(mutex_);
  watches_[wd] = Watch{path, recursive};  // a folder renamed inside the tree keeps its wd, with its new path
  return wd;
}

void FileWatcher::watch(const std::string& path, bool recursive) {
  struct stat st {};
  if (os().stat(path.c_str(), &st) != 0) throw system_error_now();
  if (!recursive || !S_ISDIR(st.st_mode)) {
    if (add_one(path, false) < 0) throw system_error_now();
    return;
  }
  // The top folder is watched before the walk, so a subfolder created while the walk runs still
  // raises an event.
  if (add_one(path, true) < 0) throw system_error_now();
  walk_directory(path, WalkOptions{}, [&](const WalkEntry& entry) {
    if (entry.depth == 0 || entry.type != EntryType::Directory) return;
    // Here the handler runs on the thread that called watch, not on the watcher's own.
    if (add_one(entry.path, true) < 0) deliver(WatchError{system_error_now().what(), {entry.path}});
  });
}

void FileWatcher::add_tree(const std::string& path, bool report_files) {
  walk_directory(path, WalkOptions{}, [&](const WalkEntry& entry) {
    if (entry.type == EntryType::Directory) {
      if (add_one(entry.path, true) < 0) deliver(WatchError{system_error_now().what(), {entry.path}});
    } else if (report_files) {
      deliver(FileEvent{FileChange::Found, entry.path});
    }
  });
}

void FileWatcher::forget_tree(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The slash keeps siblings apart: forgetting "/a/b" drops "/a/b/c" but leaves "/a/bc".
  const std::string prefix = path + "/";
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->second.path == path || it->second.path.compare(0, prefix.size(), prefix) == 0) {
      // The IN_IGNORED that the kernel queues for this descriptor later finds no entry and is
      // skipped.
      inotify_rm_watch(inotify_fd_, it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void FileWatcher::deliver(const WatchNotice& notice) {
  // An exception that left the watcher's thread would end the whole process.
  try {
    handler_(notice);
  } catch (...) {
    let_go("the handler's own failures never stop the notifications");
  }
}

void FileWatcher::run() {
  // Aligned because handle_buffer reads the event structs in place.
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      deliver(WatchError{std::strerror(errno), {}});
      return;
    }
    if (fds[1].revents) return;
    // Drains the non-blocking descriptor until EAGAIN. An interrupted read also goes back to poll,
    // which returns at once if events remain.
    for (;;) {
      ssize_t n = os().read(inotify_fd_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EINTR) deliver(WatchError{std::strerror(errno), {}});
        break;
      }
      handle_buffer(buffer, static_cast<size_t>(n));
    }
  }
}

void FileWatcher::handle_buffer(const char* data, size_t length) {
  for (size_t offset = 0; offset < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(data + offset);
    // Moves on before any continue below can skip the event. The header is 16 bytes and len counts
    // the name with its padding, so a len of 16 advances 32 bytes.
    offset += sizeof(inotify_event) + event->len;

    // Tested before the lookup, because an overflow event carries the descriptor -1 and belongs to
    // no watch.
    if (event->mask & IN_Q_OVERFLOW) {
      deliver(WatchError{"event queue overflow: changes were lost", {}});
      continue;
    }
    std::string path;
    bool recursive = false;
    {
      std::lock_guard lock(mutex_);
      auto it = watches_.find(event->wd);
      if (it == watches_.end()) continue;
      if (event->mask & IN_IGNORED) {
        watches_.erase(it);
        continue;
      }
      // Without a name the event concerns the watched path itself, such as a single watched file.
      path = event->len > 0 ? join_path(it->second.path, event->name) : it->second.path;
      recursive = it->second.recursive;
    }

    const bool is_dir = event->mask & IN_ISDIR;
    // The old paths go before a matching IN_MOVED_TO is handled, which then adds the folder again
    // under its new path.
    if (is_dir && (event->mask & IN_MOVED_FROM)) forget_tree(path);

    std::optional<FileChange> change;
    if (event->mask & IN_CREATE) change = FileChange::Created;
    else if (event->mask & IN_MOVED_TO) change = FileChange::MovedIn;
    else if (event->mask & IN_MODIFY) change = FileChange::Written;
    else if (event->mask & IN_CLOSE_WRITE) change = FileChange::WriteClosed;
    else if (event->mask & IN_ATTRIB) change = FileChange::MetadataChanged;
    else if (event->mask & IN_DELETE) change = FileChange::Removed;
    else if (event->mask & IN_MOVED_FROM) change = FileChange::MovedOut;
    if (!change) continue;

    // Sent before the walk, so a new folder is announced ahead of the files found in it.
    deliver(FileEvent{*change, path});
    // Both get watches for their whole tree. A folder moved in is reported as that one entry; a new
    // folder's files may have been written before its watch was in place, so they are reported.
    if (is_dir && recursive && (*change == FileChange::Created || *change == FileChange::MovedIn)) {
      add_tree(path, *change == FileChange::Created);
    }
  }
}

}  // namespace velvio::platform
