#pragma once
// SHA-256 digests: of content that arrives in pieces, and of a file's content read in bounded memory
// whatever the file's size.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace velvio::platform {

// A digest fed piece by piece. Throws Error "Failed to start SHA-256" when the digest cannot be made.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // 64 lower-case hexadecimal digits of everything fed so far; the digest is finished after it.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64 lower-case hexadecimal digits. Throws Error with the system's text when the file cannot be
// opened or read (anything but a regular file is refused, platform/media_file.h).
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace velvio::platform
