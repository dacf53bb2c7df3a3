// The per-catalogue process lock on Linux: flock on a file that stays open; see instance_lock.h.
#include "platform/instance_lock.h"
#include "platform/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace velvio::platform {

InstanceLock lock_for_process(const std::filesystem::path& file) {
  // Closed on exec, so neither a started program nor the restarted image inherits the lock.
  const int fd = platform::os().open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock::unavailable;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return InstanceLock::held;  // the descriptor is kept open on purpose
  const bool busy = errno == EWOULDBLOCK;
  platform::os().close(fd);
  return busy ? InstanceLock::busy : InstanceLock::unavailable;
}

}  // namespace velvio::platform
