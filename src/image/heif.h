#pragma once
// What other readers cannot find by themselves in HEIF files: libheif locates the EXIF item and
// the size of the primary image in every layout (grid images included).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace velvio::image {

// The primary image's EXIF data as a TIFF block (the item's offset prefix skipped), or none when
// the file cannot be read or carries no EXIF.
std::optional<std::vector<uint8_t>> heif_exif_block(const std::filesystem::path& path);

// The primary image's width and height as its boxes state them (no decoding), or none.
std::optional<std::pair<uint32_t, uint32_t>> heif_dimensions(const std::filesystem::path& path);

// The primary image's bits per brightness sample as its boxes state them, or none.
std::optional<uint32_t> heif_bits_per_sample(const std::filesystem::path& path);

}  // namespace velvio::image
