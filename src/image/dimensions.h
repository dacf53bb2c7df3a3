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

// The bits per sample that the header of a PNG, TIFF (first image) or HEIF file states (for HEIF
// the brightness channel's), 8 for other files and unreadable headers. Our decoders deliver 8, so
// a larger number means a re-encoded copy has fewer. Never throws.
uint32_t read_bits_per_sample(const std::filesystem::path& path);

}  // namespace velvio::image
