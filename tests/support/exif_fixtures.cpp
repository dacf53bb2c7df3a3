/*
 * Writes small mid-grey JPEG and HEIF pictures whose EXIF data is a list of tags chosen by the
 * caller. The tag helpers pair a key with an EXIF type number and a text value, and exif_data
 * turns such a list into Exiv2 values. For a JPEG the picture is saved first and then rewritten
 * with the tags; for HEIF the tags are encoded to a block of bytes and attached while the file is
 * built. A failure of libheif or an unreadable number value throws.
 */
#include "support/exif_fixtures.h"

#include <libheif/heif.h>

#include <algorithm>
#include <memory>
#include <exiv2/exiv2.hpp>
#include <stdexcept>

#include "image/jpeg.h"

namespace velvio::test {

void write_plain_jpeg(const std::filesystem::path& path, int width, int height) {
  image::Image grey(uint32_t(width), uint32_t(height), 3);
  std::fill(grey.pixels.begin(), grey.pixels.end(), uint8_t(128));
  image::save_jpeg(grey, 90, path);
}

// The closing NUL is part of an EXIF ASCII value, so "N" is stored as two bytes.
ExifTag ascii_tag(const std::string& key, const std::string& text) { return {key, 2, text + std::string(1, '\0')}; }
ExifTag rational_tag(const std::string& key, const std::string& values) { return {key, 5, values}; }
ExifTag short_tag(const std::string& key, uint16_t value) { return {key, 3, std::to_string(value)}; }

namespace {
Exiv2::ExifData exif_data(const std::vector<ExifTag>& tags) {
  Exiv2::ExifData exif;
  for (const auto& tag : tags) {
    auto value = Exiv2::Value::create(static_cast<Exiv2::TypeId>(tag.type));
    // Text goes in as raw bytes with its length, which keeps the closing NUL; numbers are parsed
    // from text such as "48/1 51/1 0/1".
    if (tag.type == 2) {
      value->read(reinterpret_cast<const Exiv2::byte*>(tag.value.data()), long(tag.value.size()), Exiv2::littleEndian);
    } else if (value->read(tag.value) != 0) {
      throw std::runtime_error("bad EXIF test value " + tag.value);
    }
    // Exiv2 copies the value and does not look for duplicates, so a key listed twice is added
    // twice.
    exif.add(Exiv2::ExifKey(tag.key), value.get());
  }
  return exif;
}

void check(heif_error err) {
  if (err.code != heif_error_Ok) throw std::runtime_error(std::string("libheif: ") + err.message);
}
}  // namespace

void write_exif(const std::filesystem::path& path, const std::vector<ExifTag>& tags) {
  Exiv2::ExifData exif = exif_data(tags);
  auto image = Exiv2::ImageFactory::open(path.string());
  // Reading first keeps the file's other metadata through the rewrite; the EXIF data is replaced
  // as a whole.
  image->readMetadata();
  image->setExifData(exif);
  image->writeMetadata();
}

void write_heif_with_exif(const std::filesystem::path& path, const std::vector<ExifTag>& tags) {
  Exiv2::Blob tiff;
  Exiv2::ExifParser::encode(tiff, Exiv2::littleEndian, exif_data(tags));

  std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
  heif_image* raw_picture = nullptr;
  check(heif_image_create(64, 64, heif_colorspace_YCbCr, heif_chroma_420, &raw_picture));
  std::unique_ptr<heif_image, decltype(&heif_image_release)> picture(raw_picture, heif_image_release);
  // With 4:2:0 chroma, Cb and Cr have half the width and height: 32 for a 64 pixel picture.
  for (auto [channel, size] : {std::pair{heif_channel_Y, 64}, {heif_channel_Cb, 32}, {heif_channel_Cr, 32}}) {
    check(heif_image_add_plane(picture.get(), channel, size, size, 8));
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(picture.get(), channel, &stride);
    // Rows may be padded, so each starts at a multiple of the stride, not of the width.
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) plane[y * stride + x] = 128;
  }
  heif_encoder* raw_encoder = nullptr;
  check(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder));
  std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(raw_encoder, heif_encoder_release);
  heif_image_handle* raw_handle = nullptr;
  check(heif_context_encode_image(ctx.get(), picture.get(), encoder.get(), nullptr, &raw_handle));
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw_handle,
                                                                                  heif_image_handle_release);
  // The metadata belongs to the encoded picture, so it needs the handle and must come before the
  // file is written.
  check(heif_context_add_exif_metadata(ctx.get(), handle.get(), tiff.data(), int(tiff.size())));
  check(heif_context_write_to_file(ctx.get(), path.c_str()));
}

void write_jpeg_with_exif(const std::filesystem::path& path, const std::vector<ExifTag>& tags) {
  write_plain_jpeg(path);
  write_exif(path, tags);
}

std::vector<ExifTag> gps_tags(const std::string& latitude, const std::string& latitude_ref,
                              const std::string& longitude, const std::string& longitude_ref) {
  return {rational_tag("Exif.GPSInfo.GPSLatitude", latitude), ascii_tag("Exif.GPSInfo.GPSLatitudeRef", latitude_ref),
          rational_tag("Exif.GPSInfo.GPSLongitude", longitude),
          ascii_tag("Exif.GPSInfo.GPSLongitudeRef", longitude_ref)};
}

}  // namespace velvio::test
