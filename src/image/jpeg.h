#pragma once
// JPEG through libjpeg-turbo: decoding at full size or reduced 1/2, 1/4 or 1/8 in the DCT
// domain, and encoding.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "image/image.h"
#include "image/pixel_limit.h"
#include "platform/media_file.h"

namespace velvio::image {

struct JpegDecodeOptions {
  // The side of the box the picture is meant for: the decoder reduces by the largest of 8, 4
  // and 2 that keeps the longer side above it. 0 decodes at full size.
  uint32_t target = 0;
  uint64_t max_pixels = kMaxPixels;
  // Grey pictures stay one channel instead of becoming RGB.
  bool keep_grey = false;
};

// The reduction for a w x h picture and a box side t: 8 when max(w, h) > 8t, else 4 when > 4t,
// else 2 when > 2t, else 1.
uint32_t jpeg_reduction(uint32_t width, uint32_t height, uint32_t target);

// Decodes a JPEG to RGB (grey, RGB and CMYK sources). Throws Error with libjpeg's reason.
Image decode_jpeg(std::span<const uint8_t> data, const JpegDecodeOptions& options = {});

// The same, streaming the file through a small buffer. Throws Error.
Image decode_jpeg_file(const std::filesystem::path& path, const JpegDecodeOptions& options = {});
Image decode_jpeg_file(const platform::MediaFile& file, const JpegDecodeOptions& options = {});

// Where decode_jpeg_rows sends the picture: `size` once with its width and height, then `row` for
// each RGB row (width x 3 samples), top to bottom. Either may throw to stop the decode.
struct JpegRowSink {
  std::function<void(uint32_t width, uint32_t height)> size;
  std::function<void(const uint8_t* rgb)> row;
};

// Decodes at full size like decode_jpeg_file, but passes the rows on as they come instead of
// keeping the picture, so a reader that reduces it never holds it whole. Throws Error.
void decode_jpeg_rows(const platform::MediaFile& file, const JpegRowSink& sink, uint64_t max_pixels = kMaxPixels);

// The picture's width and height from its frame header, without decoding. Throws Error.
std::pair<uint32_t, uint32_t> read_jpeg_dimensions(const std::filesystem::path& path);

// Encodes an RGB or grey picture at the given quality (1 to 100). Throws Error.
std::vector<uint8_t> encode_jpeg(const Image& image, int quality);

// Encodes and writes the file atomically (see write_file_atomically). Throws Error.
void save_jpeg(const Image& image, int quality, const std::filesystem::path& path);

}  // namespace velvio::image
