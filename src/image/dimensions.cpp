/*
 * Finds a picture's size or sample depth from its header. Both public functions follow the same
 * path: open the file, read its first kHeadSize bytes, detect the format from them and branch.
 * PNG, GIF, BMP and WebP are answered from those bytes, TIFF goes through libtiff, and JPEG and
 * HEIF have readers that take the path. The inner functions may throw; the public ones turn
 * exceptions into no size or a depth of 8.
 */
#include "image/dimensions.h"

#include <tiffio.h>
#include <webp/decode.h>

#include <cstdarg>
#include <vector>

#include "image/decode.h"
#include "image/heif.h"
#include "image/jpeg.h"
#include "platform/media_file.h"

namespace velvio::image {
namespace {

// Enough for every fixed-place header below, and for the WebP chunk headers that libwebp reads.
constexpr size_t kHeadSize = 4096;

// These readers do not check bounds, so each caller tests the head's length first.
uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The type sits at offset 12, after 8 signature bytes and a 4-byte length. The height ends at byte
// 24, hence the minimum length.
std::optional<Dimensions> png_dimensions(const std::vector<uint8_t>& head) {
  // The signature, then the IHDR chunk: length, type, width, height (big-endian).
  if (head.size() < 24 || be32(head, 12) != 0x49484452) return std::nullopt;
  return Dimensions{be32(head, 16), be32(head, 20)};
}

// Bytes 6 to 9 hold the logical screen size, which can differ from the size of a frame.
std::optional<Dimensions> gif_dimensions(const std::vector<uint8_t>& head) {
  if (head.size() < 10) return std::nullopt;
  return Dimensions{le16(head, 6), le16(head, 8)};
}

std::optional<Dimensions> bmp_dimensions(const std::vector<uint8_t>& head) {
  // Enough for both layouts: the longer one ends with the height at bytes 22 to 25.
  if (head.size() < 26) return std::nullopt;
  if (le32(head, 14) == 12) return Dimensions{le16(head, 18), le16(head, 20)};  // the old core header
  // Read as signed, then widened to 64 bits before negation, because the lowest 32-bit value has
  // no positive counterpart in 32 bits.
  const auto width = static_cast<int32_t>(le32(head, 18)), height = static_cast<int32_t>(le32(head, 22));
  // A negative height marks rows stored top-down.
  return Dimensions{uint32_t(width < 0 ? -int64_t(width) : width), uint32_t(height < 0 ? -int64_t(height) : height)};
}

std::optional<Dimensions> webp_dimensions(const std::vector<uint8_t>& head) {
  int width = 0, height = 0;
  // libwebp returns 0 when the bytes are not a valid WebP header or are too few.
  if (!WebPGetInfo(head.data(), head.size(), &width, &height)) return std::nullopt;
  return Dimensions{uint32_t(width), uint32_t(height)};
}

// A nonzero return tells libtiff that the message is dealt with, so its global handlers do not
// print it.
int ignore_tiff_message(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The file's first TIFF directory, quietly; null when it cannot be read.
TIFF* open_tiff(const platform::MediaFile& file) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, ignore_tiff_message, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_tiff_message, nullptr);
  // The handlers must be set before this call, since opening already parses the directory and may
  // report problems. The caller owns the handle and must close it with TIFFClose.
  TIFF* tif = TIFFOpenExt(file.proc_path().c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  return tif;
}

std::optional<Dimensions> tiff_dimensions(const platform::MediaFile& file) {
  TIFF* tif = open_tiff(file);
  if (!tif) return std::nullopt;
  // TIFFGetField is variadic and writes through the pointer, so these must be exactly 32 bits
  // wide; the compiler would not catch a wrong type.
  uint32_t width = 0, height = 0;
  const bool found = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  // Closed before the result is tested, so both ways out release the handle.
  TIFFClose(tif);
  if (!found) return std::nullopt;
  return Dimensions{width, height};
}

std::optional<Dimensions> dimensions_of(const std::filesystem::path& path) {
  const auto file = platform::MediaFile::open(path);
  const std::vector<uint8_t> head = file.read_head(kHeadSize);
  // Goes by content alone; unlike decode_image_file, it does not fall back on the extension.
  switch (decoder_for(sniff_format(head))) {
    case Format::Jpeg: {
      auto [width, height] = read_jpeg_dimensions(path);
      return Dimensions{width, height};
    }
    case Format::Png: return png_dimensions(head);
    case Format::Gif: return gif_dimensions(head);
    case Format::Bmp: return bmp_dimensions(head);
    case Format::WebP: return webp_dimensions(head);
    case Format::Tiff: return tiff_dimensions(file);
    case Format::Heif:
      if (auto size = heif_dimensions(path)) return Dimensions{size->first, size->second};
      return std::nullopt;
    case Format::Unknown: break;
  }
  return std::nullopt;
}

uint32_t bits_of(const std::filesystem::path& path) {
  const auto file = platform::MediaFile::open(path);
  const std::vector<uint8_t> head = file.read_head(kHeadSize);
  switch (decoder_for(sniff_format(head))) {
    case Format::Png:  // IHDR's bit depth follows the width and height
      // The depth is byte 24, so one byte more is needed than for the size. A shorter or different
      // header counts as 8.
      return head.size() > 24 && be32(head, 12) == 0x49484452 ? head[24] : 8;
    case Format::Tiff: {
      TIFF* tif = open_tiff(file);
      if (!tif) return 8;
      // Must be 16 bits wide, as libtiff writes this tag through a uint16_t pointer.
      uint16_t bits = 8;
      // When the tag is absent this gives the TIFF default of 1, not the 8 set above.
      TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
      TIFFClose(tif);
      return bits;
    }
    case Format::Heif: return heif_bits_per_sample(path).value_or(8);
    default: return 8;
  }
}

}  // namespace

uint32_t read_bits_per_sample(const std::filesystem::path& path) {
  try {
    return bits_of(path);
  } catch (const std::exception&) {
    return 8;
  }
}

std::optional<Dimensions> read_image_dimensions(const std::filesystem::path& path) {
  // Every format's result passes the same filter here. The product is taken in 64 bits, where two
  // 32-bit sides cannot overflow.
  try {
    // A header may claim any size; one that no decoder would open is no size at all.
    auto size = dimensions_of(path);
    if (size && size->width > 0 && size->height > 0 &&
        uint64_t(size->width) * size->height <= kMaxPixels)
      return size;
  } catch (const std::exception&) {
    let_go("an unreadable file or header has no dimensions to show");
  }
  return std::nullopt;
}

}  // namespace velvio::image
