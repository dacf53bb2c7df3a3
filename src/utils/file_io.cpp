/*
 * Reads files whole and replaces them by way of a temporary sibling, which is renamed over the
 * destination only after every byte is written and its descriptor closed. Before each write, the
 * loop asks room_to_write how much may go, and there an injected fault can make a folder look full
 * or kill the process. That fault is one process-wide object behind a mutex, with an atomic flag
 * that lets ordinary writers skip the lock. System failures become an Error whose cause is the
 * strerror text, and is_disk_failure later recognises a failing disk by searching for that same
 * text.
 */
#include "utils/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "utils/media_file.h"

namespace velvio::utils {
namespace {

Error errno_error(const std::string& what, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}", what, path.string()), {std::strerror(err)});
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close the descriptor a second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, const std::filesystem::path& path, const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t room = room_to_write(path, size);
    if (room == 0) {
      // room_to_write does not report through errno, yet the caller builds its message from it, so
      // it is set here.
      errno = ENOSPC;
      return false;
    }
    ssize_t n = ::write(fd, data, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Writes a new, uniquely named file beside `destination` and renames it over the destination.
void write_sibling_and_rename(const std::filesystem::path& destination, std::span<const uint8_t> data) {
  // For "/a/b.txt" the template is "/a/.b.txt.tmp-XXXXXX"; staying in the same folder keeps the
  // later rename within one file system.
  std::string tmp = (destination.parent_path() / ("." + destination.filename().string() + ".tmp-XXXXXX")).string();
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) throw errno_error("Failed to create", destination, errno);
  ::fchmod(fd.get(), 0644);
  if (!write_all(fd.get(), destination, data.data(), data.size())) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    throw errno_error("Failed to write", destination, err);
  }
  // Close can report a delayed write error, so it is checked, and a failed close skips the rename
  // and leaves the old destination in place.
  if (::close(fd.release()) != 0 || ::rename(tmp.c_str(), destination.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw errno_error("Failed to write", destination, err);
  }
}

struct WriteFault {
  std::mutex mutex;
  std::atomic<bool> set{false};
  std::string folder;  // with a trailing "/"
  uint64_t room = 0;
  InjectedWriteFault::Fault fault = InjectedWriteFault::Fault::DiskFull;
};

WriteFault& write_fault() {
  static WriteFault fault;
  return fault;
}

}  // namespace

bool is_disk_failure(const std::exception& e) {
  const std::string text = full_message(e);
  for (int code : {ENOSPC, EDQUOT, EIO}) {
    if (text.find(std::strerror(code)) != std::string::npos) return true;
  }
  return false;
}

size_t room_to_write(const std::filesystem::path& path, size_t bytes) {
  WriteFault& f = write_fault();
  // A relaxed read is enough: the flag is checked again under the mutex before the other fields
  // are used.
  if (!f.set.load(std::memory_order_relaxed)) return bytes;
  std::lock_guard lock(f.mutex);
  // The folder ends in "/", so "/a/b/" covers "/a/b/c" but not "/a/bc".
  if (!f.set || !path.lexically_normal().string().starts_with(f.folder)) return bytes;
  // With room 10 and 25 bytes asked, this grants 10 and leaves 0; the next call grants nothing or,
  // for Kill, raises SIGKILL.
  const size_t fits = size_t(std::min<uint64_t>(bytes, f.room));
  f.room -= fits;
  if (fits < bytes && f.fault == InjectedWriteFault::Fault::Kill) {
    // What fits lands first (the next write dies), so the kill finds the file torn.
    return fits > 0 ? fits : (::raise(SIGKILL), 0);
  }
  return fits;
}

InjectedWriteFault::InjectedWriteFault(const std::filesystem::path& folder, uint64_t room, Fault fault) {
  WriteFault& f = write_fault();
  std::lock_guard lock(f.mutex);
  f.folder = (folder.lexically_normal() / "").string();
  f.room = room;
  f.fault = fault;
  f.set = true;
}

InjectedWriteFault::~InjectedWriteFault() {
  WriteFault& f = write_fault();
  std::lock_guard lock(f.mutex);
  f.set = false;
}

std::optional<struct stat> file_metadata(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    errno = ENOENT;
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path, size_t limit) {
  return MediaFile::open(path).read_head(limit);
}

void write_file_atomically(const std::filesystem::path& destination, std::span<const uint8_t> data) {
  write_sibling_and_rename(destination, data);
}

void move_file_into_place(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return;
  // EXDEV means two file systems, where rename cannot work; only then is the content copied, and
  // the source is removed after the copy is in place.
  if (errno != EXDEV) throw errno_error("Failed to move file to", destination, errno);
  auto data = read_file_bytes(source);
  write_sibling_and_rename(destination, data);
  ::unlink(source.c_str());
}

}  // namespace velvio::utils
