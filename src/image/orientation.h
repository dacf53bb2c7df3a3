#pragma once
// EXIF orientation (1 to 8) and the pixel transform that makes a picture upright.
#include <filesystem>

#include "image/image.h"

namespace velvio::image {

// The Orientation field (0x0112) of the primary image's EXIF data in a JPEG, TIFF, HEIF, PNG or
// WebP file: its value when it is a SHORT from 2 to 8, else 1. Never fails: an unreadable file
// or EXIF block gives 1.
int read_exif_orientation(const std::filesystem::path& path);

// 2 mirror left-right, 3 rotate 180°, 4 mirror top-bottom, 5 rotate 90° clockwise then mirror
// left-right, 6 rotate 90° clockwise, 7 rotate 270° clockwise then mirror left-right, 8 rotate
// 270° clockwise; 1 and anything else leave the picture as it is.
Image apply_orientation(Image image, int orientation);

// Prepares the EXIF reader for use from several threads; called by read_exif_orientation and by
// any other user of the EXIF reader before its first use.
void init_exif_reader();

}  // namespace velvio::image
