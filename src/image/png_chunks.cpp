// The chunks of a PNG file; see png_chunks.h.
#include "image/png_chunks.h"

#include <array>

namespace velvio::image {
namespace {

constexpr uint64_t kMaxPngChunkLength = 0x7fffffff;  // the largest the format allows

// Most significant byte first: 00 00 01 02 gives 258.
uint32_t big_endian_u32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool is_chunk_type(const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    const bool letter = (p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z');
    if (!letter) return false;
  }
  return true;
}

// Both sources read with read_at(offset, span) and stop at size().
template <typename Source>
bool walk(const Source& source, const std::function<bool(const PngChunk&)>& visit) {
  std::array<uint8_t, 8> start{};
  if (source.read_at(0, start) != start.size() ||
      std::string_view(reinterpret_cast<const char*>(start.data()), start.size()) != kPngSignature)
    return false;
  uint64_t offset = kPngSignature.size();
  // 12 bytes are the smallest chunk: length, type and CRC around no data.
  for (size_t chunks = 0; chunks < kMaxPngChunks && offset + 12 <= source.size(); ++chunks) {
    std::array<uint8_t, 8> head{};
    if (source.read_at(offset, head) != head.size() || !is_chunk_type(head.data() + 4)) return false;
    const uint64_t length = big_endian_u32(head.data());
    // The loop condition keeps offset below size(), so the subtraction cannot wrap: with 100 bytes
    // left, a length of 88 passes and 89 ends the walk.
    if (length > kMaxPngChunkLength || length + 12 > source.size() - offset) return false;
    const std::string_view type(reinterpret_cast<const char*>(head.data() + 4), 4);
    // A visitor's stop gives false, just as a broken file does, so a caller that stops on purpose
    // must note its own finding.
    if (!visit(PngChunk{type, offset, length + 12})) return false;
    if (type == "IEND") return true;
    // A chunk with 13 data bytes at offset 8 takes 25 bytes, so the next starts at 33.
    offset += length + 12;
  }
  // The bytes or the chunk limit ran out before IEND.
  return false;
}

}  // namespace

bool walk_png_chunks(const platform::MediaFile& file, const std::function<bool(const PngChunk&)>& visit) {
  return walk(file, visit);
}

bool walk_png_chunks(const ByteSource& source, const std::function<bool(const PngChunk&)>& visit) {
  return walk(source, visit);
}

bool is_png_metadata_chunk(std::string_view type) {
  return type == "eXIf" || type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "tIME";
}

}  // namespace velvio::image
