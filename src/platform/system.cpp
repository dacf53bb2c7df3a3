// The real system behind platform/system.h: each call is the system call of its name.
#include "platform/system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

// Routes system calls through one process-wide System object, which os() returns: the real one
// until an InstalledSystem puts another in its place for its own lifetime. Most members forward
// straight to the C library or std::filesystem. The path-only calls near the end go through the
// folder-relative members with AT_FDCWD instead, and time() goes through now(). spawn() forks,
// leaves the child to exec_child and learns over a pipe whether the exec worked.
extern char** environ;

namespace velvio::platform {
namespace {

System& real_system() {
  static System real;
  return real;
}

// A function-local static is set up on first use, so os() finds the real system even when another
// file's static initializer calls it.
std::atomic<System*>& installed() {
  static std::atomic<System*> current{&real_system()};
  return current;
}

// In the new child, up to its exec: only calls that are safe after fork() in a threaded process.
// The child gets SIGKILL when the thread that started it ends (this process killed included), so
// no program keeps writing its output after us; that thread waits for it.
[[noreturn]] void exec_child(pid_t parent, const char* file, char* const* argv, int out, int err, int status) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // ended before the signal was armed
  const int null = ::open("/dev/null", O_RDONLY);
  // The copies dup2 makes do not carry close-on-exec, so descriptors 0, 1 and 2 stay open in the
  // program while the status pipe closes at the exec.
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    const int e = errno;
    (void)!::write(status, &e, sizeof e);
    ::_exit(127);
  }
  // The program starts with no blocked signals and the default SIGPIPE action, whatever this
  // process has set for itself.
  sigset_t none;
  // Blocked and ignored signals outlive an exec. With SIGPIPE still ignored, a program would not
  // be ended by writing to a pipe that nobody reads.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(file, argv, environ);
  // Reached only when execve fails. The raw errno goes to the parent, where spawn() returns it as
  // its own; the status 127 is reaped there and reaches no caller.
  const int e = errno;
  (void)!::write(status, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

// The acquire load makes a newly installed object's construction visible to the thread that reads
// its pointer. The object must outlive every call made through the returned reference.
System& os() { return *installed().load(std::memory_order_acquire); }

// Nested installations must end in reverse order, because the destructor puts back its own
// predecessor unconditionally: with B installed over A, ending B brings back A, and ending A
// brings back what was there before it.
InstalledSystem::InstalledSystem(System& system) : previous_(installed().exchange(&system)) {}

InstalledSystem::~InstalledSystem() { installed().store(previous_); }

// Without the leading `::` the name would find this member again and the call would recurse; the
// same holds for the forwards below.
int System::openat(int folder, const char* path, int flags, mode_t mode) { return ::openat(folder, path, flags, mode); }
int System::close(int fd) { return ::close(fd); }
ssize_t System::read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t System::pread(int fd, void* buffer, size_t size, off_t offset) { return ::pread(fd, buffer, size, offset); }
ssize_t System::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
ssize_t System::sendfile(int out, int in, off_t* offset, size_t size) { return ::sendfile(out, in, offset, size); }
int System::fsync(int fd) { return ::fsync(fd); }
int System::syncfs(int fd) { return ::syncfs(fd); }
int System::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int System::fstatat(int folder, const char* path, struct stat* st, int flags) {
  return ::fstatat(folder, path, st, flags);
}
int System::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int System::renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
  return ::renameat2(from_folder, from, to_folder, to, flags);
}
int System::linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  return ::linkat(from_folder, from, to_folder, to, flags);
}
int System::unlinkat(int folder, const char* path, int flags) { return ::unlinkat(folder, path, flags); }
int System::mkdirat(int folder, const char* path, mode_t mode) { return ::mkdirat(folder, path, mode); }
int System::symlinkat(const char* target, int folder, const char* link) { return ::symlinkat(target, folder, link); }
ssize_t System::readlinkat(int folder, const char* path, char* buffer, size_t size) {
  return ::readlinkat(folder, path, buffer, size);
}
int System::utimensat(int folder, const char* path, const struct timespec times[2], int flags) {
  return ::utimensat(folder, path, times, flags);
}
int System::fchmodat(int folder, const char* path, mode_t mode, int flags) {
  return ::fchmodat(folder, path, mode, flags);
}
int System::faccessat(int folder, const char* path, int mode, int flags) {
  return ::faccessat(folder, path, mode, flags);
}
int System::statfs(const char* path, struct statfs* st) { return ::statfs(path, st); }
int System::pipe2(int fds[2], int flags) { return ::pipe2(fds, flags); }
char* System::mkdtemp(char* name_template) { return ::mkdtemp(name_template); }
int System::mkstemp(char* name_template) { return ::mkstemp(name_template); }
DIR* System::fdopendir(int fd) { return ::fdopendir(fd); }

