// WebP through libwebp: still pictures directly, animations by their first frame; RGBA when the
// picture has alpha.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include <fmt/format.h>

#include "image/codecs.h"
#include "core/error.h"

namespace velvio::image::codecs {
namespace {

// The decoder composes frames onto the full canvas, so the result has the canvas size even when
// the first frame covers only part of it. Output is requested as RGBA whatever the file holds, and
// to_rgb drops the fourth channel when `alpha` is false.
Image first_animation_frame(std::span<const uint8_t> data, bool alpha) {
  WebPData webp{data.data(), data.size()};
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&webp, &options);
  if (!decoder) throw Error("WebP animation could not be read");
  struct Release {
    WebPAnimDecoder* d;
    ~Release() { WebPAnimDecoderDelete(d); }
  } release{decoder};
  WebPAnimInfo info;
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetInfo(decoder, &info) || !WebPAnimDecoderGetNext(decoder, &frame, &timestamp))
    throw Error("WebP animation frame could not be decoded");
  Image rgba(info.canvas_width, info.canvas_height, 4);
  // `frame` points into memory the decoder owns, which `release` frees on return, so the pixels
  // must be copied out.
  std::memcpy(rgba.pixels.data(), frame, rgba.pixels.size());
  return alpha ? std::move(rgba) : to_rgb(std::move(rgba));
}

}  // namespace

Image decode_webp(std::span<const uint8_t> data, uint64_t max_pixels) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status != VP8_STATUS_OK) throw Error(fmt::format("WebP header could not be read (status {})", int(status)));
  // The lease is taken from the header's dimensions before either branch allocates or decodes
  // pixels.
  PixelBudget::Lease lease = reserve_pixels(uint64_t(features.width), uint64_t(features.height), max_pixels);
  Image picture;
  if (features.has_animation) {
    picture = first_animation_frame(data, features.has_alpha);
  } else {
    picture = Image(uint32_t(features.width), uint32_t(features.height), features.has_alpha ? 4 : 3);
    // The decoder must match the channel count chosen above: four bytes per pixel with alpha,
    // three without.
    const auto decode = features.has_alpha ? WebPDecodeRGBAInto : WebPDecodeRGBInto;
    if (!decode(data.data(), data.size(), picture.pixels.data(), picture.pixels.size(), int(picture.row_bytes())))
      throw Error("WebP picture could not be decoded");
  }
  // Attached last because both branches assign a whole new Image to `picture`, which would replace
  // a lease stored earlier.
  picture.budget = std::move(lease);
  return picture;
}

}  // namespace velvio::image::codecs
