/*
 * Turns encoded pictures into Image objects. The entry points settle the format, wrap the memory
 * or the opened file in a ByteSource and meet in decode_source, which picks the decoder. WebP and
 * BMP need one contiguous block, so for files encoded_size_bound first works out how much to read.
 * The size check and budget reservation that decoders use are also here; the reservation's cost
 * per pixel is a per-thread value that DecodeShare replaces for a while. to_rgb is a separate step
 * for callers that need exactly three channels.
 */
#include "image/decode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "image/codecs.h"
#include "image/jpeg.h"
#include "image/pixel_budget.h"
#include "platform/media_file.h"

namespace velvio::image {

void codecs::check_pixel_limit(uint64_t width, uint64_t height, uint64_t max_pixels) {
  if (width == 0 || height == 0) throw Error(fmt::format("Image has no pixels ({}x{})", width, height));
  // Each side is compared before the product, so with a limit below 2^32 the multiplication cannot
  // wrap. Otherwise 2^32 x 2^32 would come out as 0 and pass.
  if (width > max_pixels || height > max_pixels || width * height > max_pixels)
    throw too_many_pixels(width, height, max_pixels);
}

namespace {
// Per thread, so a DecodeShare on one thread does not change what decodes on another reserve.
thread_local uint64_t bytes_per_decoded_pixel = kPeakBytesPerPixel;
}  // namespace

uint64_t codecs::decode_share(uint64_t pixels) { return pixels * bytes_per_decoded_pixel; }

// Keeps the value it replaces, so nested shares work as long as they end in reverse order on the
// thread that made them.
codecs::DecodeShare::DecodeShare(uint64_t bytes_per_pixel) : previous_(bytes_per_decoded_pixel) {
  bytes_per_decoded_pixel = bytes_per_pixel;
}

codecs::DecodeShare::~DecodeShare() { bytes_per_decoded_pixel = previous_; }

PixelBudget::Lease codecs::reserve_pixels(uint64_t width, uint64_t height, uint64_t max_pixels) {
  // Must come first: it bounds the product passed to decode_share, and a picture over the limit
  // fails at once instead of waiting for budget.
  check_pixel_limit(width, height, max_pixels);
  return decode_budget().reserve(codecs::decode_share(width * height));
}

namespace {

// No bounds check; the caller must know that the bytes up to at + 3 exist.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint32_t le16(std::span<const uint8_t> b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }

[[noreturn]] void unknown_format() { throw Error("The image format could not be determined"); }

// Decodes from a source with the given decoder.
Image decode_source(const ByteSource& source, Format format, uint64_t max_pixels) {
  switch (format) {
    case Format::Jpeg:
      if (source.file()) return decode_jpeg_file(*source.file(), {.max_pixels = max_pixels});
      return decode_jpeg(source.memory(), {.max_pixels = max_pixels});
    case Format::Png: return codecs::decode_png(source, max_pixels);
    case Format::Gif: return codecs::decode_gif(source, max_pixels);
    case Format::Tiff: return codecs::decode_tiff(source, max_pixels);
    case Format::Heif: return codecs::decode_heif(source, max_pixels);
    case Format::WebP:
    case Format::Bmp: {
      // Declared outside the file branch because `bytes` points into it until the decoder returns.
      std::vector<uint8_t> read;
      std::span<const uint8_t> bytes = source.memory();
      if (const platform::MediaFile* file = source.file()) {
        // Two reads: 64 bytes to learn the bound from the header, then everything up to that bound
        // from the start again.
        read = file->read_head(size_t(codecs::encoded_size_bound(file->read_head(64), file->size())));
        bytes = read;
      }
      return format == Format::WebP ? codecs::decode_webp(bytes, max_pixels) : codecs::decode_bmp(bytes, max_pixels);
    }
    case Format::Unknown: break;
  }
  unknown_format();
}

}  // namespace

uint64_t codecs::encoded_size_bound(std::span<const uint8_t> head, uint64_t file_size) {
  uint64_t bound = head.size();
  if (head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0) {
    // The RIFF size field does not count the 8 bytes of tag and size before it.
    bound = uint64_t(le32(head, 4)) + 8;
  } else if (head.size() >= 30 && head[0] == 'B' && head[1] == 'M') {
    const uint32_t header_size = le32(head, 14);
    uint64_t width = 0, height = 0, bits = 0;
    if (header_size == 12) {
      width = le16(head, 18), height = uint64_t(std::abs(int16_t(le16(head, 20)))), bits = le16(head, 24);
    } else {
      width = uint64_t(std::abs(int64_t(int32_t(le32(head, 18))))), height = uint64_t(std::abs(int64_t(int32_t(le32(head, 22)))));
      bits = le16(head, 28);
    }
    if (width * height <= kMaxPixels && bits <= 32) {
      // Rows are padded to four bytes; run-length coding can take up to twice a row, plus its markers.
      const uint64_t row = (width * bits + 31) / 32 * 4;
      // A 100x50 picture at 24 bits with its pixels at offset 54 has rows of 300 bytes, giving 54
      // + 2 * 302 * 50 + 2 = 30256.
      bound = uint64_t(le32(head, 10)) + 2 * (row + 2) * height + 2;
    }
  }
  // The fields come from the file and may claim anything, so the result is capped at the real file
  // size.
  return std::min(std::max<uint64_t>(bound, head.size()), file_size);
}

Image decode_image(std::span<const uint8_t> data, Format format, uint64_t max_pixels) {
  if (format == Format::Unknown) unknown_format();
  return decode_source(ByteSource(data), format, max_pixels);
}

Image decode_image_file(const std::filesystem::path& path, Format format, uint64_t max_pixels) {
  // Refused before the file is opened, so an unknown format is reported even when the path does
  // not exist.
  if (format == Format::Unknown) unknown_format();
  const auto file = platform::MediaFile::open(path);
  return decode_source(ByteSource(file), format, max_pixels);
}

Image decode_media_file(const platform::MediaFile& file, Format format, uint64_t max_pixels) {
  if (format == Format::Unknown) unknown_format();
  return decode_source(ByteSource(file), format, max_pixels);
}

Image decode_image_file(const std::filesystem::path& path, uint64_t max_pixels) {
  const auto file = platform::MediaFile::open(path);
  // Content wins over the extension, so a PNG named .jpg decodes as PNG. The same open file serves
  // both the detection and the decode.
  Format format = decoder_for(sniff_format(file.read_head(16)));
  if (format == Format::Unknown) format = decoder_for(format_for_path(path.native()));
  if (format == Format::Unknown) unknown_format();
  return decode_source(ByteSource(file), format, max_pixels);
}

// Three-channel input is returned as it is. Grey is repeated into all three channels, and
// transparency is blended onto white.
Image to_rgb(Image image) {
  if (image.channels == 3) return image;
  Image out(image.width, image.height, 3);
  const size_t count = size_t(image.width) * image.height;
  const uint8_t* src = image.pixels.data();
  uint8_t* dst = out.pixels.data();
  const bool alpha = image.channels == 2 || image.channels == 4;
  const uint32_t colours = image.channels < 3 ? 1 : 3;
  for (size_t i = 0; i < count; ++i, src += image.channels, dst += 3) {
    const uint32_t a = alpha ? src[colours] : 255;
    for (uint32_t k = 0; k < 3; ++k) {
      const uint32_t v = src[colours == 1 ? 0 : k];
      // Adding 127 rounds to the nearest value: black at alpha 128 gives (0 + 255 * 127 + 127) /
      // 255 = 127. At alpha 255 the sample comes out unchanged.
      dst[k] = uint8_t((v * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return out;
}

}  // namespace velvio::image
