/*
 * Opens library files for reading and reads them by position, within the size recorded at opening.
 * Both ways of opening go through open_at, which checks the opened descriptor itself rather than
 * the path, so the file that was checked is the file that is read. The object owns its descriptor
 * and passes it on when moved.
 */
#include "platform/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/system.h"

namespace velvio::platform {

MediaFile MediaFile::open(const std::filesystem::path& path) { return open_at(AT_FDCWD, path.native(), path, 0); }

MediaFile MediaFile::open_in(int folder, const std::string& name, const std::filesystem::path& shown) {
  return open_at(folder, name, shown, O_NOFOLLOW);
}

MediaFile MediaFile::open_at(int folder, const std::string& name, const std::filesystem::path& shown, int flags) {
  // c_str() would end at the null character, so "a.jpg\0x" would open "a.jpg"; such a name is
  // reported as not found instead.
  if (name.find('\0') != std::string::npos) {
    throw Error(fmt::format("Failed to open {}", shown.string()), {std::strerror(ENOENT)});
  }
  // O_NONBLOCK: opening a pipe without a writer returns at once instead of waiting for one.
  const int fd = os().openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
  if (fd < 0) throw Error(fmt::format("Failed to open {}", shown.string()), {std::strerror(errno)});
  struct stat st {};
  if (os().fstat(fd, &st) != 0) {
    // Saved because the close may change errno.
    const int err = errno;
    os().close(fd);
    throw Error(fmt::format("Failed to open {}", shown.string()), {std::strerror(err)});
  }
  if (!S_ISREG(st.st_mode)) {
    os().close(fd);
    throw Error(fmt::format("Not a regular file: {}", shown.string()));
  }
  // Regular files never block; reads through libraries that expect blocking semantics must not
  // see EAGAIN, so the flag goes again.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return MediaFile(fd, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)), shown);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has a single
// owner.
MediaFile::MediaFile(MediaFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

MediaFile& MediaFile::operator=(MediaFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep its number.
  if (this != &other) {
    if (fd_ >= 0) os().close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

MediaFile::~MediaFile() {
  if (fd_ >= 0) os().close(fd_);
}

size_t MediaFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  // Also keeps the unsigned subtraction below from wrapping round.
  if (offset >= size_) return 0;
  // For a size of 100, an offset of 90 and a buffer of 32, only 10 bytes are wanted.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  size_t done = 0;
  while (done < want) {
    // pread may return fewer bytes than asked, hence the loop, and it leaves the descriptor's file
    // position alone.
    const ssize_t n = os().pread(fd_, out.data() + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("Failed to read {}", path_.string()), {std::strerror(errno)});
    }
    if (n == 0) break;  // the file shrank since it was opened
    done += static_cast<size_t>(n);
  }
  return done;
}

void MediaFile::read_pieces(std::span<uint8_t> buffer,
                            const std::function<void(std::span<const uint8_t>)>& piece) const {
  for (uint64_t offset = 0;;) {
    const size_t n = read_at(offset, buffer);
    // An empty buffer also ends here, without a single call to `piece`.
    if (n == 0) return;
    // The next round overwrites the same buffer, so `piece` must use or copy the bytes before it
    // returns.
    piece(buffer.first(n));
    offset += n;
  }
}

std::vector<uint8_t> MediaFile::read_head(size_t limit) const {
  // Sized by the smaller of the two, so a generous limit costs no more memory than the file's
  // size; the resize then cuts it to what was really read.
  std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(limit, size_)));
  out.resize(read_at(0, out));
  return out;
}

// The name holds only in this process and only while this object keeps the descriptor open.
std::string MediaFile::proc_path() const { return fmt::format("/proc/self/fd/{}", fd_); }

}  // namespace velvio::platform
