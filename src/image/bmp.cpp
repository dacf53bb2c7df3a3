// BMP: Windows and OS/2 headers; 1, 4, 8, 16, 24 and 32 bits per pixel; uncompressed, bit-field
// and run-length (RLE8, RLE4) data; rows bottom-up or top-down.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "image/codecs.h"
#include "core/error.h"

namespace velvio::image::codecs {
namespace {

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

// Little-endian reads at absolute file offsets. A read past the end throws instead of returning a
// partial value, so header parsing needs no length checks of its own. fail() is declared to return
// uint32_t only so that it can stand in the conditional expressions.
struct Bytes {
  std::span<const uint8_t> data;
  uint32_t u16(size_t at) const { return at + 2 <= data.size() ? uint32_t(data[at] | data[at + 1] << 8) : fail(); }
  uint32_t u32(size_t at) const {
    return at + 4 <= data.size() ? uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
                                       uint32_t(data[at + 3]) << 24
                                 : fail();
  }
  [[noreturn]] static uint32_t fail() { throw Error("BMP file is truncated"); }
};

// One colour channel described by a bit mask of a 16- or 32-bit pixel.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  explicit Channel(uint32_t m = 0) : mask(m) {
    // Mask 0x03E0 gives shift 5 and max 31, so a field value of 16 scales to 16 * 255 / 31 = 131
    // and 31 scales to 255. An empty mask leaves max at 0, which makes the channel read as 0 and
    // avoids a division by zero.
    if (m) shift = std::countr_zero(m), max = m >> shift;
  }
  uint8_t operator()(uint32_t pixel) const {
    return max ? uint8_t(((pixel & mask) >> shift) * 255u / max) : 0;
  }
};

}  // namespace

