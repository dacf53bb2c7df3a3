#pragma once
// The perceptual hash: a 40-bit fingerprint of a picture's coarse brightness pattern.
//
// The picture is turned to 8-bit grey, resized to 5 by 5 with our own Lanczos3 filter, and each of
// the 20 horizontal and 20 vertical neighbour pairs gives one bit (1 when the brightness rises).
// Every step runs in 32-bit floats with a fixed order of operations, and the file that does it is
// compiled without floating-point contraction, so a picture hashes to the same bits on every machine.
//
// The stored form is the 5 bytes in standard base64 without padding (7 characters); the catalogue
// stores "FAILED" for a picture that could not be hashed.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velvio::image {

inline constexpr const char* kFailedHash = "FAILED";
inline constexpr size_t kHashBytes = 5;
inline constexpr uint32_t kHashSide = 5;

// Decoded pixels with 8-bit samples, rows packed one after another.
struct PixelView {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  const uint8_t* data = nullptr;
};

struct GreyImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height, row by row
};

// The luminance weights of the BT.709 (sRGB) primaries with a D65 white point, as 32-bit floats.
struct LumaWeights {
  float r, g, b;
};
LumaWeights srgb_luma_weights();

// 8-bit grey: grey pictures are taken as they are (alpha ignored); colour pixels become
// round(255 * (kR*R + kG*G + kB*B)) with R, G, B in 0..1, half away from zero, clamped.
GreyImage to_grey(const PixelView& pixels);

// Lanczos3 resampling of a grey picture to width x height, vertical pass first, each pass in
// 32-bit floats; the result is clamped and rounded half away from zero. A picture that already
// has the target size is returned unchanged.
GreyImage resize_lanczos3(const GreyImage& source, uint32_t width, uint32_t height);

// The 40 gradient bits of a 5 x 5 grey picture, most significant bit first.
std::array<uint8_t, kHashBytes> gradient_bits(const GreyImage& grid);

// The whole hash of decoded pixels, as its 5 bytes and as stored text.
std::array<uint8_t, kHashBytes> perceptual_hash_bytes(const PixelView& pixels);
std::string perceptual_hash_text(const PixelView& pixels);

// Standard base64 without padding.
std::string encode_hash_text(std::span<const uint8_t> bytes);

// The bytes of a stored hash text: standard base64 without padding, strictly read (no padding,
// no characters outside the alphabet, no length of the form 4k + 1, zero spare bits); none when
// the text is not such a text. The decoded length is not checked.
std::optional<std::vector<uint8_t>> decode_perceptual_hash(std::string_view text);

// The number of differing bits over the length of the shorter hash.
uint32_t hash_distance(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace velvio::image
