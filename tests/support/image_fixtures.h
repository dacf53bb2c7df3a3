#pragma once
// Small pictures and files in every supported format, made at test time with the encoders of
// the image libraries, plus JPEG files with hand-built EXIF blocks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"

struct GifFileType;

namespace velvio::test {

using Bytes = std::vector<uint8_t>;

struct Rgb {
  int r, g, b;
};
inline constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Quadrants: top-left red, top-right green, bottom-left blue, bottom-right white. Every one of
// the eight orientations moves them differently.
image::Image quadrant_picture(uint32_t width, uint32_t height);

// The quadrants with alpha: red opaque, green fully transparent (its samples all 0), blue at
// alpha 128, white opaque.
image::Image transparent_quadrants(uint32_t width, uint32_t height);
// The alpha at the centre of each quadrant (255 for pictures without alpha).
std::vector<int> quadrant_alphas(const image::Image& picture);

// The colour at the centre of each quadrant, in the order top-left, top-right, bottom-left,
// bottom-right.
std::vector<Rgb> quadrant_colours(const image::Image& picture);

// True when every channel is within `tolerance` of the expected colour.
bool near(Rgb actual, Rgb expected, int tolerance = 48);
// The closest of red, green, blue and white, by name ("red", ...), for readable failures.
std::string colour_name(Rgb colour);
std::vector<std::string> quadrant_names(const image::Image& picture);

Bytes encode_png(const image::Image& picture);
// 16 bits per sample (the 8-bit samples times 257), RGB.
Bytes encode_png16(const image::Image& picture);
Bytes encode_gif(const image::Image& picture);  // 4-colour palette; alpha 0 as the transparent colour
// A giflib writer that appends what it writes to `out`; closed with EGifCloseFile.
GifFileType* open_gif_writer(Bytes& out);
Bytes encode_webp(const image::Image& picture);  // lossless
Bytes encode_tiff(const image::Image& picture);
Bytes encode_bmp(const image::Image& picture);   // 24 bits, bottom-up
// HEVC-coded HEIF; with an orientation, the file also carries irot/imir boxes and an EXIF block
// with that orientation.
Bytes encode_heif(const image::Image& picture, int orientation = 1);

// A TIFF block (little-endian) with IFD0 holding the orientation (when not 0) and IFD1 pointing
// at `thumbnail` (when given).
Bytes exif_tiff_block(int orientation, const std::optional<Bytes>& thumbnail = std::nullopt);
// The JPEG with an APP1 "Exif" segment inserted after its start marker, optionally preceded by
// an XMP APP1 segment.
Bytes with_exif(const Bytes& jpeg, int orientation, const std::optional<Bytes>& thumbnail = std::nullopt,
                bool xmp_first = false);

void write_bytes(const std::filesystem::path& path, std::span<const uint8_t> data);
Bytes read_bytes(const std::filesystem::path& path);

// Runs ffmpeg (from PATH) with the arguments; true on exit status 0.
bool run_ffmpeg(const std::vector<std::string>& arguments);

}  // namespace velvio::test
