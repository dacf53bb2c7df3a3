#pragma once
// The program's one way to the operating system: files, processes and the clock. Each call goes
// to the installed System, the real one unless a test has put a stand-in in its place, so a test
// can make a disk fill up, a read fail or a file answer slowly at the very calls the program
// makes, without root or a special file system. The calls keep the system's own shape: -1 (or
// false, or a null pointer) with errno set on failure.
//
// Thread-safe: the real system keeps no state. install() is for tests: a stand-in is put in
// place before the work it watches starts and taken away after that work ends.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace velvio::platform {

class System {
 public:
  virtual ~System() = default;

  // Files, as the system calls of the same names; `folder` is an open folder or AT_FDCWD.
  virtual int openat(int folder, const char* path, int flags, mode_t mode = 0);
  virtual int close(int fd);
  virtual ssize_t read(int fd, void* buffer, size_t size);
  virtual ssize_t pread(int fd, void* buffer, size_t size, off_t offset);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual ssize_t sendfile(int out, int in, off_t* offset, size_t size);
  virtual int fsync(int fd);
  virtual int syncfs(int fd);
  virtual int fstat(int fd, struct stat* st);
  virtual int fstatat(int folder, const char* path, struct stat* st, int flags);
  virtual int fchmod(int fd, mode_t mode);
  virtual int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags);
  virtual int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags);
  virtual int unlinkat(int folder, const char* path, int flags);
  virtual int mkdirat(int folder, const char* path, mode_t mode);
  virtual int symlinkat(const char* target, int folder, const char* link);
  virtual ssize_t readlinkat(int folder, const char* path, char* buffer, size_t size);
  virtual int utimensat(int folder, const char* path, const struct timespec times[2], int flags);
  virtual int fchmodat(int folder, const char* path, mode_t mode, int flags);
  virtual int faccessat(int folder, const char* path, int mode, int flags);
  virtual int statfs(const char* path, struct statfs* st);
  virtual int pipe2(int fds[2], int flags);
  virtual char* mkdtemp(char* name_template);
  virtual int mkstemp(char* name_template);
  virtual DIR* fdopendir(int fd);

  // Whole-tree operations, as std::filesystem's functions of the same names (error-code forms).
  virtual bool create_directories(const std::filesystem::path& path, std::error_code& ec);
  virtual bool remove(const std::filesystem::path& path, std::error_code& ec);
  virtual uintmax_t remove_all(const std::filesystem::path& path, std::error_code& ec);
  // The names in a folder, "." and ".." left out; false (ec set) when it cannot be read.
  virtual bool list_folder(const std::filesystem::path& path, std::vector<std::string>& names, std::error_code& ec);
  virtual std::filesystem::path canonical(const std::filesystem::path& path, std::error_code& ec);

  // Processes. Starts `file` with `argv` (null-terminated), standard input from /dev/null and
  // standard output and error on `out` and `err`; the program gets SIGKILL when the calling thread
  // ends. Returns its id, or -1 with errno set when it could not be started (exec failed too).
  virtual pid_t spawn(const char* file, char* const argv[], int out, int err);
  virtual pid_t waitpid(pid_t pid, int* status, int options);
  virtual int kill(pid_t pid, int signal);
  // Replaces this process with `file` (execv); returns only on failure, -1 with errno set.
  virtual int execv(const char* file, char* const argv[]);

  // The clock: the wall time, the monotonic time for intervals, and waiting.
  virtual std::chrono::system_clock::time_point now();
  virtual std::chrono::steady_clock::time_point steady_now();
  virtual void sleep_for(std::chrono::nanoseconds duration);
  // Waits for the duration or until `stop` is asked, whichever comes first; false when stopped.
  virtual bool sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop);

  // Shorthands over the calls above, relative to the working folder.
  int open(const char* path, int flags, mode_t mode = 0);
  int stat(const char* path, struct stat* st);
  int lstat(const char* path, struct stat* st);
  int rename(const char* from, const char* to);
  int unlink(const char* path);
  // opendir(3): the folder opened (links followed) for listing; null with errno set.
  DIR* opendir(const char* path);
  // The wall time in whole seconds, as time(2).
  time_t time();
};

// The installed system. Cheap: one atomic load.
System& os();

// Puts `system` in place of the installed one while the object lives (tests), then puts the
// previous one back.
class InstalledSystem {
 public:
  explicit InstalledSystem(System& system);
  ~InstalledSystem();
  InstalledSystem(const InstalledSystem&) = delete;
  InstalledSystem& operator=(const InstalledSystem&) = delete;

 private:
  System* previous_;
};

}  // namespace velvio::platform
