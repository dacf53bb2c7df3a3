// PNG through libpng's simplified reading interface (no setjmp in our code).
#include <png.h>

#include <cstring>

#include "image/codecs.h"
#include "core/error.h"

namespace velvio::image::codecs {

Image decode_png(std::span<const uint8_t> data, uint64_t max_pixels) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) throw Error(png.message);
  struct Release {
    png_image* p;
    ~Release() { png_image_free(p); }
  } release{&png};
  check_pixel_limit(png.width, png.height, max_pixels);
  // Read with alpha, then drop it: transparent areas keep the colour stored under them.
  png.format = PNG_FORMAT_RGBA;
  Image rgba(png.width, png.height, 4);
  if (!png_image_finish_read(&png, nullptr, rgba.pixels.data(), 0, nullptr)) throw Error(png.message);
  return to_rgb(std::move(rgba));
}

}  // namespace velvio::image::codecs
