#pragma once
// A stand-in for the operating system (platform/system.h) that passes every call to the real one,
// except where a test has planted a fault: calls on files at or below a path fail with the
// system's error (after some bytes went through, for writes), wait first (a slow disk, or a gate
// the test opens), or kill this process in the middle of a write. Installed while the object
// lives; safe on any thread.
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system.h"

namespace velvio::test {

class FaultySystem : public platform::System {
 public:
  // The calls a fault is planted on. A copy inside the system (sendfile) is a Read of its source
  // and a Write of its destination.
  enum class Call { Open, Read, Write, Sync, Rename, Remove, MakeFolder };

  struct Fault {
    Call call = Call::Write;
    std::filesystem::path under;        // the file or folder the fault covers (and everything below)
    int error = 0;                      // the errno of the failing call; 0: the call goes through
    uint64_t room = 0;                  // Write: the bytes that still land before the fault
    std::chrono::milliseconds delay{0};  // each covered call waits this long first
    bool kill = false;                  // Write: SIGKILL instead of the error, once the room is used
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
  // Covered calls run `gate` first, on their own thread: a test holds them there until it lets go.
  void add_gate(Call call, std::filesystem::path under, std::function<void()> gate);
  // How many calls a fault has met so far.
  size_t hits() const;

  int openat(int folder, const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buffer, size_t size) override;
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  ssize_t sendfile(int out, int in, off_t* offset, size_t size) override;
  int fsync(int fd) override;
  int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) override;
  int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) override;
  int unlinkat(int folder, const char* path, int flags) override;
  int mkdirat(int folder, const char* path, mode_t mode) override;
  bool create_directories(const std::filesystem::path& path, std::error_code& ec) override;
  bool remove(const std::filesystem::path& path, std::error_code& ec) override;
  uintmax_t remove_all(const std::filesystem::path& path, std::error_code& ec) override;

 private:
  // How many of `size` bytes the call may pass on (all when no fault covers it); 0 with errno set
  // when it must fail. Waits first when a covered fault says so.
  size_t allowed(Call call, const std::filesystem::path& path, size_t size);
  bool fails(Call call, const std::filesystem::path& path);

  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  struct Gate {
    Call call;
    std::filesystem::path under;
    std::function<void()> wait;
  };
  std::vector<Gate> gates_;
  size_t hits_ = 0;
  platform::InstalledSystem installed_;
};

}  // namespace velvio::test
