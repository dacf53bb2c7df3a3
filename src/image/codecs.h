#pragma once
// The per-format decoders behind decode_image (internal to src/image).
#include <cstdint>
#include <span>

#include "image/byte_source.h"
#include "image/image.h"

namespace velvio::image::codecs {

// PNG, GIF, TIFF and HEIF read their source piece by piece.
Image decode_png(const ByteSource& source, uint64_t max_pixels);
Image decode_gif(const ByteSource& source, uint64_t max_pixels);
Image decode_tiff(const ByteSource& source, uint64_t max_pixels);
Image decode_heif(const ByteSource& source, uint64_t max_pixels);
// WebP and BMP decode from memory; a file's bytes are read first, no more than the picture's
// header says it needs (encoded_size_bound).
Image decode_webp(std::span<const uint8_t> data, uint64_t max_pixels);
Image decode_bmp(std::span<const uint8_t> data, uint64_t max_pixels);

// How many bytes from a WebP or BMP file's start its picture can need at most, by its header (at
// least the header's own bytes); the file size when the header tells nothing.
uint64_t encoded_size_bound(std::span<const uint8_t> head, uint64_t file_size);

// Checks a picture's size against the limit; throws too_many_pixels.
void check_pixel_limit(uint64_t width, uint64_t height, uint64_t max_pixels);
// Checks the size as check_pixel_limit does, then waits for the picture's share of the decode
// budget (image/pixel_budget.h). Every decoder takes it from the header it has read, before it
// allocates, and hands it to the picture it returns.
PixelBudget::Lease reserve_pixels(uint64_t width, uint64_t height, uint64_t max_pixels);

// The bytes a decode of `pixels` reserves on the calling thread: kPeakBytesPerPixel each, or what
// a DecodeShare in force on this thread says.
uint64_t decode_share(uint64_t pixels);

// While alive, decodes on the thread that made it reserve `bytes_per_pixel` per pixel. For callers
// that keep working copies of the full-size picture beside it (rendering edits, then resizing and
// encoding), so the decoded picture's lease covers their whole peak: such a caller holds one
// reservation, never a second one while waiting (which could wait forever on other holders).
class DecodeShare {
 public:
  explicit DecodeShare(uint64_t bytes_per_pixel);
  ~DecodeShare();
  DecodeShare(const DecodeShare&) = delete;
  DecodeShare& operator=(const DecodeShare&) = delete;

 private:
  uint64_t previous_;
};

}  // namespace velvio::image::codecs
