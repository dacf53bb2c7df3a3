#include "image/resample.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/error.h"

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

// Every weight is at most kOne and the normalising correction at most kOne, so the weights'
// absolute sum stays under 3 x kOne and every sum of 8-bit samples fits in 32 bits.
inline uint8_t to_byte(int32_t acc) { return uint8_t(std::clamp<int32_t>((acc + kOne / 2) >> kWeightBits, 0, 255)); }

// The vertical pass's inner loops, written in blocks of a fixed length over pointers that do not
// alias, so that the compiler turns them into vector instructions.
constexpr size_t kBlock = 16;

void add_weighted(int32_t* __restrict acc, const uint8_t* __restrict in, int32_t weight, size_t count) {
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock)
    for (size_t j = 0; j < kBlock; ++j) acc[i + j] += weight * in[i + j];
  for (; i < count; ++i) acc[i] += weight * in[i];
}

void set_weighted(int32_t* __restrict acc, const uint8_t* __restrict in, int32_t weight, size_t count) {
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock)
    for (size_t j = 0; j < kBlock; ++j) acc[i + j] = weight * in[i + j];
  for (; i < count; ++i) acc[i] = weight * in[i];
}

void round_to_bytes(const int32_t* __restrict acc, uint8_t* __restrict dst, size_t count) {
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock)
    for (size_t j = 0; j < kBlock; ++j) dst[i + j] = to_byte(acc[i + j]);
  for (; i < count; ++i) dst[i] = to_byte(acc[i]);
}

// One row through the horizontal taps.
void horizontal_row(const Taps& taps, uint32_t channels, const uint8_t* in, uint8_t* dst, uint32_t new_width) {
  if (channels == 3) {
    for (uint32_t x = 0; x < new_width; ++x, dst += 3) {
      const int32_t* w = taps.weights.data() + taps.offset[x];
      const uint32_t n = taps.offset[x + 1] - taps.offset[x];
      const uint8_t* p = in + size_t(taps.first[x]) * 3;
      int32_t r = 0, g = 0, b = 0;
      for (uint32_t k = 0; k < n; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      dst[0] = to_byte(r), dst[1] = to_byte(g), dst[2] = to_byte(b);
    }
    return;
  }
  for (uint32_t x = 0; x < new_width; ++x) {
    const int32_t* w = taps.weights.data() + taps.offset[x];
    const uint32_t n = taps.offset[x + 1] - taps.offset[x];
    const uint8_t* p = in + size_t(taps.first[x]) * channels;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      int32_t acc = 0;
      for (uint32_t k = 0; k < n; ++k) acc += w[k] * p[k * channels + ch];
      dst[x * channels + ch] = to_byte(acc);
    }
  }
}

// How a resize runs: the taps of each axis that changes, and which axis goes first (the one that
// shrinks most, so the second pass has less to do). The intermediate picture is rounded to 8 bits
// between the passes.
struct Plan {
  uint32_t width, height, channels, new_width, new_height;
  bool width_first;
  std::optional<Taps> across, down;  // none for an axis that keeps its size

  Plan(uint32_t w, uint32_t h, uint32_t c, uint32_t nw, uint32_t nh)
      : width(w), height(h), channels(c), new_width(nw), new_height(nh),
        width_first(uint64_t(nw) * h <= uint64_t(nh) * w) {
    if (nw != w) across = make_taps(w, nw);
    if (nh != h) down = make_taps(h, nh);
  }
  // The source rows that output row y covers: [first, last].
  uint32_t first_row(uint32_t y) const { return down ? down->first[y] : y; }
  uint32_t last_row(uint32_t y) const {
    return down ? down->first[y] + (down->offset[y + 1] - down->offset[y]) - 1 : y;
  }
};

// Produces output rows [y0, y1) from the source rows first_row(y0) to last_row(y1 - 1), pushed in
// order. Keeps a ring of the last few rows that the vertical taps reach, already reduced across
// when the width goes first. Sums are exact integers, so the result does not depend on how the
// rows are split into bands.
class Band {
 public:
  Band(const Plan& plan, Image& out, uint32_t y0, uint32_t y1)
      : plan_(plan), out_(out), next_y_(y0), end_y_(y1), next_source_(plan.first_row(y0)) {
    if (!plan.down) return;
    for (uint32_t y = 0; y + 1 < plan.down->offset.size(); ++y)
      ring_rows_ = std::max(ring_rows_, plan.down->offset[y + 1] - plan.down->offset[y]);
    ring_bytes_ = size_t(plan.width_first ? plan.new_width : plan.width) * plan.channels;
    ring_.resize(ring_bytes_ * ring_rows_);
    acc_.resize(ring_bytes_);
    if (!plan.width_first && plan.across) line_.resize(ring_bytes_);
  }

