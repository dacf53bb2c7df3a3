#pragma once
// The largest picture any decoder makes, and the error each one throws for a larger one.
#include <cstdint>

#include "core/error.h"

namespace velvio::image {

// 200 megapixels need 600 MB as RGB; anything larger is refused rather than risking the
// memory of a worker pool that decodes several pictures at once.
inline constexpr uint64_t kMaxPixels = 200'000'000;

// The error every decoder throws for an oversized picture.
Error too_many_pixels(uint64_t width, uint64_t height, uint64_t max_pixels);

}  // namespace velvio::image
