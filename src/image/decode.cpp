#include "image/decode.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "image/codecs.h"
#include "image/jpeg.h"
#include "utils/file_io.h"

namespace velvio::image {

Error too_many_pixels(uint64_t width, uint64_t height, uint64_t max_pixels) {
  return Error(fmt::format("Image of {}x{} pixels exceeds the limit of {} pixels", width, height, max_pixels));
}

void codecs::check_pixel_limit(uint64_t width, uint64_t height, uint64_t max_pixels) {
  if (width == 0 || height == 0) throw Error(fmt::format("Image has no pixels ({}x{})", width, height));
  if (width > max_pixels || height > max_pixels || width * height > max_pixels)
    throw too_many_pixels(width, height, max_pixels);
}

Image decode_image(std::span<const uint8_t> data, Format format, uint64_t max_pixels) {
  switch (format) {
    case Format::Jpeg: return decode_jpeg(data, {.max_pixels = max_pixels});
    case Format::Png: return codecs::decode_png(data, max_pixels);
    case Format::Gif: return codecs::decode_gif(data, max_pixels);
    case Format::WebP: return codecs::decode_webp(data, max_pixels);
    case Format::Tiff: return codecs::decode_tiff(data, max_pixels);
    case Format::Bmp: return codecs::decode_bmp(data, max_pixels);
    case Format::Heif: return codecs::decode_heif(data, max_pixels);
    case Format::Unknown: break;
  }
  throw Error("The image format could not be determined");
}

Image decode_image_file(const std::filesystem::path& path, uint64_t max_pixels) {
  // JPEG, the common case, streams from the file; the other decoders read from memory.
  if (decoder_for(sniff_file(path)) == Format::Jpeg) return decode_jpeg_file(path, {.max_pixels = max_pixels});
  auto data = utils::read_file_bytes(path);
  Format format = decoder_for(sniff_format(data));
  if (format == Format::Unknown) format = decoder_for(format_for_path(path.native()));
  return decode_image(data, format, max_pixels);
}

Image to_rgb(Image image) {
  if (image.channels == 3) return image;
  Image out(image.width, image.height, 3);
  const size_t count = size_t(image.width) * image.height;
  const uint8_t* src = image.pixels.data();
  uint8_t* dst = out.pixels.data();
  for (size_t i = 0; i < count; ++i, src += image.channels, dst += 3) {
    if (image.channels < 3) dst[0] = dst[1] = dst[2] = src[0];
    else std::memcpy(dst, src, 3);  // drops alpha
  }
  return out;
}

}  // namespace velvio::image
