#pragma once
// The per-format decoders behind decode_image (internal to src/image).
#include <cstdint>
#include <span>

#include "image/image.h"

namespace velvio::image::codecs {

Image decode_png(std::span<const uint8_t> data, uint64_t max_pixels);
Image decode_gif(std::span<const uint8_t> data, uint64_t max_pixels);
Image decode_webp(std::span<const uint8_t> data, uint64_t max_pixels);
Image decode_tiff(std::span<const uint8_t> data, uint64_t max_pixels);
Image decode_bmp(std::span<const uint8_t> data, uint64_t max_pixels);
Image decode_heif(std::span<const uint8_t> data, uint64_t max_pixels);

// Checks a picture's size against the limit; throws too_many_pixels.
void check_pixel_limit(uint64_t width, uint64_t height, uint64_t max_pixels);

}  // namespace velvio::image::codecs
