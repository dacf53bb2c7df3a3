#pragma once
// The picture that stands for a file no decoder can read: 300 x 225, dark grey, a red frame and a
// red cross.
#include "image/image.h"

namespace velvio::image {

inline constexpr uint32_t kPlaceholderWidth = 300;
inline constexpr uint32_t kPlaceholderHeight = 225;

Image make_placeholder_image();

}  // namespace velvio::image
