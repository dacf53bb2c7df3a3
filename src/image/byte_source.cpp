/*
 * Serves reads from a memory block or an opened file by one rule: the count is clipped to the
 * source's size, and a read that throws counts as 0 bytes.
 */
#include "image/byte_source.h"

#include <algorithm>
#include <cstring>

namespace velvio::image {

size_t ByteSource::read_at(uint64_t offset, std::span<uint8_t> out) const noexcept {
  if (offset >= size_) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  if (!file_) {
    std::memcpy(out.data(), memory_.data() + offset, n);
    return n;
  }
  try {
    return file_->read_at(offset, out.first(n));
  } catch (...) {
    return 0;
  }
}

}  // namespace velvio::image
