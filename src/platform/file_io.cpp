/*
 * Reads, replaces, moves and deletes files through the os() layer. Replacing content follows one
 * path: a temporary file is created in the destination's folder, filled, closed and renamed over
 * the old name, so a failure before the rename leaves the old file as it was. RealFolder holds a
 * folder's descriptor and reaches what lies below it with calls relative to that descriptor,
 * opening one component at a time and refusing links. Helpers that return false or -1 leave the
 * reason in errno, so callers must read it before they make another system call.
 */
#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/media_file.h"
#include "platform/system.h"
#include "utils/path_text.h"

namespace velvio::platform {
namespace {

// `err` is a parameter because some callers must clean up before they throw, and the cleanup may
// change errno. is_disk_failure later looks for the strerror text stored here.
Error errno_error(const std::string& what, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}", what, path.string()), {std::strerror(err)});
}

// Sole owner of a descriptor, with -1 for none. release() gives up ownership, so the destructor
// then closes nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) os().close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) os().close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, const std::filesystem::path& path, const uint8_t* data, size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked: if 4096 of 10000 are written, the next turn starts at
    // offset 4096 with 5904 left. An interrupted call is simply repeated.
    ssize_t n = os().write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

// A new file in the folder under a short random name (a name of its own would not fit beside a
// destination name of NAME_MAX bytes); never opened through a link.
std::pair<Fd, std::string> create_temporary(int folder, const std::filesystem::path& destination) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".velvio-tmp-";
    for (int i = 0; i < 12; ++i) name += kDigits[random() % 16];
    Fd fd(os().openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() >= 0) return {Fd(fd.release()), std::move(name)};
    // Only a name that is already taken is worth another random try; any other error would come
    // back each time.
    if (errno != EEXIST) break;
  }
  throw errno_error("Failed to create", destination, errno);
}

// Writes a new, uniquely named file in `folder` and renames it over `name` there.
void write_sibling_and_rename(int folder, const std::string& name, const std::filesystem::path& destination,
                              std::span<const uint8_t> data) {
  auto [fd, tmp] = create_temporary(folder, destination);
  // The mode given to openat is cut by the umask (077 would leave 0600); fchmod sets 0644 whatever
  // the umask is.
  os().fchmod(fd.get(), 0644);
  if (!write_all(fd.get(), destination, data.data(), data.size())) {
    int err = errno;
    os().unlinkat(folder, tmp.c_str(), 0);
    throw errno_error("Failed to write", destination, err);
  }
  // Closed before the rename, so that a write error reported only at close still leaves the
  // destination untouched. release() keeps the destructor from closing the same number again.
  if (os().close(fd.release()) != 0 || os().renameat2(folder, tmp.c_str(), folder, name.c_str(), 0) != 0) {
    int err = errno;
    os().unlinkat(folder, tmp.c_str(), 0);
    throw errno_error("Failed to write", destination, err);
  }
}

void write_sibling_and_rename(const std::filesystem::path& destination, std::span<const uint8_t> data) {
  // A bare name such as "a.jpg" has an empty parent, which open would reject, so the current
  // folder is used.
  const std::filesystem::path parent = destination.parent_path().empty() ? "." : destination.parent_path();
  Fd folder(os().open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) throw errno_error("Failed to create", destination, errno);
  write_sibling_and_rename(folder.get(), destination.filename().string(), destination, data);
}

