#pragma once
// The metadata of a picture file (EXIF, XMP and the ICC profile) carried onto a re-encoded copy of
// it, so that a copy keeps its date taken, camera and position. The copy's pixels are upright, so
// its orientation says upright (1), and the EXIF thumbnail of the original picture is left out.
// Safe on any thread.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace velvio::image {

// Writes the metadata of the file at `source` into `encoded`, a picture in memory (JPEG, PNG,
// TIFF or WebP; GIF and BMP have no place for it and stay as they are). Metadata that cannot be
// read or written is left out: the copy is never refused for it.
void copy_metadata(const std::filesystem::path& source, std::vector<uint8_t>& encoded);

}  // namespace velvio::image
