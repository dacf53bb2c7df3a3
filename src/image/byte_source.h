#pragma once
// Where a decoder reads a picture's encoded bytes from: a block of memory, or a library file read
// piece by piece as the decoder asks (so a large or sparse file is never copied whole, and nothing
// past the file's size is read). One object per decode; not shared between threads.
#include <cstdint>
#include <span>

#include "platform/media_file.h"

namespace velvio::image {

class ByteSource {
 public:
  explicit ByteSource(std::span<const uint8_t> memory) : memory_(memory), size_(memory.size()) {}
  explicit ByteSource(const platform::MediaFile& file) : file_(&file), size_(file.size()) {}

  uint64_t size() const { return size_; }
  // The file behind the source; none for memory.
  const platform::MediaFile* file() const { return file_; }
  // The bytes themselves for memory; empty for a file.
  std::span<const uint8_t> memory() const { return memory_; }

  // Copies up to out.size() bytes from `offset`; fewer at the end, and 0 when the file cannot be
  // read (decoders then see a truncated picture and fail with their own message).
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const noexcept;

 private:
  std::span<const uint8_t> memory_;
  const platform::MediaFile* file_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace velvio::image