// False with a clear `ec` means the folder was already there, so failure shows in `ec`, not in the
// result. remove() below likewise returns false without an error when nothing has that name.
bool System::create_directories(const std::filesystem::path& path, std::error_code& ec) {
  return std::filesystem::create_directories(path, ec);
}
bool System::remove(const std::filesystem::path& path, std::error_code& ec) { return std::filesystem::remove(path, ec); }
uintmax_t System::remove_all(const std::filesystem::path& path, std::error_code& ec) {
  return std::filesystem::remove_all(path, ec);
}
// Gives bare names in no set order, without "." and "..". An error part way ends the loop and
// returns false, with the names read so far left in `names`.
bool System::list_folder(const std::filesystem::path& path, std::vector<std::string>& names, std::error_code& ec) {
  names.clear();
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return !ec;
}
std::filesystem::path System::canonical(const std::filesystem::path& path, std::error_code& ec) {
  return std::filesystem::canonical(path, ec);
}

// Returns only once the exec has succeeded or failed, so a missing or non-executable file shows
// here as -1 with errno set, not later as an exit status. On success the caller owns the child and
// must wait for it.
pid_t System::spawn(const char* file, char* const argv[], int out, int err) {
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return -1;
  // Taken before the fork so the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(parent, file, argv, out, err, status[1]);
  // Saved because close() may change errno. The parent's write end has to be closed before the
  // read below, which would otherwise never see the end of the pipe.
  const int fork_errno = errno;
  ::close(status[1]);
  if (pid < 0) {
    ::close(status[0]);
    errno = fork_errno;
    return -1;
  }
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(status[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  // Zero bytes mean the pipe closed without a report, normally through a successful exec. For a
  // missing file the child sends ENOENT (2), so the read returns sizeof(int) bytes and the failure
  // path below runs.
  if (got <= 0) return pid;
  int ignored;
  // The caller gets no pid for a failed start, so the child is reaped here, or it would stay a
  // zombie.
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  errno = exec_errno;
  return -1;
}

pid_t System::waitpid(pid_t pid, int* status, int options) { return ::waitpid(pid, status, options); }
int System::kill(pid_t pid, int signal) { return ::kill(pid, signal); }
int System::execv(const char* file, char* const argv[]) { return ::execv(file, argv); }

std::chrono::system_clock::time_point System::now() { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point System::steady_now() { return std::chrono::steady_clock::now(); }
void System::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }
// Returns true after the full duration and false once a stop is requested, at once if it already
// was. Nothing notifies the local condition variable, and the always-false predicate sends
// spurious wake-ups back to waiting, so only the stop token can end the sleep early.
bool System::sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any never_woken;
  std::unique_lock lock(mutex);
  never_woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

int System::open(const char* path, int flags, mode_t mode) { return openat(AT_FDCWD, path, flags, mode); }
int System::stat(const char* path, struct stat* st) { return fstatat(AT_FDCWD, path, st, 0); }
int System::lstat(const char* path, struct stat* st) { return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
// Flags of 0 give plain rename behaviour: an existing file at `to` is replaced.
int System::rename(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }
int System::unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }
time_t System::time() { return std::chrono::system_clock::to_time_t(now()); }
DIR* System::opendir(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // On success the DIR owns `fd` and closedir() closes it. On failure it is still ours, so it is
  // closed here with fdopendir's errno kept for the caller.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    const int e = errno;
    close(fd);
    errno = e;
  }
  return dir;
}

}  // namespace velvio::platform
