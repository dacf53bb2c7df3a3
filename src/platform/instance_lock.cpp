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
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {InstanceLock::held, {}};  // the descriptor is kept open on purpose
  const int error = errno;
  platform::os().close(fd);
  if (error == EWOULDBLOCK) return {InstanceLock::busy, {}};
  return {InstanceLock::failed, std::strerror(error)};
}

}  // namespace velvio::platform
