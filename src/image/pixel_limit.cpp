// The picture size limit's error; see pixel_limit.h.
#include "image/pixel_limit.h"

#include <fmt/format.h>

namespace velvio::image {

Error too_many_pixels(uint64_t width, uint64_t height, uint64_t max_pixels) {
  return Error(fmt::format("Image of {}x{} pixels exceeds the limit of {} pixels", width, height, max_pixels));
}

}  // namespace velvio::image
