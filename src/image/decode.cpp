#include "image/decode.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "image/codecs.h"
#include "image/jpeg.h"
#include "utils/file_io.h"

namespace velvio::image {
namespace {

bool starts_with(std::span<const uint8_t> data, size_t offset, std::string_view magic) {
  return data.size() >= offset + magic.size() && std::memcmp(data.data() + offset, magic.data(), magic.size()) == 0;
}

bool is_heif_brand(std::string_view brand) {
  static constexpr std::string_view kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                                 "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
  return std::find(std::begin(kBrands), std::end(kBrands), brand) != std::end(kBrands);
}

}  // namespace

std::string_view format_name(Format format) {
  switch (format) {
    case Format::Jpeg: return "JPEG";
    case Format::Png: return "PNG";
    case Format::Gif: return "GIF";
    case Format::WebP: return "WebP";
    case Format::Tiff: return "TIFF";
    case Format::Bmp: return "BMP";
    case Format::Heif: return "HEIF";
    case Format::Unknown: break;
  }
  return "unknown";
}

Format format_from_content(std::span<const uint8_t> head) {
  if (starts_with(head, 0, "\xFF\xD8\xFF")) return Format::Jpeg;
  if (starts_with(head, 0, "\x89PNG\r\n\x1A\n")) return Format::Png;
  if (starts_with(head, 0, "GIF87a") || starts_with(head, 0, "GIF89a")) return Format::Gif;
  if (starts_with(head, 0, "RIFF") && starts_with(head, 8, "WEBP")) return Format::WebP;
  if (starts_with(head, 0, std::string_view("II*\0", 4)) || starts_with(head, 0, std::string_view("MM\0*", 4)))
    return Format::Tiff;
  if (starts_with(head, 0, "BM")) return Format::Bmp;
  if (starts_with(head, 4, "ftyp") && head.size() >= 12 &&
      is_heif_brand(std::string_view(reinterpret_cast<const char*>(head.data()) + 8, 4)))
    return Format::Heif;
  return Format::Unknown;
}

Format format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == ".jpg" || ext == ".jpeg") return Format::Jpeg;
  if (ext == ".png") return Format::Png;
  if (ext == ".gif") return Format::Gif;
  if (ext == ".webp") return Format::WebP;
  if (ext == ".tif" || ext == ".tiff") return Format::Tiff;
  if (ext == ".bmp") return Format::Bmp;
  if (ext == ".heic" || ext == ".heif") return Format::Heif;
  return Format::Unknown;
}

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
  if (format_from_content(utils::read_file_bytes(path, 16)) == Format::Jpeg)
    return decode_jpeg_file(path, {.max_pixels = max_pixels});
  auto data = utils::read_file_bytes(path);
  Format format = format_from_content(data);
  if (format == Format::Unknown) format = format_from_extension(path);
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