// Opens `name` in `folder` as a folder, never through a link; made first when missing if `create`.
int open_subfolder(int folder, const std::string& name, bool create) {
  if (!utils::is_one_path_component(name)) {
    errno = EINVAL;
    return -1;
  }
  // EEXIST is accepted whatever holds the name; the openat below then refuses it if it is a link
  // or not a folder.
  if (create && os().mkdirat(folder, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return os().openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder that holds the relative path's last component, reached from `folder` one name at a
// time; -1 (errno set) when a component is a link, no folder, or not one plain name.
Fd open_parent_below(int folder, const std::filesystem::path& relative, bool create) {
  // Works on a duplicate, because each step closes the folder it came from and the caller's
  // descriptor must stay open.
  Fd current(::dup(folder));
  if (relative.is_absolute() || !relative.has_filename()) {
    errno = EINVAL;
    return Fd(-1);
  }
  // For "2024/06/a.jpg" this opens 2024, then 06 inside it, and returns 06. For "a.jpg" the loop
  // does not run and the duplicate of `folder` is returned.
  for (const auto& part : relative.parent_path()) {
    if (current.get() < 0) break;
    current = Fd(open_subfolder(current.get(), part.string(), create));
  }
  if (current.get() >= 0 && !utils::is_one_path_component(relative.filename().string())) {
    errno = EINVAL;
    return Fd(-1);
  }
  return Fd(current.release());
}

// Empties the open folder `folder` (its fd is taken over and closed): files and links are
// unlinked, folders emptied the same way and removed. False, with errno set, at the first failure.
bool remove_contents(int folder) {
  // On success the listing owns the fd, and closedir closes it; only when fdopendir fails is it
  // closed by hand.
  DIR* listing = os().fdopendir(folder);
  if (!listing) {
    os().close(folder);
    return false;
  }
  bool all = true;
  int failure = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (os().unlinkat(folder, name.c_str(), 0) == 0) continue;
    // unlinkat without AT_REMOVEDIR refuses a folder with one of these codes. Trying it first
    // means a link is removed as a link and never opened.
    if (errno == EISDIR || errno == EPERM) {
      const int below = open_subfolder(folder, name, false);
      if (below >= 0 && remove_contents(below) && os().unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) continue;
    }
    // The loop goes on with the remaining names, so as much as possible is removed; errno ends up
    // as that of the last failure.
    all = false;
    failure = errno;
  }
  ::closedir(listing);
  // Set last because closedir and the later removals may have changed errno.
  errno = failure;
  return all;
}

}  // namespace

bool is_disk_failure(const std::exception& e) {
  const std::string text = full_message(e);
  // The errors carry text and no errno number, so the system's wording for each code is searched
  // for in the whole message.
  for (int code : {ENOSPC, EDQUOT, EIO}) {
    if (text.find(std::strerror(code)) != std::string::npos) return true;
  }
  return false;
}

namespace {
std::optional<struct stat> metadata(std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) {
    errno = ENOENT;
    return std::nullopt;
  }
  struct stat st {};
  // A string_view need not end with a NUL, so the path is copied into a string for the system
  // call.
  if (os().fstatat(AT_FDCWD, std::string(path).c_str(), &st, flags) != 0) return std::nullopt;
  return st;
}
}  // namespace

std::optional<struct stat> file_metadata(std::string_view path) { return metadata(path, 0); }
std::optional<struct stat> link_metadata(std::string_view path) { return metadata(path, AT_SYMLINK_NOFOLLOW); }

std::optional<uint64_t> regular_file_size(const std::filesystem::path& path) {
  const auto st = file_metadata(path.native());
  if (!st) return std::nullopt;
  if (!S_ISREG(st->st_mode)) {
    errno = S_ISDIR(st->st_mode) ? EISDIR : ENOTSUP;  // as std::filesystem::file_size says
    return std::nullopt;
  }
  return static_cast<uint64_t>(st->st_size);
}

std::vector<std::string> names_in_folder(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error code is dropped, so a folder that cannot be opened looks the same to the caller as
  // an empty one.
  os().list_folder(folder, names, ec);
  return names;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  Fd fd(os().open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = os().read(fd.get(), buffer, sizeof buffer);
    // Only a read of 0 bytes marks the end; a short read just means another turn. On a real error
    // the text gathered so far is discarded.
    if (n == 0) return text;
    if (n > 0) text.append(buffer, size_t(n));
    else if (errno != EINTR) return std::nullopt;
  }
}

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path, size_t limit) {
  return MediaFile::open(path).read_head(limit);
}

void write_file_atomically(const std::filesystem::path& destination, std::span<const uint8_t> data) {
  write_sibling_and_rename(destination, data);
}

void move_file_into_place(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (os().rename(source.c_str(), destination.c_str()) == 0) return;
  // EXDEV means the two paths lie on different file systems, where rename cannot work. The copy
  // holds the whole file in memory, and the source is unlinked only after the new file is in
  // place, so a throw before that leaves the source intact.
  if (errno != EXDEV) throw errno_error("Failed to move file to", destination, errno);
  auto data = read_file_bytes(source);
  write_sibling_and_rename(destination, data);
  os().unlink(source.c_str());
}

RealFolder RealFolder::open(const std::filesystem::path& root, const std::filesystem::path& below, bool create) {
  const std::filesystem::path path = below.empty() ? root : root / below;
  Fd folder(os().open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) throw errno_error("Failed to open folder", root, errno);
  for (const auto& part : below) {
    // Iterating a path such as "a/" yields an empty last part, which names no folder to open.
    if (part.empty() || part == ".") continue;
    folder = Fd(open_subfolder(folder.get(), part.string(), create));
    if (folder.get() >= 0) continue;
    // A link or a plain file in the way shows up as ELOOP or ENOTDIR; EINVAL comes from
    // open_subfolder for a part that is not a single name.
    if (errno == ELOOP || errno == ENOTDIR || errno == EINVAL)
      throw Error(fmt::format("{} is not a real folder under {}", utils::quoted_path(path.string()), utils::quoted_path(root.string())));
    throw errno_error("Failed to open folder", path, errno);
  }
  return RealFolder(path, folder.release());
}

