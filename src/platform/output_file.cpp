// Exclusive creation of output files under free names; see output_file.h.
#include "platform/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <charconv>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/file_io.h"
#include "platform/media_file.h"
#include "platform/system.h"
#include "utils/path_text.h"
#include "utils/utf8.h"

namespace velvio::platform {
namespace fs = std::filesystem;

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) os().close(fd_);
}

void OutputFile::write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = os().write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error(std::strerror(n < 0 ? errno : EIO));
    done += size_t(n);
  }
}

std::string OutputFile::open_file_path() const { return fmt::format("/proc/self/fd/{}", fd_); }

void OutputFile::flush() {
  if (os().fsync(fd_) != 0) throw Error(std::strerror(errno));
}

void OutputFile::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && os().close(fd) != 0 && errno != EINTR) throw Error(std::strerror(errno));
}

namespace {

// The new file `name` in the folder, or -1 when the name is taken. Throws Error for any other failure.
int create_exclusive(const RealFolder& folder, const std::string& name) {
  const int fd = os().openat(folder.descriptor(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno != EEXIST) throw Error(std::strerror(errno));
  return fd;
}

// Tries name, then the numbered names, then the time-stamped one, in turn; `take` returns true
// when it took the candidate. Throws Error "File exists" when every candidate is taken.
void try_candidates(std::string_view name, const std::function<bool(const std::string&)>& take) {
  // A name from a device, a server or the catalogue never reaches outside the folder.
  if (!utils::is_one_path_component(name)) throw Error(fmt::format("Invalid file name: {}", utils::quoted_path(name)));
  if (take(std::string(name))) return;
  const fs::path as_path(std::string{name});
  std::string stem = as_path.stem().string(), ext = as_path.extension().string();
  if (stem.empty()) stem = "file";
  // The stem is shortened (between characters) where a numbered name would pass the longest name
  // a folder takes.
  auto candidate = [&](auto n) {
    const std::string suffix = fmt::format("_{}{}", n, ext);
    const size_t room = NAME_MAX > suffix.size() ? NAME_MAX - suffix.size() : 0;
    return std::string(utils::utf8_prefix(stem, room)) + suffix;
  };
  for (int n = 1; n <= 9999; ++n) {
    if (take(candidate(n))) return;
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          os().now().time_since_epoch()).count();
  if (take(candidate(millis))) return;
  throw Error(std::strerror(EEXIST));
}

// Moves `from` to `to` in the folder unless `to` exists: false when it does. Throws Error for any
// other failure.
bool move_no_replace(const RealFolder& folder, const std::string& from, const std::string& to) {
  const int at = folder.descriptor();
  if (os().renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw Error(std::strerror(errno));
  // No RENAME_NOREPLACE on this file system: a link never replaces either.
  if (os().linkat(at, from.c_str(), at, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    throw Error(std::strerror(errno));
  }
  os().unlinkat(at, from.c_str(), 0);
  return true;
}

std::string temporary_name(std::string_view prefix) {
  static std::atomic<uint64_t> next{0};
  return fmt::format("{}.{}-{}.part", prefix, ::getpid(), next++);
}

}  // namespace

OutputFile unique_output_path(const RealFolder& folder, std::string_view name) {
  std::optional<OutputFile> out;
  try_candidates(name, [&](const std::string& candidate) {
    const int fd = create_exclusive(folder, candidate);
    if (fd >= 0) out.emplace(folder, candidate, fd);
    return fd >= 0;
  });
  return std::move(*out);
}

fs::path temporary_output_path(const fs::path& folder, std::string_view prefix) {
  return folder / temporary_name(prefix);
}

OutputFile temporary_output(const RealFolder& folder, std::string_view prefix) {
  while (true) {
    std::string name = temporary_name(prefix);
    const int fd = create_exclusive(folder, name);
    if (fd >= 0) return OutputFile(folder, std::move(name), fd);
  }
}

void remove_leftover_temporaries(const RealFolder& folder, std::string_view prefix) {
  for (const std::string& name : folder.names()) {
    if (!name.starts_with(prefix) || !name.ends_with(".part")) continue;
    // "<prefix>....<pid>-<n>.part": the process id follows the last "." before ".part".
    const std::string_view core = std::string_view(name).substr(0, name.size() - 5);
    const size_t dot = core.rfind('.');
    if (dot == std::string_view::npos || dot < prefix.size()) continue;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(core.data() + dot + 1, core.data() + core.size(), pid);
    if (error != std::errc() || end == core.data() + core.size() || *end != '-' || pid <= 0) continue;
    if (os().kill(pid, 0) == 0 || errno != ESRCH) continue;  // its writer still runs
    folder.remove_file(name);
  }
}

std::vector<fs::path> taken_names(const RealFolder& folder, std::string_view name) {
  std::vector<fs::path> taken;
  try {
    try_candidates(name, [&](const std::string& candidate) {
      if (!folder.entry_metadata(candidate)) return true;
      taken.push_back(folder.path() / candidate);
      return false;
    });
  } catch (const Error&) {
    let_go("an unusable name or every name taken: the names found so far");
  }
  return taken;
}

fs::path publish_unique(const RealFolder& folder, const std::string& temp, std::string_view name) {
  fs::path taken;
  try_candidates(name, [&](const std::string& candidate) {
    if (!move_no_replace(folder, temp, candidate)) return false;
    taken = folder.path() / candidate;
    return true;
  });
  return taken;
}

namespace {

void copy_permissions(const platform::MediaFile& from, OutputFile& to) {
  struct stat st{};
  if (os().fstat(from.fd(), &st) == 0) os().fchmod(to.fd(), st.st_mode & 07777);
}

}  // namespace

void copy_file_into(const fs::path& source, OutputFile& output) {
  const auto file = platform::MediaFile::open(source);
  off_t offset = 0;
  const off_t size = off_t(file.size());
  while (offset < size) {
    const ssize_t n = os().sendfile(output.fd(), file.fd(), &offset, size_t(size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(std::strerror(errno));
    if (n == 0) break;  // the source shrank
  }
  copy_permissions(file, output);
}

void copy_file_into(const fs::path& source, OutputFile& output, platform::Sha256& digest, std::vector<uint8_t>& buffer) {
  const auto file = platform::MediaFile::open(source);
  if (buffer.empty()) buffer.resize(size_t{256} << 10);
  // Each piece is copied inside the kernel, then read back from the new file (still in memory) into
  // the digest: the hash is that of the bytes written, and no byte is copied in from user memory.
  off_t offset = 0;
  const off_t size = off_t(file.size());
  while (offset < size) {
    const off_t start = offset;
    const ssize_t n = os().sendfile(output.fd(), file.fd(), &offset, std::min(buffer.size(), size_t(size - offset)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(std::strerror(errno));
    if (n == 0) break;  // the source shrank
    for (off_t done = 0; done < n;) {
      const ssize_t got = os().pread(output.fd(), buffer.data(), size_t(n - done), start + done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw Error(std::strerror(got < 0 ? errno : EIO));
      digest.update(buffer.data(), size_t(got));
      done += got;
    }
  }
  copy_permissions(file, output);
}

}  // namespace velvio::platform
