#pragma once
// Fitting a picture into a box. Reduction uses a box filter (each output pixel is the equal-weight
// average of the source area it covers, partly covered pixels weighted by their share);
// enlargement blends the two nearest source pixels by distance.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "image/image.h"

namespace velvio::image {

// The size of a w x h picture fitted into a W x H box: ratio = min(W/w, H/h) in doubles (it may
// exceed 1), each side w x ratio rounded to the nearest integer and at least 1.
std::pair<uint32_t, uint32_t> fit_dimensions(uint32_t width, uint32_t height, uint32_t box_width,
                                              uint32_t box_height);

// The size a w x h picture is reduced to so that neither side exceeds `box`; none when it already
// fits (pictures are never enlarged this way).
std::optional<std::pair<uint32_t, uint32_t>> reduced_size(uint32_t width, uint32_t height, uint32_t box);

// The picture reduced to reduced_size(), or unchanged when it fits.
Image reduce_to_fit(Image picture, uint32_t box);

// Resamples to exactly new_width x new_height, any channel count. A picture with alpha (2 or 4
// channels) is resampled premultiplied, so the colour of transparent pixels does not bleed into
// its neighbours.
Image resize(const Image& source, uint32_t new_width, uint32_t new_height);

// The picture made `factor` times smaller on each side (rounded up), each pixel the rounded mean of
// the factor x factor block it stands for (of the pixels there are, at the right and bottom edges):
// what a JPEG decoder reducing by `factor` in the DCT domain gives, within rounding. A factor of 1
// copies the picture.
Image shrink_by(const Image& source, uint32_t factor);

// resize() to fit_dimensions().
Image fit_into_box(const Image& source, uint32_t box_width, uint32_t box_height);

// resize() for a picture that arrives one row at a time, top to bottom, so that it never needs to
// be held whole: only the few rows that the output row in progress covers are kept. The samples
// are exactly those of resize().
class RowResampler {
 public:
  RowResampler(uint32_t width, uint32_t height, uint32_t channels, uint32_t new_width, uint32_t new_height);
  ~RowResampler();
  RowResampler(const RowResampler&) = delete;
  RowResampler& operator=(const RowResampler&) = delete;

  // The next source row: width x channels samples.
  void push(const uint8_t* row);
  // The result, once every source row was pushed; throws Error before that.
  Image finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velvio::image