  uint32_t first_source() const { return plan_.first_row(next_y_); }
  uint32_t end_source() const { return plan_.last_row(end_y_ - 1) + 1; }
  bool done() const { return next_y_ == end_y_; }

  void push(const uint8_t* row) {
    const uint32_t s = next_source_++;
    if (!plan_.down) {  // one output row per source row
      if (next_y_ < end_y_) across(row, out_.row(next_y_++));
      return;
    }
    uint8_t* slot = ring_row(s);
    if (plan_.width_first && plan_.across) horizontal_row(*plan_.across, plan_.channels, row, slot, plan_.new_width);
    else std::memcpy(slot, row, ring_bytes_);
    while (next_y_ < end_y_ && plan_.last_row(next_y_) <= s) emit(next_y_++);
  }

 private:
  uint8_t* ring_row(uint32_t s) { return ring_.data() + size_t(s % ring_rows_) * ring_bytes_; }

  void across(const uint8_t* in, uint8_t* dst) {
    if (plan_.across) horizontal_row(*plan_.across, plan_.channels, in, dst, plan_.new_width);
    else std::memcpy(dst, in, out_.row_bytes());
  }

  void emit(uint32_t y) {
    const Taps& taps = *plan_.down;
    const int32_t* w = taps.weights.data() + taps.offset[y];
    const uint32_t n = taps.offset[y + 1] - taps.offset[y];
    int32_t* acc = acc_.data();
    const size_t count = ring_bytes_;
    set_weighted(acc, ring_row(taps.first[y]), w[0], count);
    for (uint32_t k = 1; k < n; ++k) add_weighted(acc, ring_row(taps.first[y] + k), w[k], count);
    uint8_t* dst = plan_.width_first || !plan_.across ? out_.row(y) : line_.data();
    round_to_bytes(acc, dst, count);
    if (!plan_.width_first && plan_.across) horizontal_row(*plan_.across, plan_.channels, dst, out_.row(y), plan_.new_width);
  }

  const Plan& plan_;
  Image& out_;
  uint32_t next_y_, end_y_, next_source_;
  uint32_t ring_rows_ = 1;
  size_t ring_bytes_ = 0;
  std::vector<uint8_t> ring_, line_;
  std::vector<int32_t> acc_;
};

// Output rows per band when a whole picture is resized on several cores.
constexpr uint32_t kBandRows = 32;

}  // namespace

std::pair<uint32_t, uint32_t> fit_dimensions(uint32_t width, uint32_t height, uint32_t box_width,
                                              uint32_t box_height) {
  const double ratio = std::min(double(box_width) / double(width), double(box_height) / double(height));
  auto side = [ratio](uint32_t v) { return uint32_t(std::max(1.0, std::round(double(v) * ratio))); };
  return {side(width), side(height)};
}

std::optional<std::pair<uint32_t, uint32_t>> reduced_size(uint32_t width, uint32_t height, uint32_t box) {
  if (box >= width && box >= height) return std::nullopt;
  return fit_dimensions(width, height, box, box);
}

Image reduce_to_fit(Image picture, uint32_t box) {
  const auto size = reduced_size(picture.width, picture.height, box);
  return size ? resize(picture, size->first, size->second) : picture;
}

