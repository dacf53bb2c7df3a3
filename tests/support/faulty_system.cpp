/*
 * Each override works out the path its call touches, asks allowed() or its yes-or-no form fails()
 * about the planted faults, and then either passes the call to platform::System or reports the
 * failure as the system would, by errno or error_code. Calls on descriptors are traced back to a
 * path first, so one list of path faults serves both kinds. The fault list, the hit count and the
 * release flag are shared between threads under mutex_, which is not held during a delay or the
 * real call.
 */
#include "support/faulty_system.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

namespace velvio::test {
namespace fs = std::filesystem;
namespace {

// readlink() writes no terminating NUL, so the text is cut by the length it returns. On failure
// the path is empty, which no absolute fault folder covers.
fs::path path_of_fd(int fd) {
  char target[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
  return n > 0 ? fs::path(std::string(target, size_t(n))) : fs::path();
}

// Works on the text alone: "/a/b/../c" becomes "/a/c", and links are not followed.
fs::path path_at(int folder, const char* path) {
  if (path[0] == '/' || folder == AT_FDCWD) return fs::absolute(path).lexically_normal();
  return (path_of_fd(folder) / path).lexically_normal();
}

// The character after the prefix must be a separator: "/data/a" covers "/data/a/x" but not
// "/data/ab". The last test is for a folder that itself ends in a slash, such as "/".
bool covers(const fs::path& under, const fs::path& path) {
  const std::string& u = under.native();
  const std::string& p = path.native();
  return p.starts_with(u) && (p.size() == u.size() || p[u.size()] == '/' || u.ends_with('/'));
}

}  // namespace

// installed_ is the last member, so the mutex and fault list are built before it and destroyed
// after it.
FaultySystem::FaultySystem() : installed_(*this) {}

// Without this, a thread held by a fault would have nobody left to wake it.
FaultySystem::~FaultySystem() { release(); }

void FaultySystem::add(Fault fault) {
  // Paths of open files come back from the system resolved, so the folder is resolved too.
  fault.under = fs::weakly_canonical(fs::absolute(fault.under)).lexically_normal();
  // Taken after the path is resolved, so no file system work is done under the lock.
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

size_t FaultySystem::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

void FaultySystem::release() {
  {
    std::lock_guard lock(mutex_);
    // Stays set for good: a held fault added after this does not hold its calls.
    released_all_ = true;
  }
  released_.notify_all();
}

// Goes through all the faults that cover the path: the longest delay and the smallest room win,
// and one held fault is enough to hold the call.
size_t FaultySystem::allowed(Call call, const fs::path& path, size_t size) {
  if (size == 0) return 0;
  std::chrono::milliseconds delay{0};
  size_t fits = size;
  bool kill = false;
  int error = 0;
  {
    std::unique_lock lock(mutex_);
    bool held = false;
    for (Fault& f : faults_) {
      if (f.call != call || !covers(f.under, path)) continue;
      // Raised for each fault met, so a call covered by two faults adds two.
      ++hits_;
      held = held || f.held;
      delay = std::max(delay, f.delay);
      if (f.error == 0) continue;
      // With room 10 and writes of 6 bytes, the first passes whole, the second is cut to 4, and
      // the third gets 0 and fails. Calls other than Write have no room and fail at once.
      const size_t room = call == Call::Write ? size_t(std::min<uint64_t>(size, f.room)) : 0;
      if (call == Call::Write) f.room -= room;
      if (room < fits) {
        fits = room;
        error = f.error;
        kill = f.kill;
      }
    }
    // The wait gives up the mutex, so other calls and release() can go on. It comes after the loop
    // because add() may move the faults meanwhile.
    if (held) released_.wait(lock, [&] { return released_all_; });
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // What fits lands first (the next write meets the fault), so a kill finds the file torn.
  if (fits == 0 && kill) ::raise(SIGKILL);
  // Set last, so that neither the sleep nor the locking can overwrite it.
  if (fits == 0) errno = error;
  return fits;
}

bool FaultySystem::fails(Call call, const fs::path& path) {
  return allowed(call, path, 1) == 0;
}

int FaultySystem::openat(int folder, const char* path, int flags, mode_t mode) {
  if (fails(Call::Open, path_at(folder, path))) return -1;
  return System::openat(folder, path, flags, mode);
}

ssize_t FaultySystem::read(int fd, void* buffer, size_t size) {
  const size_t n = allowed(Call::Read, path_of_fd(fd), size);
  // A read of zero bytes also gets 0 from allowed() but is no failure, hence the test of size.
  return n == 0 && size > 0 ? -1 : System::read(fd, buffer, n);
}

ssize_t FaultySystem::pread(int fd, void* buffer, size_t size, off_t offset) {
  const size_t n = allowed(Call::Read, path_of_fd(fd), size);
  return n == 0 && size > 0 ? -1 : System::pread(fd, buffer, n, offset);
}

ssize_t FaultySystem::write(int fd, const void* data, size_t size) {
  const size_t n = allowed(Call::Write, path_of_fd(fd), size);
  return n == 0 && size > 0 ? -1 : System::write(fd, data, n);
}

ssize_t FaultySystem::sendfile(int out, int in, off_t* offset, size_t size) {
  // The source is asked first, so a read fault uses up none of the destination's room.
  if (size > 0 && fails(Call::Read, path_of_fd(in))) return -1;
  const size_t n = allowed(Call::Write, path_of_fd(out), size);
  return n == 0 && size > 0 ? -1 : System::sendfile(out, in, offset, n);
}

int FaultySystem::fsync(int fd) { return fails(Call::Sync, path_of_fd(fd)) ? -1 : System::fsync(fd); }
int FaultySystem::syncfs(int fd) { return fails(Call::Sync, path_of_fd(fd)) ? -1 : System::syncfs(fd); }

int FaultySystem::renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
  // The destination decides; a fault that covers just the source does not stop the move.
  if (fails(Call::Rename, path_at(to_folder, to))) return -1;
  return System::renameat2(from_folder, from, to_folder, to, flags);
}

int FaultySystem::linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  // A hard link puts a file in place under a new name, so it counts as a Rename.
  if (fails(Call::Rename, path_at(to_folder, to))) return -1;
  return System::linkat(from_folder, from, to_folder, to, flags);
}

int FaultySystem::unlinkat(int folder, const char* path, int flags) {
  return fails(Call::Remove, path_at(folder, path)) ? -1 : System::unlinkat(folder, path, flags);
}

int FaultySystem::mkdirat(int folder, const char* path, mode_t mode) {
  return fails(Call::MakeFolder, path_at(folder, path)) ? -1 : System::mkdirat(folder, path, mode);
}

int FaultySystem::fstatat(int folder, const char* path, struct stat* st, int flags) {
  return fails(Call::Stat, path_at(folder, path)) ? -1 : System::fstatat(folder, path, st, flags);
}

fs::path FaultySystem::canonical(const fs::path& path, std::error_code& ec) {
  if (fails(Call::Stat, path_at(AT_FDCWD, path.c_str()))) {
    ec = std::error_code(errno, std::generic_category());
    return {};
  }
  return System::canonical(path, ec);
}

bool FaultySystem::create_directories(const fs::path& path, std::error_code& ec) {
  if (fails(Call::MakeFolder, path_at(AT_FDCWD, path.c_str()))) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  return System::create_directories(path, ec);
}

bool FaultySystem::remove(const fs::path& path, std::error_code& ec) {
  if (fails(Call::Remove, path_at(AT_FDCWD, path.c_str()))) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  return System::remove(path, ec);
}

uintmax_t FaultySystem::remove_all(const fs::path& path, std::error_code& ec) {
  if (fails(Call::Remove, path_at(AT_FDCWD, path.c_str()))) {
    ec = std::error_code(errno, std::generic_category());
    // The value std::filesystem::remove_all itself returns on error.
    return static_cast<uintmax_t>(-1);
  }
  return System::remove_all(path, ec);
}

}  // namespace velvio::test