Image decode_bmp(std::span<const uint8_t> data, uint64_t max_pixels) {
  Bytes in{data};
  // 26 bytes is exactly where the 12-byte header's last field, the depth at offset 24, ends.
  if (data.size() < 26 || data[0] != 'B' || data[1] != 'M') throw Error("Not a BMP file");
  const uint32_t pixel_offset = in.u32(10);
  const uint32_t header_size = in.u32(14);
  int64_t width = 0, height = 0;
  uint32_t bits = 0, compression = kRgb, palette_size = 0, palette_entry = 4;
  std::array<uint32_t, 4> masks{};  // R, G, B, A
  if (header_size == 12) {  // OS/2 core header
    width = in.u16(18), height = int16_t(in.u16(20)), bits = in.u16(24), palette_entry = 3;
  } else if (header_size >= 40) {
    width = int32_t(in.u32(18)), height = int32_t(in.u32(22)), bits = in.u16(28), compression = in.u32(30);
    palette_size = in.u32(46);
    if (compression == kBitFields || compression == kAlphaBitFields) {
      // Masks follow a 40-byte header; later headers hold them in the same place.
      masks = {in.u32(54), in.u32(58), in.u32(62), compression == kAlphaBitFields || header_size >= 56 ? in.u32(66) : 0};
    }
  } else {
    throw Error(fmt::format("Unsupported BMP header of {} bytes", header_size));
  }
  // The sign has to be saved before it is dropped. The 64-bit type lets even the lowest 32-bit
  // height be negated.
  const bool top_down = height < 0;
  height = top_down ? -height : height;
  if (width <= 0 || height <= 0) throw Error("BMP picture has no pixels");
  // Taken before the palette and the picture are allocated, so an oversized header is refused
  // while it has cost nothing. The lease moves into the picture below and stays with it.
  PixelBudget::Lease lease = reserve_pixels(uint64_t(width), uint64_t(height), max_pixels);

  const bool rle = compression == kRle8 || compression == kRle4;
  const bool fields = compression == kBitFields || compression == kAlphaBitFields;
  // Each run-length scheme is accepted at one depth only, which lets the run decoder below tell
  // the two apart by testing bits alone.
  if (!(compression == kRgb || (compression == kRle8 && bits == 8) || (compression == kRle4 && bits == 4) ||
        (fields && (bits == 16 || bits == 32))))
    throw Error(fmt::format("Unsupported BMP compression {} at {} bits per pixel", compression, bits));
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    throw Error(fmt::format("Unsupported BMP depth of {} bits per pixel", bits));

  // The palette follows the header (and the masks of a 40-byte header with bit fields).
  std::vector<std::array<uint8_t, 3>> palette;
  if (bits <= 8) {
    // A stated palette size of 0 means the full 2^bits entries, 16 for a 4-bit picture. Larger
    // claims are capped at 256.
    size_t count = palette_size ? std::min<size_t>(palette_size, 256) : size_t(1) << bits;
    size_t at = 14 + size_t(header_size) + (header_size == 40 && fields ? 12 : 0);
    // Entries are 4 bytes apart, or 3 after the 12-byte header, but only 3 bytes are used. A
    // palette cut off by the end of the file keeps the entries that are complete.
    for (size_t i = 0; i < count && at + i * palette_entry + 3 <= data.size(); ++i) {
      const uint8_t* p = data.data() + at + i * palette_entry;
      // Stored as blue, green, red, so the order is turned round here.
      palette.push_back({p[2], p[1], p[0]});
    }
    if (palette.empty()) throw Error("BMP palette is missing");
  }
  if (!fields) {
    // Without bit fields the layout is fixed: five bits per colour at 16 bits, one byte per colour
    // at 32.
    if (bits == 16) masks = {0x7C00, 0x03E0, 0x001F, 0};
    if (bits == 32) masks = {0xFF0000, 0xFF00, 0xFF, 0};
  }
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]);

  Image rgb(uint32_t(width), uint32_t(height), 3);
  rgb.budget = std::move(lease);
  // Writes one pixel of a run. Runs and skips can lead outside the picture, so such pixels are
  // dropped here while the caller goes on counting. An index beyond the palette takes its last
  // entry; the palette is known not to be empty by now.
  auto put_index = [&](int64_t x, int64_t row, uint32_t index) {
    if (x >= width || row >= height) return;
    const auto& c = palette[std::min<size_t>(index, palette.size() - 1)];
    uint8_t* p = rgb.at(uint32_t(x), uint32_t(top_down ? row : height - 1 - row));
    p[0] = c[0], p[1] = c[1], p[2] = c[2];
  };

  if (rle) {
    // Pixels the runs skip stay black.
    size_t at = pixel_offset;
    int64_t x = 0, row = 0;
    while (row < height) {
      if (at + 2 > data.size()) break;  // a missing end marker ends the picture
      uint8_t count = data[at], value = data[at + 1];
      at += 2;
      if (count > 0) {
        // For 8 bits the pair 3, 5 gives three pixels of index 5. For 4 bits the two halves of the
        // value alternate, high half first: count 5 with 0x12 gives 1, 2, 1, 2, 1.
        for (int i = 0; i < count; ++i, ++x)
          put_index(x, row, bits == 8 ? value : (i % 2 == 0 ? value >> 4 : value & 0x0F));
      } else if (value == 0) {
        x = 0, ++row;
      } else if (value == 1) {
        break;
      } else if (value == 2) {
        if (at + 2 > data.size()) break;
        // A skip moves right and on by whole rows without drawing. It may carry row past the
        // height, which ends the loop.
        x += data[at], row += data[at + 1];
        at += 2;
      } else {
        // A literal run of `value` pixels. At 4 bits two pixels share a byte, so 5 pixels take 3
        // bytes.
        size_t bytes = bits == 8 ? value : (size_t(value) + 1) / 2;
        if (at + bytes > data.size()) throw Error("BMP run is truncated");
        for (int i = 0; i < value; ++i, ++x)
          put_index(x, row, bits == 8 ? data[at + size_t(i)] : (i % 2 == 0 ? data[at + size_t(i / 2)] >> 4 : data[at + size_t(i / 2)] & 0x0F));
        // Literal runs are padded to an even length: 3 bytes advance by 4. Without this the next
        // pair would be read one byte off.
        at += (bytes + 1) & ~size_t(1);
      }
    }
    return rgb;
  }

  // Rows are padded to whole 32-bit words: 5 pixels at 24 bits are 120 bits, which becomes 16
  // bytes.
  const size_t stride = ((size_t(width) * bits + 31) / 32) * 4;
  // The offset is tested first so that the subtraction cannot wrap. After this check the row loop
  // can read without further bounds tests.
  if (pixel_offset > data.size() || stride * size_t(height) > data.size() - pixel_offset)
    throw Error("BMP pixel data is truncated");
  for (int64_t row = 0; row < height; ++row) {
    const uint8_t* src = data.data() + pixel_offset + size_t(row) * stride;
    uint8_t* dst = rgb.row(uint32_t(top_down ? row : height - 1 - row));
    for (int64_t x = 0; x < width; ++x, dst += 3) {
      switch (bits) {
        case 1:
        case 4:
        case 8: {
          size_t bit = size_t(x) * bits;
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte
          // 1, shift 8 - 4 - 4 = 0, the low half.
          uint32_t index = (src[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
          const auto& c = palette[std::min<size_t>(index, palette.size() - 1)];
          dst[0] = c[0], dst[1] = c[1], dst[2] = c[2];
          break;
        }
        case 24: dst[0] = src[x * 3 + 2], dst[1] = src[x * 3 + 1], dst[2] = src[x * 3]; break;
        case 16:
        case 32: {
          uint32_t pixel = bits == 16 ? uint32_t(src[x * 2] | src[x * 2 + 1] << 8)
                                      : uint32_t(src[x * 4]) | uint32_t(src[x * 4 + 1]) << 8 |
                                            uint32_t(src[x * 4 + 2]) << 16 | uint32_t(src[x * 4 + 3]) << 24;
          dst[0] = red(pixel), dst[1] = green(pixel), dst[2] = blue(pixel);
          break;
        }
      }
    }
  }
  return rgb;
}

}  // namespace velvio::image::codecs