namespace {

// resize() of every channel alike.
Image resize_samples(const Image& source, uint32_t new_width, uint32_t new_height);

// Colour samples multiplied by their pixel's alpha (the last channel of 2 and 4), so that a
// transparent pixel adds nothing to its neighbours' colour; and back.

void premultiply(const uint8_t* in, uint8_t* out, size_t samples, uint32_t c) {
  for (size_t i = 0; i < samples; i += c) {
    const uint32_t a = in[i + c - 1];
    for (uint32_t k = 0; k + 1 < c; ++k) out[i + k] = uint8_t((in[i + k] * a + 127) / 255);
    out[i + c - 1] = uint8_t(a);
  }
}

Image premultiplied(const Image& in) {
  Image out(in.width, in.height, in.channels);
  premultiply(in.pixels.data(), out.pixels.data(), in.pixels.size(), in.channels);
  return out;
}

void unpremultiply(Image& picture) {
  const uint32_t c = picture.channels;
  for (size_t i = 0; i < picture.pixels.size(); i += c) {
    const uint32_t a = picture.pixels[i + c - 1];
    for (uint32_t k = 0; k + 1 < c; ++k) {
      uint8_t& v = picture.pixels[i + k];
      v = a == 0 ? 0 : uint8_t(std::min<uint32_t>(255, (v * 255 + a / 2) / a));
    }
  }
}

}  // namespace

Image resize(const Image& source, uint32_t new_width, uint32_t new_height) {
  if (new_width == source.width && new_height == source.height) return source;
  if (has_alpha(source.channels)) {
    Image out = resize_samples(premultiplied(source), new_width, new_height);
    unpremultiply(out);
    return out;
  }
  return resize_samples(source, new_width, new_height);
}

namespace {
Image resize_samples(const Image& source, uint32_t new_width, uint32_t new_height) {
  const Plan plan(source.width, source.height, source.channels, new_width, new_height);
  Image out(new_width, new_height, source.channels);
  // Bands of output rows are independent: large pictures spread them over the cores.
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, new_height, kBandRows), [&](const tbb::blocked_range<uint32_t>& r) {
    Band band(plan, out, r.begin(), r.end());
    for (uint32_t s = band.first_source(); s < band.end_source(); ++s) band.push(source.row(s));
  });
  return out;
}

}  // namespace

Image shrink_by(const Image& source, uint32_t factor) {
  if (factor <= 1) return source;
  const uint32_t width = (source.width + factor - 1) / factor, height = (source.height + factor - 1) / factor;
  const uint32_t c = source.channels;
  Image out(width, height, c);
  std::vector<uint32_t> sums(size_t(width) * c);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    const uint32_t first_row = y * factor, rows = std::min(factor, source.height - first_row);
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* in = source.row(first_row + r);
      for (uint32_t x = 0; x < source.width; ++x) {
        uint32_t* sum = &sums[size_t(x / factor) * c];
        for (uint32_t k = 0; k < c; ++k) sum[k] += in[size_t(x) * c + k];
      }
    }
    uint8_t* dst = out.row(y);
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t count = rows * std::min(factor, source.width - x * factor);
      for (uint32_t k = 0; k < c; ++k) dst[size_t(x) * c + k] = uint8_t((sums[size_t(x) * c + k] + count / 2) / count);
    }
  }
  return out;
}

Image fit_into_box(const Image& source, uint32_t box_width, uint32_t box_height) {
  auto [w, h] = fit_dimensions(source.width, source.height, box_width, box_height);
  return resize(source, w, h);
}

struct RowResampler::State {
  Plan plan;
  Image out;
  Band band;
  std::vector<uint8_t> premultiplied_row;  // for pictures with alpha
  State(uint32_t w, uint32_t h, uint32_t c, uint32_t nw, uint32_t nh)
      : plan(w, h, c, nw, nh), out(nw, nh, c), band(plan, out, 0, nh) {
    if (has_alpha(c)) premultiplied_row.resize(size_t(w) * c);
  }
};

RowResampler::RowResampler(uint32_t width, uint32_t height, uint32_t channels, uint32_t new_width,
                           uint32_t new_height)
    : state_(std::make_unique<State>(width, height, channels, new_width, new_height)) {}

RowResampler::~RowResampler() = default;

void RowResampler::push(const uint8_t* row) {
  std::vector<uint8_t>& scratch = state_->premultiplied_row;
  if (scratch.empty()) return state_->band.push(row);
  premultiply(row, scratch.data(), scratch.size(), state_->plan.channels);
  state_->band.push(scratch.data());
}

Image RowResampler::finish() {
  if (!state_->band.done()) throw Error("The picture ended before its last row");
  if (has_alpha(state_->out.channels)) unpremultiply(state_->out);
  return std::move(state_->out);
}

}  // namespace velvio::image
