#pragma once
// One process per catalogue: an exclusive lock on a file beside it, taken without waiting and held
// until the process ends. The lock goes with the process (also when it is killed); a restart that
// replaces the program image drops it and the new image takes it again.
#include <filesystem>
#include <string>

namespace velvio::platform {

enum class InstanceLock {
  held,    // this process holds the lock now
  busy,    // another process holds it
  failed,  // the lock file could not be opened or locked: nothing is locked (see `reason`)
};

struct InstanceLockResult {
  InstanceLock state;
  std::string reason;  // why it failed, for the person who started the program
};

// Creates `file` when missing and locks it for the rest of the process's life. The file is the
// program's own: a link at its place is never followed, and anything but a regular file fails.
InstanceLockResult lock_for_process(const std::filesystem::path& file);

// An exclusive lock on a folder that one process works in and another must leave alone, held while
// the object lives. The folder is opened without following a link; `wait` waits for another
// holder to let it go, else the lock is busy at once.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& folder, bool wait);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  InstanceLock state() const { return state_; }

 private:
  int fd_ = -1;
  InstanceLock state_ = InstanceLock::failed;
};

}  // namespace velvio::platform
