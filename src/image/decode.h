#pragma once
// The general image decoder: JPEG, PNG, GIF (first frame), WebP, TIFF, BMP and HEIF/HEIC, all
// to 8-bit RGB, or RGBA when the picture has transparency. Every decoder refuses a picture with more than `max_pixels` pixels before it
// allocates the picture.
#include <cstdint>
#include <filesystem>
#include <span>

#include "image/formats.h"
#include "image/image.h"
#include "image/pixel_limit.h"
#include "core/error.h"
#include "platform/media_file.h"

namespace velvio::image {

// Decodes a picture held in memory. Throws Error with the decoder's reason.
Image decode_image(std::span<const uint8_t> data, Format format, uint64_t max_pixels = kMaxPixels);

// Reads and decodes a file (opened by the one rule of platform/media_file.h, read as the decoder goes),
// the format taken from its first bytes, or from its extension when they do not tell. Throws Error.
// Every decode waits for its share of the decode budget (image/pixel_budget.h), which the picture
// holds while it lives.
Image decode_image_file(const std::filesystem::path& path, uint64_t max_pixels = kMaxPixels);
// The same with the decoder chosen by the caller.
Image decode_image_file(const std::filesystem::path& path, Format format, uint64_t max_pixels = kMaxPixels);

// The same for a file the caller has already opened (platform/media_file.h).
Image decode_media_file(const platform::MediaFile& file, Format format, uint64_t max_pixels = kMaxPixels);

}  // namespace velvio::image
