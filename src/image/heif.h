#pragma once
// What the EXIF reader cannot find by itself in HEIF files: libheif locates the EXIF item of the
// primary image in every layout (grid images included).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace velvio::image {

// The primary image's EXIF data as a TIFF block (the item's offset prefix skipped), or none when
// the file cannot be read or carries no EXIF.
std::optional<std::vector<uint8_t>> heif_exif_block(const std::filesystem::path& path);

}  // namespace velvio::image
