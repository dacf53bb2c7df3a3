#pragma once
// Whole-file reads and writes that never leave a torn file behind.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace velvio::utils {

// The file's bytes; at most `limit` bytes from its start when a limit is given. Throws Error.
std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path, size_t limit = SIZE_MAX);

// Writes `data` to a new file in the destination's folder and renames it over the destination,
// so a reader (or a second writer) sees either the old file or the complete new one. Throws Error.
void write_file_atomically(const std::filesystem::path& destination, std::span<const uint8_t> data);

// Moves a finished file over the destination in one step: a rename when both lie on one file
// system, else a copy into the destination's folder followed by a rename. Throws Error.
void move_file_into_place(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace velvio::utils
