#pragma once
// A stand-in for the operating system (platform/system.h) that passes every call to the real one,
// except where a test has planted a fault: calls on files at or below a path fail with the
// system's error (after some bytes went through, for writes), wait first (a slow disk, or one held
// until the test lets it go), or kill this process in the middle of a write. Installed while the
// object lives; safe on any thread.
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system.h"

namespace velvio::test {

class FaultySystem : public platform::System {
 public:
  // The calls a fault is planted on. A copy inside the system (sendfile) is a Read of its source
  // and a Write of its destination; a Stat is a look-up of a path's metadata or real path.
  enum class Call { Open, Read, Write, Sync, Rename, Remove, MakeFolder, Stat };

  struct Fault {
    Call call = Call::Write;
    std::filesystem::path under;        // the file or folder the fault covers (and everything below)
    int error = 0;                      // the errno of the failing call; 0: the call goes through
    uint64_t room = 0;                  // Write: the bytes that still land before the fault
    std::chrono::milliseconds delay{0};  // each covered call waits this long first
    bool kill = false;                  // Write: SIGKILL instead of the error, once the room is used
    bool held = false;                  // each covered call waits until release()
  };

  // A full disk at `folder` after `room` more bytes, or the process killed there.
  static Fault disk_full(const std::filesystem::path& folder, uint64_t room = 0) {
    return {Call::Write, folder, ENOSPC, room};
  }
  static Fault killed_while_writing(const std::filesystem::path& folder, uint64_t room) {
    return {Call::Write, folder, ENOSPC, room, {}, true};
  }

  FaultySystem();
  explicit FaultySystem(Fault fault) : FaultySystem() { add(std::move(fault)); }
  ~FaultySystem() override;
  FaultySystem(const FaultySystem&) = delete;
  FaultySystem& operator=(const FaultySystem&) = delete;

  void add(Fault fault);
  // How many calls a fault has met so far.
  size_t hits() const;
  // Lets the calls held by a fault go on, and those after them pass without waiting.
  void release();

  int openat(int folder, const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buffer, size_t size) override;
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  ssize_t sendfile(int out, int in, off_t* offset, size_t size) override;
  int fsync(int fd) override;
  int syncfs(int fd) override;
  int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) override;
  int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) override;
  int unlinkat(int folder, const char* path, int flags) override;
  int mkdirat(int folder, const char* path, mode_t mode) override;
  int fstatat(int folder, const char* path, struct stat* st, int flags) override;
  std::filesystem::path canonical(const std::filesystem::path& path, std::error_code& ec) override;
  bool create_directories(const std::filesystem::path& path, std::error_code& ec) override;
  bool remove(const std::filesystem::path& path, std::error_code& ec) override;
  uintmax_t remove_all(const std::filesystem::path& path, std::error_code& ec) override;

 private:
  // How many of `size` bytes the call may pass on (all when no fault covers it); 0 with errno set
  // when it must fail. Waits first when a covered fault says so.
  size_t allowed(Call call, const std::filesystem::path& path, size_t size);
  bool fails(Call call, const std::filesystem::path& path);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Fault> faults_;
  size_t hits_ = 0;
  bool released_all_ = false;
  platform::InstalledSystem installed_;
};

}  // namespace velvio::test
