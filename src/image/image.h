#pragma once
// A decoded picture: 8-bit samples, rows top to bottom, pixels left to right, channels interleaved.
// Decoders produce RGB (3 channels), or RGBA (4) for a picture with transparency; alpha is straight
// (not premultiplied). Grey (1 channel) is kept only where a picture must be saved in its own
// colour type.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/pixel_budget.h"

namespace velvio::image {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;
  // A full-size decoded picture's share of the decode budget (image/pixel_budget.h), given back
  // after the pixels below are freed.
  PixelBudget::Lease budget;
  std::vector<uint8_t> pixels;

  Image() = default;
  Image(uint32_t w, uint32_t h, uint32_t c) : width(w), height(h), channels(c), pixels(size_t(w) * h * c) {}

  size_t row_bytes() const { return size_t(width) * channels; }
  uint8_t* row(uint32_t y) { return pixels.data() + y * row_bytes(); }
  const uint8_t* row(uint32_t y) const { return pixels.data() + y * row_bytes(); }
  uint8_t* at(uint32_t x, uint32_t y) { return row(y) + size_t(x) * channels; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return row(y) + size_t(x) * channels; }
};

// Whether a picture of this many channels carries alpha (grey and alpha, or RGBA).
inline bool has_alpha(uint32_t channels) { return channels == 2 || channels == 4; }

// The same picture as 8-bit RGB (grey is copied to all three channels; a picture with alpha is laid
// over white, so what its transparent parts hide never shows).
Image to_rgb(Image image);

}  // namespace velvio::image
