#pragma once
// A picture's width and height from its header, without decoding its pixels.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace velvio::image {

struct Dimensions {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

// The size that the header of a JPEG, PNG, GIF (logical screen), WebP, TIFF (first image), BMP or
// HEIF file states, the format found from its first bytes; none for other files, unreadable
// headers and a zero side. Never throws.
std::optional<Dimensions> read_image_dimensions(const std::filesystem::path& path);

}  // namespace velvio::image
