#pragma once
// Whole-file reads and writes that never leave a torn file behind.
#include <cstdint>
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

}  // namespace velvio::utils
