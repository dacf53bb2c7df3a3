#pragma once
// The SHA-256 digest of a file's content, read in bounded memory whatever the file's size.
#include <filesystem>
#include <string>

namespace velvio::utils {

// 64 lower-case hexadecimal digits. Throws Error with the system's text when the file cannot be
// opened or read (anything but a regular file is refused, utils/media_file.h).
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace velvio::utils
