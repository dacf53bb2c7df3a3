// The per-catalogue process lock on Linux: flock on a file that stays open; see instance_lock.h.
#include "platform/instance_lock.h"
#include "platform/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velvio::platform {

namespace {

// flock on `fd`, retried when a signal interrupts it; errno set on failure.
bool take_lock(int fd, bool wait) {
  int rc;
  do {
    rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

InstanceLockResult lock_for_process(const std::filesystem::path& file) {
  // Closed on exec, so neither a started program nor the restarted image inherits the lock. A link
  // at the lock's place would create or lock a file elsewhere (one another account may hold), and
  // a named pipe is not waited on.
  const int fd = platform::os().open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    return {InstanceLock::failed, errno == ELOOP ? "it is a symbolic link" : std::strerror(errno)};
  }
  struct stat st {};
  if (platform::os().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    platform::os().close(fd);
    return {InstanceLock::failed, "it is not a regular file"};
  }
  if (take_lock(fd, false)) return {InstanceLock::held, {}};  // the descriptor is kept open on purpose
  const int error = errno;
  platform::os().close(fd);
  if (error == EWOULDBLOCK) return {InstanceLock::busy, {}};
  return {InstanceLock::failed, std::strerror(error)};
}

FolderLock::FolderLock(const std::filesystem::path& folder, bool wait) {
  fd_ = platform::os().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return;
  if (take_lock(fd_, wait)) state_ = InstanceLock::held;
  else if (errno == EWOULDBLOCK) state_ = InstanceLock::busy;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) platform::os().close(fd_);
}

}  // namespace velvio::platform
