#pragma once
// Fitting a picture into a box. Reduction uses a box filter (each output pixel is the equal-weight
// average of the source area it covers, partly covered pixels weighted by their share);
// enlargement blends the two nearest source pixels by distance.
#include <cstdint>
#include <utility>

#include "image/image.h"

namespace velvio::image {

// The size of a w x h picture fitted into a W x H box: ratio = min(W/w, H/h) in doubles (it may
// exceed 1), each side w x ratio rounded to the nearest integer and at least 1.
std::pair<uint32_t, uint32_t> fit_dimensions(uint32_t width, uint32_t height, uint32_t box_width,
                                              uint32_t box_height);

// Resamples to exactly new_width x new_height, any channel count.
Image resize(const Image& source, uint32_t new_width, uint32_t new_height);

// resize() to fit_dimensions().
Image fit_into_box(const Image& source, uint32_t box_width, uint32_t box_height);

}  // namespace velvio::image
