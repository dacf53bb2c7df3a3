// The edit record, loading for rendering and apply_edits; see edits.h. The arithmetic of each
// step (its constants, float widths, order of operations and rounding) is fixed, so that every
// PC that shares a catalogue renders the same picture from the same record.
#include "image/edits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "image/codecs.h"
#include "image/decode.h"
#include "image/formats.h"
#include "image/jpeg.h"
#include "image/orientation.h"
#include "image/pixel_budget.h"
#include "image/resample.h"
#include "platform/media_file.h"

namespace velvio::image {
namespace {

// What a full-size picture being rendered can hold at once, per pixel: an RGBA picture and a
// working copy of it (the step in progress), or RGB and an RGBA copy and the encoder's own. A
// picture loaded for rendering reserves this much of the decode budget, and apply_edits hands the
// reservation on to the rendered picture, so a render waits for its whole peak before it starts.
constexpr uint64_t kRenderBytesPerPixel = 8;
uint32_t colour_channels(uint32_t channels) { return has_alpha(channels) ? channels - 1 : channels; }

// A new picture of the given size where each output pixel (x, y) comes from source(x, y).
template <typename From>
Image remap(const Image& in, uint32_t width, uint32_t height, From source) {
  Image out(width, height, in.channels);
  const uint32_t c = in.channels;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* dst = out.row(y);
    for (uint32_t x = 0; x < width; ++x, dst += c) {
      auto [sx, sy] = source(x, y);
      std::memcpy(dst, in.at(sx, sy), c);
    }
  }
  return out;
}

Image rotate(Image in, int32_t degrees) {
  const int32_t r = degrees % 360;  // keeps the sign of `degrees`
  const uint32_t w = in.width, h = in.height;
  using P = std::pair<uint32_t, uint32_t>;
  // Each lambda gives the input pixel that lands on output pixel (x, y): a clockwise quarter
  // turn moves input (x, y) to (H-1-y, x), a counter-clockwise one to (y, W-1-x).
  if (r == 90 || r == -270) return remap(in, h, w, [&](uint32_t x, uint32_t y) { return P{y, h - 1 - x}; });
  if (r == 180 || r == -180) return remap(in, w, h, [&](uint32_t x, uint32_t y) { return P{w - 1 - x, h - 1 - y}; });
  if (r == 270 || r == -90) return remap(in, h, w, [&](uint32_t x, uint32_t y) { return P{w - 1 - y, x}; });
  return in;
}

// Rounds half away from zero and saturates into 0 .. 2^32-1 (NaN gives 0).
uint64_t to_u32_range(double v) {
  v = std::round(v);
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : uint64_t(v);
}

Image crop(Image in, const CropRegion& region) {
  const double W = in.width, H = in.height;
  const uint64_t left = to_u32_range(region.x * W), top = to_u32_range(region.y * H);
  uint64_t cw = to_u32_range(std::max(std::round(W * region.width), 1.0));
  uint64_t ch = to_u32_range(std::max(std::round(H * region.height), 1.0));
  cw = std::min(cw, left >= in.width ? 0 : in.width - left);
  ch = std::min(ch, top >= in.height ? 0 : in.height - top);
  if (cw == 0 || ch == 0) return in;
  Image out(uint32_t(cw), uint32_t(ch), in.channels);
  for (uint32_t y = 0; y < ch; ++y) std::memcpy(out.row(y), in.at(uint32_t(left), uint32_t(top + y)), out.row_bytes());
  return out;
}

Image brightness(const Image& in, int32_t amount) {
  const double step = std::round(double(amount) * 0.8);
  const int64_t v = int64_t(std::clamp(step, double(INT32_MIN), double(INT32_MAX)));
  Image out(in.width, in.height, in.channels);
  const uint32_t c = in.channels, colours = colour_channels(c);
  const size_t n = in.pixels.size();
  for (size_t i = 0; i < n; i += c) {
    for (uint32_t k = 0; k < c; ++k) {
      const int64_t s = in.pixels[i + k];
      out.pixels[i + k] = k < colours ? uint8_t(std::clamp<int64_t>(s + v, 0, 255)) : uint8_t(s);
    }
  }
  return out;
}

// Colour samples only: alpha is left as it is, so an opaque picture never turns see-through.
Image contrast(const Image& in, int32_t amount) {
  float p = (float(amount) + 100.0f) / 100.0f;
  p = p * p;
  uint8_t table[256];
  for (int s = 0; s < 256; ++s) {
    float d = ((float(s) / 255.0f - 0.5f) * p + 0.5f) * 255.0f;
    d = std::clamp(d, 0.0f, 255.0f);
    table[s] = uint8_t(d);  // truncates toward zero
  }
  Image out(in.width, in.height, in.channels);
  const uint32_t c = in.channels, colours = colour_channels(c);
  const size_t n = in.pixels.size();
  for (size_t i = 0; i < n; i += c) {
    for (uint32_t k = 0; k < c; ++k) out.pixels[i + k] = k < colours ? table[in.pixels[i + k]] : in.pixels[i + k];
  }
  return out;
}

Image to_rgba(const Image& in) {
  Image out(in.width, in.height, 4);
  const size_t count = size_t(in.width) * in.height;
  const uint8_t* src = in.pixels.data();
  uint8_t* dst = out.pixels.data();
  for (size_t i = 0; i < count; ++i, src += in.channels, dst += 4) {
    if (in.channels < 3) {
      dst[0] = dst[1] = dst[2] = src[0];
      dst[3] = in.channels == 2 ? src[1] : 255;
    } else {
      dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
      dst[3] = in.channels == 4 ? src[3] : 255;
    }
  }
  return out;
}

Image saturation(const Image& in, int32_t amount) {
  Image out = to_rgba(in);
  const double f = double(amount) / 100.0 + 1.0;
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    uint8_t* px = &out.pixels[i];
    const double luma = (px[0] * 0.299 + px[1] * 0.587) + px[2] * 0.114;
    for (int k = 0; k < 3; ++k) px[k] = uint8_t(std::clamp(std::round((px[k] - luma) * f + luma), 0.0, 255.0));
  }
  return out;
}

