/*
 * Finds a camera's thumbnail without decoding anything: embedded_exif_thumbnail scans for the APP1
 * marker and passes what follows the Exif header to find_exif_thumbnail, which goes from IFD0 to
 * IFD1 and collects the offset and length there. Reads go through TiffReader, which yields none
 * past the end, so a truncated block ends the search. The result is a view into the caller's bytes
 * and lives no longer than they do.
 */
#include "image/exif_thumbnail.h"

#include <cstring>

namespace velvio::image {
namespace {

struct TiffReader {
  std::span<const uint8_t> data;
  bool little_endian;
  // The bytes 01 02 read as 0x0201 in an "II" block and as 0x0102 in an "MM" block.
  std::optional<uint32_t> u16(uint64_t at) const {
    if (at + 2 > data.size()) return std::nullopt;
    const uint8_t* p = data.data() + at;
    return little_endian ? uint32_t(p[0] | p[1] << 8) : uint32_t(p[0] << 8 | p[1]);
  }
  std::optional<uint32_t> u32(uint64_t at) const {
    if (at + 4 > data.size()) return std::nullopt;
    const uint8_t* p = data.data() + at;
    return little_endian ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                         : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  }
};

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> find_exif_thumbnail(std::span<const uint8_t> tiff) {
  if (tiff.size() < 8 || tiff[0] != tiff[1] || (tiff[0] != 'I' && tiff[0] != 'M')) return std::nullopt;
  const TiffReader in{tiff, tiff[0] == 'I'};
  auto ifd0 = in.u32(4);
  if (!ifd0 || *ifd0 >= tiff.size()) return std::nullopt;
  auto n0 = in.u16(*ifd0);
  if (!n0) return std::nullopt;
  // The link to IFD1 follows IFD0's two-byte count and its 12-byte entries: with IFD0 at 8 and 3
  // entries, it is at 8 + 2 + 36 = 46.
  auto ifd1 = in.u32(uint64_t(*ifd0) + 2 + 12 * uint64_t(*n0));
  if (!ifd1 || *ifd1 == 0 || *ifd1 >= tiff.size()) return std::nullopt;
  auto n1 = in.u16(*ifd1);
  if (!n1 || *n1 == 0) return std::nullopt;
  std::optional<uint32_t> offset, length;
  for (uint32_t k = 0; k < *n1; ++k) {
    const uint64_t entry = uint64_t(*ifd1) + 2 + 12 * uint64_t(k);
    auto tag = in.u16(entry);
    auto value = in.u32(entry + 8);
    if (!tag || !value) return std::nullopt;
    // Tags 0x0201 and 0x0202 hold the thumbnail's offset and length; if one is repeated, the last
    // wins.
    if (*tag == 0x0201) offset = value;
    if (*tag == 0x0202) length = value;
  }
  if (!offset || !length || *length == 0) return std::nullopt;
  return std::pair{*offset, *length};
}

std::optional<std::span<const uint8_t>> embedded_exif_thumbnail(std::span<const uint8_t> head) {
  if (head.size() <= 10) return std::nullopt;
  for (size_t i = 0; i + 11 <= head.size(); ++i) {
    if (head[i] != 0xFF || head[i + 1] != 0xE1) continue;
    if (std::memcmp(head.data() + i + 4, "Exif\0\0", 6) != 0) return std::nullopt;
    // Skips the marker (2 bytes), the segment length (2) and "Exif" with its two zeros (6).
    const size_t block = i + 10;
    auto found = find_exif_thumbnail(head.subspan(block));
    if (!found) return std::nullopt;
    // Summed in 64 bits so that large offsets cannot wrap. With the block at 12, offset 500 and
    // length 4000, `head` must hold 4512 bytes.
    const uint64_t end = uint64_t(block) + found->first + found->second;
    if (end > head.size()) return std::nullopt;
    return head.subspan(block + found->first, found->second);
  }
  return std::nullopt;
}

}  // namespace velvio::image
