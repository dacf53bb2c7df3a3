#pragma once
// Whole-file reads and writes that never leave a torn file behind.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace velvio::utils {

// A path's metadata, following links; none (with errno set) when it cannot be read. A path with a
// NUL byte names no file: the system would read the shorter path before the NUL instead.
std::optional<struct stat> file_metadata(std::string_view path);

// The bytes of a regular file as it was when opened (utils/media_file.h: anything else is refused
// and nothing past the size is read); at most `limit` bytes from its start when a limit is given.
// Throws Error.
std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path, size_t limit = SIZE_MAX);

// Writes `data` to a new file in the destination's folder and renames it over the destination,
// so a reader (or a second writer) sees either the old file or the complete new one. Throws Error.
void write_file_atomically(const std::filesystem::path& destination, std::span<const uint8_t> data);

// Moves a finished file over the destination in one step: a rename when both lie on one file
// system, else a copy into the destination's folder followed by a rename. Throws Error.
void move_file_into_place(const std::filesystem::path& source, const std::filesystem::path& destination);

// The program's file writers (write_file_atomically here, platform/output_file.h) ask before each
// write how many of `bytes` to `path` fit: all of them, unless an InjectedWriteFault covers the
// path's folder. Writers treat fewer as the system's "No space left on device" (ENOSPC).
size_t room_to_write(const std::filesystem::path& path, size_t bytes);

// True when `e` (or a cause under it) is the system's report of a failing disk: no space, no
// quota left, or an input/output error. Such a failure says nothing of the file being written.
bool is_disk_failure(const std::exception& e);

// For tests: while one lives, the folder (and everything under it) takes `room` more bytes through
// the writers above; then, as `fault` says, it is full (ENOSPC), or this process is killed
// (SIGKILL) in the middle of that write. One at a time.
class InjectedWriteFault {
 public:
  enum class Fault { DiskFull, Kill };
  InjectedWriteFault(const std::filesystem::path& folder, uint64_t room, Fault fault = Fault::DiskFull);
  ~InjectedWriteFault();
  InjectedWriteFault(const InjectedWriteFault&) = delete;
  InjectedWriteFault& operator=(const InjectedWriteFault&) = delete;
};

}  // namespace velvio::utils
