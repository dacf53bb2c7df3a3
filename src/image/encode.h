#pragma once
// Writing pictures in the formats that rendered pictures (edited copies, prints, exports) can be
// saved as: JPEG, PNG, GIF, BMP, TIFF and WebP. Each writer converts a picture its format cannot
// hold into one it can: PNG, TIFF and WebP keep alpha; GIF keeps it as one transparent colour
// (alpha below 128); JPEG and BMP get the picture laid over white (JPEG: 8-bit RGB, or grey for
// grey pictures). Safe on any thread.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "image/image.h"

namespace velvio::image {

enum class OutputFormat { Jpeg, Png, Gif, Bmp, Tiff, WebP };

// The writable format that a file-name extension names (letter case ignored): "jpg"/"jpeg",
// "png", "gif", "bmp", "tif"/"tiff", "webp"; none for anything else.
std::optional<OutputFormat> output_format_for_extension(std::string_view extension);

// The picture laid over white without its alpha (grey and alpha gives grey, RGBA gives RGB), as
// the JPEG and BMP writers store it. The copy shares the picture's reservation of the decode budget.
Image over_white(const Image& picture);

// Encodes the picture into memory (same formats and settings as write_picture). Throws Error.
std::vector<uint8_t> encode_picture(const Image& image, OutputFormat format, int quality);

// Encodes the picture and writes it to the open file descriptor (which stays open). `quality`
// is the JPEG quality (1 to 100) and ignored by the other formats, which use their writers'
// default settings (WebP is written lossless). Throws Error with the encoder's or the system's text.
void write_picture(const Image& image, OutputFormat format, int quality, int fd);

}  // namespace velvio::image
