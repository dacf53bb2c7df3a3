// Built with -ffp-contract=off (see CMakeLists.txt): every product and sum below is rounded to a
// 32-bit float on its own, in the order written, so the hash does not depend on the compiler or
// the machine.
#include "image/phash.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace velvio::image {
namespace {

float round_half_away(float v) { return std::round(v); }

uint8_t to_sample(float v) { return static_cast<uint8_t>(round_half_away(std::clamp(v, 0.0f, 255.0f))); }

// sin(pi x) / (pi x) in 32-bit floats. The sine is taken in double precision and rounded once,
// which gives the correctly rounded float sine wherever a float sine library might differ.
float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float a = x * static_cast<float>(M_PI);
  return static_cast<float>(std::sin(static_cast<double>(a))) / a;
}

float lanczos3(float x) {
  if (std::fabs(x) < 3.0f) return sinc(x) * sinc(x / 3.0f);
  return 0.0f;
}

// The source span and normalised weights of one output sample along one axis.
struct Taps {
  uint32_t left = 0;
  std::vector<float> weights;
};

std::vector<Taps> axis_taps(uint32_t source_length, uint32_t target_length) {
  const float ratio = static_cast<float>(source_length) / static_cast<float>(target_length);
  const float scale = std::max(1.0f, ratio);
  const float support = 3.0f * scale;
  const int64_t n = source_length;
  std::vector<Taps> taps(target_length);
  for (uint32_t o = 0; o < target_length; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre - support)), 0, n - 1);
    int64_t right = std::min<int64_t>(static_cast<int64_t>(std::ceil(centre + support)), n);
    if (right <= left) right = left + 1;
    Taps& t = taps[o];
    t.left = static_cast<uint32_t>(left);
    float sum = 0.0f;
    for (int64_t s = left; s < right; ++s) {
      const float w = lanczos3((static_cast<float>(s) - centre + 0.5f) / scale);
      t.weights.push_back(w);
      sum += w;
    }
    for (float& w : t.weights) w /= sum;
  }
  return taps;
}

}  // namespace

LumaWeights srgb_luma_weights() {
  // The Y row of the RGB to XYZ matrix of the primaries R (0.64, 0.33), G (0.30, 0.60),
  // B (0.15, 0.06) with the white point D65 (0.3127, 0.3290).
  return {0.21263900587151027f, 0.715168678767756f, 0.0721923153607337f};
}

GreyImage to_grey(const PixelView& px) {
  GreyImage out{px.width, px.height, {}};
  const size_t count = static_cast<size_t>(px.width) * px.height;
  out.pixels.resize(count);
  if (px.channels <= 2) {
    for (size_t i = 0; i < count; ++i) out.pixels[i] = px.data[i * px.channels];
    return out;
  }
  const LumaWeights k = srgb_luma_weights();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = px.data + i * px.channels;
    const float r = static_cast<float>(p[0]) / 255.0f;
    const float g = static_cast<float>(p[1]) / 255.0f;
    const float b = static_cast<float>(p[2]) / 255.0f;
    const float luma = k.r * r + k.g * g + k.b * b;
    out.pixels[i] = to_sample(255.0f * luma);
  }
  return out;
}

GreyImage resize_lanczos3(const GreyImage& source, uint32_t width, uint32_t height) {
  if (source.width == width && source.height == height) return source;
  if (source.width == 0 || source.height == 0) {
    return GreyImage{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
  }
  const uint32_t sw = source.width;
  const std::vector<Taps> vertical = axis_taps(source.height, height);
  const std::vector<Taps> horizontal = axis_taps(sw, width);

  // Vertical pass: height rows of sw unrounded values.
  std::vector<float> rows(static_cast<size_t>(height) * sw);
  for (uint32_t x = 0; x < sw; ++x) {
    for (uint32_t o = 0; o < height; ++o) {
      const Taps& t = vertical[o];
      float acc = 0.0f;
      for (size_t i = 0; i < t.weights.size(); ++i) {
        acc += static_cast<float>(source.pixels[(t.left + i) * sw + x]) * t.weights[i];
      }
      rows[static_cast<size_t>(o) * sw + x] = acc;
    }
  }

  // Horizontal pass, clamped and rounded to 8 bits.
  GreyImage out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
  for (uint32_t y = 0; y < height; ++y) {
    const float* row = rows.data() + static_cast<size_t>(y) * sw;
    for (uint32_t o = 0; o < width; ++o) {
      const Taps& t = horizontal[o];
      float acc = 0.0f;
      for (size_t i = 0; i < t.weights.size(); ++i) acc += row[t.left + i] * t.weights[i];
      out.pixels[static_cast<size_t>(y) * width + o] = to_sample(acc);
    }
  }
  return out;
}

std::array<uint8_t, kHashBytes> gradient_bits(const GreyImage& grid) {
  auto g = [&](uint32_t x, uint32_t y) { return grid.pixels[y * kHashSide + x]; };
  std::array<uint8_t, kHashBytes> bytes{};
  int k = 0;
  auto put = [&](bool bit) {
    if (bit) bytes[k / 8] |= static_cast<uint8_t>(0x80u >> (k % 8));
    ++k;
  };
  for (uint32_t y = 0; y < kHashSide; ++y)
    for (uint32_t x = 0; x + 1 < kHashSide; ++x) put(g(x, y) < g(x + 1, y));
  for (uint32_t x = 0; x < kHashSide; ++x)
    for (uint32_t y = 0; y + 1 < kHashSide; ++y) put(g(x, y) < g(x, y + 1));
  return bytes;
}

std::array<uint8_t, kHashBytes> perceptual_hash_bytes(const PixelView& pixels) {
  return gradient_bits(resize_lanczos3(to_grey(pixels), kHashSide, kHashSide));
}

std::string perceptual_hash_text(const PixelView& pixels) { return encode_hash_text(perceptual_hash_bytes(pixels)); }

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string encode_hash_text(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::optional<std::vector<uint8_t>> decode_perceptual_hash(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = alphabet_index(c);
    if (v < 0) return std::nullopt;  // padding included
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
    acc &= (1u << bits) - 1;
  }
  if (acc != 0) return std::nullopt;  // the spare low bits of the last character
  return out;
}

uint32_t hash_distance(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  uint32_t d = 0;
  for (size_t i = 0; i < n; ++i) d += static_cast<uint32_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
  return d;
}

}  // namespace velvio::image
