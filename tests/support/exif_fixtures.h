#pragma once
// Small picture files with known EXIF fields, written at test time: EXIF fields of any type put
// into any file exiv2 can write (JPEG, PNG, TIFF, WebP), and a HEIF picture carrying them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velvio::test {

// A grey w x h baseline JPEG.
void write_plain_jpeg(const std::filesystem::path& path, int width = 16, int height = 16);

// One EXIF field by its exiv2 key ("Exif.Image.Make", "Exif.GPSInfo.GPSLatitude"). `type` is the
// TIFF type code; ASCII values are taken byte for byte (NULs included, none added), other types
// are read from exiv2's text form ("48/1 51/1 2964/100", "6").
struct ExifTag {
  std::string key;
  uint16_t type;
  std::string value;
};

// Convenience forms: a NUL-terminated text, a rational list, a SHORT.
ExifTag ascii_tag(const std::string& key, const std::string& text);
ExifTag rational_tag(const std::string& key, const std::string& values);
ExifTag short_tag(const std::string& key, uint16_t value);

// Replaces the file's EXIF block with these fields.
void write_exif(const std::filesystem::path& path, const std::vector<ExifTag>& tags);

// A small HEIF (HEVC) picture whose EXIF block holds these fields.
void write_heif_with_exif(const std::filesystem::path& path, const std::vector<ExifTag>& tags);

// A JPEG with these fields.
void write_jpeg_with_exif(const std::filesystem::path& path, const std::vector<ExifTag>& tags);

// GPS fields for a position given in degrees, minutes and hundredths of seconds.
std::vector<ExifTag> gps_tags(const std::string& latitude, const std::string& latitude_ref,
                              const std::string& longitude, const std::string& longitude_ref);

}  // namespace velvio::test