RealFolder RealFolder::open_exact(const std::filesystem::path& folder) {
  const auto normal = utils::normal_absolute_path(folder.native());
  Fd fd(os().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw errno_error("Failed to open folder", folder, errno);
  // The path the system gives the opened folder: its real path.
  char real[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd.get());
  // Asks about the descriptor already held, so the answer concerns the very folder that was
  // opened. If /photos is a link to /mnt/disk, opening /photos/2024 gives /mnt/disk/2024 here and
  // is refused. readlinkat adds no NUL, hence the length `n` in the comparison.
  const ssize_t n = os().readlinkat(AT_FDCWD, link.c_str(), real, PATH_MAX);
  if (!normal || n <= 0 || std::string_view(real, size_t(n)) != *normal)
    throw Error(fmt::format("Folder {} is reached through a link", utils::quoted_path(folder.string())));
  return RealFolder(folder, fd.release());
}

// The moved-from object is left with -1, so its destructor does not close the descriptor now held
// here.
RealFolder::RealFolder(RealFolder&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

RealFolder::~RealFolder() {
  if (fd_ >= 0) os().close(fd_);
}

// Nothing is created on the way, and a failure of any kind counts as absent. A link whose target
// is gone still counts as present.
bool RealFolder::has(const std::filesystem::path& relative) const {
  Fd parent = open_parent_below(fd_, relative, false);
  struct stat st {};
  return parent.get() >= 0 &&
         os().fstatat(parent.get(), relative.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void RealFolder::move_file_in(const std::filesystem::path& source, const std::filesystem::path& relative) const {
  Fd parent = open_parent_below(fd_, relative, true);
  if (parent.get() < 0) throw errno_error("Failed to move file to", path_ / relative, errno);
  if (os().renameat2(AT_FDCWD, source.c_str(), parent.get(), relative.filename().c_str(), 0) == 0) return;
  if (errno != EXDEV) throw errno_error("Failed to move file to", path_ / relative, errno);
  // Writes through the parent already held, so the destination path is not resolved a second time
  // after the check.
  write_sibling_and_rename(parent.get(), relative.filename().string(), path_ / relative, read_file_bytes(source));
  os().unlink(source.c_str());
}

MediaFile RealFolder::open_file(const std::filesystem::path& relative) const {
  Fd parent = open_parent_below(fd_, relative, false);
  if (parent.get() < 0) throw errno_error("Failed to open", path_ / relative, errno);
  return MediaFile::open_in(parent.get(), relative.filename().string(), path_ / relative);
}

bool RealFolder::remove_file(const std::filesystem::path& relative) const {
  Fd parent = open_parent_below(fd_, relative, false);
  // Without AT_REMOVEDIR a folder at this path is refused; whole folders go through remove_folder.
  return parent.get() >= 0 && os().unlinkat(parent.get(), relative.filename().c_str(), 0) == 0;
}

std::optional<struct stat> RealFolder::entry_metadata(const std::string& name) const {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW covers only the last component, so a name with a slash could pass through
  // a link on the way; hence the check first.
  if (!utils::is_one_path_component(name) || os().fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

bool RealFolder::remove_folder(const std::string& name) const {
  const int folder = open_subfolder(fd_, name, false);
  // remove_contents closes `folder` in every case, so it is not closed here. The last step fails
  // if something was added to the folder in the meantime.
  return folder >= 0 && remove_contents(folder) && os().unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0;
}

std::vector<std::string> RealFolder::names() const {
  std::vector<std::string> names;
  // A fresh open of "." has its own read position, so each call lists from the start, and closedir
  // leaves `fd_` open. A dup would share the position with `fd_`.
  const int listing_fd = os().openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return names;
  DIR* listing = os().fdopendir(listing_fd);
  if (!listing) {
    os().close(listing_fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

bool RealFolder::touch(const std::string& name) const {
  // The first entry is the access time, left as it is; the second is the write time. With these
  // special nanosecond values the seconds are ignored.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (!utils::is_one_path_component(name)) {
    errno = EINVAL;
    return false;
  }
  return os().utimensat(fd_, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

void RealFolder::flush() const {
  // fsync on a folder covers its entries, such as a finished rename, but not the content of the
  // files in it.
  if (os().fsync(fd_) != 0) throw Error(std::strerror(errno));
}

void RealFolder::flush_file_system() const {
  if (os().syncfs(fd_) != 0) throw Error(std::strerror(errno));
}

}  // namespace velvio::platform
