#pragma once
// Files made at test time.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace velvio::test {

// Writes `size` bytes to the file, creating its folders; the file's path.
inline std::string write_file(const std::filesystem::path& path, size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  return path.string();
}

// Writes the text to the file, creating its folders.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace velvio::test
