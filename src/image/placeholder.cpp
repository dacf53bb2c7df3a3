/*
 * Paints a fixed RGB picture in memory, each layer over the last: a grey fill, a one-pixel red
 * border, then two diagonal red strokes.
 */
#include "image/placeholder.h"

namespace velvio::image {

Image make_placeholder_image() {
  constexpr uint8_t grey[3] = {51, 51, 51}, red[3] = {204, 51, 51};
  Image img(kPlaceholderWidth, kPlaceholderHeight, 3);
  auto paint = [&img](uint32_t x, uint32_t y, const uint8_t* colour) {
    if (x >= img.width || y >= img.height) return;
    uint8_t* p = img.at(x, y);
    p[0] = colour[0], p[1] = colour[1], p[2] = colour[2];
  };
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) paint(x, y, grey);
  for (uint32_t x = 0; x < img.width; ++x) paint(x, 0, red), paint(x, img.height - 1, red);
  for (uint32_t y = 0; y < img.height; ++y) paint(0, y, red), paint(img.width - 1, y, red);
  for (uint32_t i = 0; i < 180; ++i) {
    // i / 179 runs from 0 to 1, so y goes from 60 to 164 while the strokes' left edges go from x =
    // 60 to 239 and from 237 to 58.
    const uint32_t y = 60 + uint32_t(double(i) / 179.0 * 104.0);
    for (uint32_t dy = 0; dy < 3; ++dy) {
      for (uint32_t dx = 0; dx < 3; ++dx) {
        paint(60 + i + dx, y + dy, red);
        paint(237 - i + dx, y + dy, red);
      }
    }
  }
  return img;
}

}  // namespace velvio::image
