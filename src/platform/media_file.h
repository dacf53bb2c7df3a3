#pragma once
// The one way the program opens a file of the library to read it. Only a regular file is read:
// the open never blocks (a named pipe without a writer, a device or a socket would hold the
// caller, and with it a lock or a worker, for good), and reads stop at the size the file had when
// it was opened (a file that grows, or a device that never ends, is read no further). Anything
// else is an error of that one item. Safe to use from any thread; one object per reader.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velvio::platform {

class MediaFile {
 public:
  // Opens `path` (links followed) for reading. Throws Error "Failed to open {path}" with the
  // system's reason, or "Not a regular file: {path}" for a folder, pipe, device or socket.
  static MediaFile open(const std::filesystem::path& path);
  // Opens the entry `name` of the open folder `folder` the same way, but a link at its place is
  // refused, never followed; `shown` is the path that errors name.
  static MediaFile open_in(int folder, const std::string& name, const std::filesystem::path& shown);

  MediaFile(MediaFile&& other) noexcept;
  MediaFile& operator=(MediaFile&& other) noexcept;
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;
  ~MediaFile();

  int fd() const { return fd_; }
  // The size when opened; no read goes past it.
  uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

  // Reads up to out.size() bytes at `offset`; fewer at the end of the file (0 past it). Throws Error.
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const;
  // The first min(limit, size) bytes (fewer if the file shrank). Throws Error.
  std::vector<uint8_t> read_head(size_t limit) const;
  // Hands the whole file to `piece` in order, a buffer's worth at a time. Throws Error.
  void read_pieces(std::span<uint8_t> buffer, const std::function<void(std::span<const uint8_t>)>& piece) const;

  // A name under /proc that opens this very file, for libraries that open files by name
  // themselves: they then read what was checked here, even if the path changes meanwhile.
  std::string proc_path() const;

 private:
  static MediaFile open_at(int folder, const std::string& name, const std::filesystem::path& shown, int flags);
  MediaFile(int fd, uint64_t size, std::filesystem::path path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  std::filesystem::path path_;
};

}  // namespace velvio::platform
