#pragma once
// Files made at test time.
#include <filesystem>
#include <fstream>
#include <string>

namespace velvio::test {

// Writes `size` bytes to the file, creating its folders.
inline void write_file(const std::filesystem::path& path, size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

}  // namespace velvio::test