// A 3x3 sharpening kernel over the colour channels (alpha stays as it is) of pixels with all eight
// neighbours. Pixels on the picture's edge, which have no full neighbourhood, keep their input
// samples (a border of zeros would be a black, transparent frame). Works in place, keeping the
// original of the row above and of the current row, so a large picture is not held twice.
Image sharpen(Image picture, double strength) {
  const float s = float(strength);
  const float kernel[9] = {0, -s, 0, -s, 4 * s + 1, -s, 0, -s, 0};
  float sum = -0.0f;
  for (float k : kernel) sum += k;
  const float scale = sum == 0 ? 1.0f : 1.0f / sum;
  if (picture.width < 3 || picture.height < 3) return picture;
  const uint32_t c = picture.channels, colours = colour_channels(c);
  const size_t row_bytes = picture.row_bytes();
  std::vector<uint8_t> above(picture.row(0), picture.row(0) + row_bytes), centre(row_bytes);
  for (uint32_t y = 1; y + 1 < picture.height; ++y) {
    std::memcpy(centre.data(), picture.row(y), row_bytes);
    const uint8_t* rows[3] = {above.data(), centre.data(), picture.row(y + 1)};  // all still unsharpened
    uint8_t* dst = picture.row(y);
    for (uint32_t x = 1; x + 1 < picture.width; ++x) {
      for (uint32_t k = 0; k < colours; ++k) {
        float t = 0.0f;
        for (int j = 0; j < 9; ++j) t += float(rows[j / 3][(x + j % 3 - 1) * c + k]) * kernel[j];
        // A kernel that overflows floats (a strength of 1e37 or more) makes t NaN, which gives 0.
        const float v = std::clamp(t * scale, 0.0f, 255.0f);
        dst[size_t(x) * c + k] = std::isnan(v) ? 0 : uint8_t(v);
      }
    }
    std::swap(above, centre);
  }
  return picture;
}

}  // namespace

EditInstructions parse_edit_instructions(std::string_view text) { return read_record_text<EditInstructions>(text); }

bool is_identity(const EditInstructions& e) {
  return e.rotate == 0 && !e.flip_h && !e.flip_v && !e.crop && e.brightness == 0 && e.contrast == 0 &&
         e.saturation == 0 && e.sharpen == 0;
}

