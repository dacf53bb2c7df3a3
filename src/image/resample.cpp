#include "image/resample.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

namespace velvio::image {
namespace {

constexpr int kWeightBits = 14;
constexpr int32_t kOne = 1 << kWeightBits;

// For every output position along one axis: the first source index and the fixed-point weights
// of the source pixels that contribute (summing to kOne).
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> offset;  // into weights; offset[i + 1] - offset[i] taps for output i
  std::vector<int32_t> weights;
};

void add_normalised(Taps& taps, uint32_t first, const std::vector<double>& w) {
  double total = 0;
  for (double v : w) total += v;
  taps.first.push_back(first);
  int32_t sum = 0;
  size_t largest = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    int32_t fixed = int32_t(std::lround(w[i] / total * kOne));
    taps.weights.push_back(fixed);
    sum += fixed;
    if (w[i] > w[largest]) largest = i;
  }
  taps.weights[taps.offset.back() + largest] += kOne - sum;  // exact unity gain
  taps.offset.push_back(uint32_t(taps.weights.size()));
}

Taps make_taps(uint32_t in, uint32_t out) {
  Taps taps;
  taps.offset.push_back(0);
  const double scale = double(in) / double(out);  // source pixels per output pixel
  std::vector<double> w;
  for (uint32_t o = 0; o < out; ++o) {
    w.clear();
    if (out <= in) {
      // Box: the footprint [o*scale, (o+1)*scale) and each source pixel's share of it.
      const double lo = o * scale, hi = std::min(double(in), (o + 1) * scale);
      const uint32_t first = uint32_t(lo), last = std::min(in - 1, uint32_t(std::ceil(hi)) - 1);
      for (uint32_t s = first; s <= last; ++s) w.push_back(std::min(hi, s + 1.0) - std::max(lo, double(s)));
      add_normalised(taps, first, w);
    } else {
      // Enlargement: linear blend of the two source pixels around the output pixel's centre.
      const double centre = std::clamp((o + 0.5) * scale - 0.5, 0.0, double(in - 1));
      const uint32_t first = std::min(uint32_t(centre), in - 1);
      const double frac = centre - first;
      if (first + 1 < in && frac > 0) w = {1.0 - frac, frac};
      else w = {1.0};
      add_normalised(taps, first, w);
    }
  }
  return taps;
}

inline uint8_t to_byte(int64_t acc) {
  return uint8_t(std::clamp<int64_t>((acc + kOne / 2) >> kWeightBits, 0, 255));
}

Image resize_horizontal(const Image& src, uint32_t new_width) {
  if (new_width == src.width) return src;
  const Taps taps = make_taps(src.width, new_width);
  const uint32_t c = src.channels;
  Image out(new_width, src.height, c);
  // Rows are independent: large pictures (an export's full-size photos) spread them over the cores.
  tbb::parallel_for(uint32_t(0), src.height, [&](uint32_t y) {
    const uint8_t* in = src.row(y);
    uint8_t* dst = out.row(y);
    for (uint32_t x = 0; x < new_width; ++x) {
      const int32_t* w = taps.weights.data() + taps.offset[x];
      const uint32_t n = taps.offset[x + 1] - taps.offset[x];
      const uint8_t* p = in + size_t(taps.first[x]) * c;
      for (uint32_t ch = 0; ch < c; ++ch) {
        int64_t acc = 0;
        for (uint32_t k = 0; k < n; ++k) acc += int64_t(w[k]) * p[k * c + ch];
        dst[x * c + ch] = to_byte(acc);
      }
    }
  });
  return out;
}

Image resize_vertical(const Image& src, uint32_t new_height) {
  if (new_height == src.height) return src;
  const Taps taps = make_taps(src.height, new_height);
  const size_t row = src.row_bytes();
  Image out(src.width, new_height, src.channels);
  tbb::parallel_for(uint32_t(0), new_height, [&](uint32_t y) {
    std::vector<int64_t> acc(row);
    const int32_t* w = taps.weights.data() + taps.offset[y];
    const uint32_t n = taps.offset[y + 1] - taps.offset[y];
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t* in = src.row(taps.first[y] + k);
      const int64_t weight = w[k];
      for (size_t i = 0; i < row; ++i) acc[i] += weight * in[i];
    }
    uint8_t* dst = out.row(y);
    for (size_t i = 0; i < row; ++i) dst[i] = to_byte(acc[i]);
  });
  return out;
}

}  // namespace

std::pair<uint32_t, uint32_t> fit_dimensions(uint32_t width, uint32_t height, uint32_t box_width,
                                              uint32_t box_height) {
  const double ratio = std::min(double(box_width) / double(width), double(box_height) / double(height));
  auto side = [ratio](uint32_t v) { return uint32_t(std::max(1.0, std::round(double(v) * ratio))); };
  return {side(width), side(height)};
}

Image resize(const Image& source, uint32_t new_width, uint32_t new_height) {
  // Reduce the axis that shrinks most first, so the second pass has less to do.
  if (uint64_t(new_width) * source.height <= uint64_t(new_height) * source.width)
    return resize_vertical(resize_horizontal(source, new_width), new_height);
  return resize_horizontal(resize_vertical(source, new_height), new_width);
}

Image fit_into_box(const Image& source, uint32_t box_width, uint32_t box_height) {
  auto [w, h] = fit_dimensions(source.width, source.height, box_width, box_height);
  return resize(source, w, h);
}

}  // namespace velvio::image