std::optional<EditInstructions> effective_edits(const std::optional<std::string>& edits_json) {
  if (!edits_json) return std::nullopt;
  try {
    EditInstructions edits = parse_edit_instructions(*edits_json);
    if (is_identity(edits)) return std::nullopt;
    return edits;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Image apply_edits(Image image, const EditInstructions& e) {
  using P = std::pair<uint32_t, uint32_t>;
  // The rendered picture keeps the decoded one's share of the decode budget, which covers the
  // working copies of every step (see load_picture_fitted).
  PixelBudget::Lease lease = image.budget;
  image = rotate(std::move(image), e.rotate);
  const uint32_t w = image.width, h = image.height;
  if (e.flip_h) image = remap(image, w, h, [&](uint32_t x, uint32_t y) { return P{w - 1 - x, y}; });
  if (e.flip_v) image = remap(image, w, h, [&](uint32_t x, uint32_t y) { return P{x, h - 1 - y}; });
  if (e.crop) image = crop(std::move(image), *e.crop);
  if (e.brightness != 0) image = brightness(image, e.brightness);
  if (e.contrast != 0) image = contrast(image, e.contrast);
  if (e.saturation != 0) image = saturation(image, e.saturation);
  if (e.sharpen > 0) image = sharpen(std::move(image), e.sharpen);
  image.budget = std::move(lease);
  return image;
}

std::string RenderLoadError::command_text() const {
  switch (step) {
    case Step::Open: return "Failed to open image: " + std::string(what());
    case Step::Detect: return "Failed to detect format: " + std::string(what());
    case Step::Decode: break;
  }
  return "Failed to decode image: " + std::string(what());
}

namespace {
// The deepest cause of an error: the system's or the decoder's own text.
std::string bare_cause(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e); err && !err->causes().empty()) return err->causes().back();
  return e.what();
}

// A JPEG decoded and reduced to fit the box as its rows come.
Image decode_jpeg_fitted(const platform::MediaFile& file, uint32_t box) {
  std::optional<RowResampler> resampler;
  PixelBudget::Lease lease;
  decode_jpeg_rows(file, {.size =
                              [&](uint32_t width, uint32_t height) {
                                const auto size = reduced_size(width, height, box).value_or(std::pair{width, height});
                                lease = decode_budget().reserve(uint64_t(size.first) * size.second * 3);
                                resampler.emplace(width, height, 3, size.first, size.second);
                              },
                          .row = [&](const uint8_t* rgb) { resampler->push(rgb); }});
  Image picture = resampler->finish();
  picture.budget = std::move(lease);
  return picture;
}

}  // namespace

Image load_picture_for_render(const std::filesystem::path& path) { return load_picture_fitted(path, std::nullopt); }

Image load_picture_fitted(const std::filesystem::path& path, std::optional<uint32_t> box) {
  std::optional<platform::MediaFile> file;
  try {
    file.emplace(platform::MediaFile::open(path));
  } catch (const std::exception& e) {
    throw RenderLoadError(RenderLoadError::Step::Open, bare_cause(e));
  }
  Format format = Format::Unknown;
  try {
    format = decoder_for(sniff_format(file->read_head(kSniffBytes)));
  } catch (const std::exception& e) {
    throw RenderLoadError(RenderLoadError::Step::Detect, bare_cause(e));
  }
  if (format == Format::Unknown) format = decoder_for(format_for_path(path.native()));
  const int orientation = read_exif_orientation(path);
  Image picture;
  try {
    if (box && format == Format::Jpeg && orientation == 1) return decode_jpeg_fitted(*file, *box);
    // A full-size picture for rendering reserves enough for the renderer's working copies too.
    codecs::DecodeShare share(kRenderBytesPerPixel);
    picture = decode_media_file(*file, format);
  } catch (const std::exception& e) {
    throw RenderLoadError(RenderLoadError::Step::Decode, e.what());
  }
  PixelBudget::Lease lease = picture.budget;
  picture = apply_orientation(std::move(picture), orientation);
  if (box) return reduce_to_fit(std::move(picture), *box);
  picture.budget = std::move(lease);
  return picture;
}

}  // namespace velvio::image
