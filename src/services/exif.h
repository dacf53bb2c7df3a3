#pragma once
// EXIF reading: the fields of a photo's primary image (IFD0 and its Exif and GPS sub-directories,
// never the thumbnail's IFD1), their display texts and the values the catalogue keeps (`ExifData`).
//
// exiv2 finds and parses the EXIF block in JPEG, TIFF, PNG, WebP and HEIF files by their content;
// which tags are read, their text forms and every conversion are ours, below.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/media_metadata.h"
#include "core/error.h"

namespace velvio::services {

// The directory of the primary image a field was found in.
enum class ExifDirectory { Image, Exif, Gps };

// TIFF field types.
enum ExifType : uint16_t {
  kExifByte = 1,
  kExifAscii = 2,
  kExifShort = 3,
  kExifLong = 4,
  kExifRational = 5,
  kExifSByte = 6,
  kExifUndefined = 7,
  kExifSShort = 8,
  kExifSLong = 9,
  kExifSRational = 10,
  kExifFloat = 11,
  kExifDouble = 12,
};

namespace exif_tag {
// IFD0
inline constexpr uint16_t kImageWidth = 0x0100;
inline constexpr uint16_t kImageLength = 0x0101;
inline constexpr uint16_t kMake = 0x010F;
inline constexpr uint16_t kModel = 0x0110;
inline constexpr uint16_t kOrientation = 0x0112;
inline constexpr uint16_t kSoftware = 0x0131;
inline constexpr uint16_t kDateTime = 0x0132;
// Exif sub-directory
inline constexpr uint16_t kExposureTime = 0x829A;
inline constexpr uint16_t kFNumber = 0x829D;
inline constexpr uint16_t kIsoSpeedRatings = 0x8827;
inline constexpr uint16_t kDateTimeOriginal = 0x9003;
inline constexpr uint16_t kDateTimeDigitized = 0x9004;
inline constexpr uint16_t kApertureValue = 0x9202;
inline constexpr uint16_t kFocalLength = 0x920A;
inline constexpr uint16_t kPixelXDimension = 0xA002;
inline constexpr uint16_t kPixelYDimension = 0xA003;
inline constexpr uint16_t kLensModel = 0xA434;
// GPS sub-directory
inline constexpr uint16_t kGpsLatitudeRef = 0x0001;
inline constexpr uint16_t kGpsLatitude = 0x0002;
inline constexpr uint16_t kGpsLongitudeRef = 0x0003;
inline constexpr uint16_t kGpsLongitude = 0x0004;
}  // namespace exif_tag

// One stored field: its TIFF type, value count and the values' bytes in little-endian order.
struct ExifField {
  ExifDirectory directory = ExifDirectory::Image;
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> data;

  // The i-th value of a SHORT or LONG field; none for any other type or a missing value.
  std::optional<uint32_t> unsigned_value(size_t i) const;
  // The i-th (numerator, denominator) of a RATIONAL field; none otherwise.
  std::optional<std::pair<uint32_t, uint32_t>> rational(size_t i) const;
  // The i-th value of a RATIONAL field as a number; none otherwise or when its denominator is 0.
  std::optional<double> rational_value(size_t i) const;
};

// The fields of a file's primary image.
class ExifFields {
 public:
  const ExifField* find(ExifDirectory directory, uint16_t tag) const;
  void add(ExifField field);  // the first field of a directory and tag wins
  bool empty() const { return fields_.empty(); }

 private:
  std::map<std::pair<ExifDirectory, uint16_t>, ExifField> fields_;
};

// Reads the primary image's fields. Fails with "Failed to open file: {}" when the file cannot be
// opened, "Failed to read EXIF data from: {}" when no EXIF block can be read (both with the path).
ExifFields read_exif_fields(const std::string& path);

// The display text of a field: texts quoted and escaped, valid dates of the three date tags as
// "YYYY-MM-DD HH:MM:SS" (blank ones as "unknown"), ExposureTime as 1/125, other values in a
// general form. The file-information view shows these texts unchanged.
std::string exif_display_text(const ExifField& field);

// A field's display text trimmed of white space and then of double quotes at both ends; none for
// an absent field or an empty result.
std::optional<std::string> exif_string_field(const ExifField* field);

inline constexpr double kMaxLatitude = 90;
inline constexpr double kMaxLongitude = 180;

// Decimal degrees from a GPS value (three RATIONALs) and its reference ("S" and "W" negate); none
// when a part has a zero denominator or the position lies beyond `max_degrees` either way.
std::optional<double> gps_to_decimal(const ExifField* value, const ExifField* reference, double max_degrees);

// "2023:05:17 14:22:01" -> "2023-05-17 14:22:01"; texts shorter than 10 bytes stay as they are.
std::string normalize_exif_datetime(std::string_view text);

// A double in its shortest form that reads back as the same number, without a fraction when it
// is whole ("2", "2.5", "3.3333333333333335"); "inf", "-inf" and "NaN" for the others.
std::string format_shortest_double(double value);

// What the catalogue keeps of a photo's EXIF data; db/media_metadata.h stores it
// (save_exif_metadata, mark_metadata_extracted).
using db::ExifData;

// The catalogue values of one file; fails as read_exif_fields does. A value that cannot be true is
// absent: a date tag that is no real calendar date (the next date tag is read instead), a
// position off the globe, a side of 0 or beyond the decoders' pixel limit (the next dimension tag
// is read instead) and a width and height whose product exceeds it.
ExifData read_exif(const std::string& path);
ExifData exif_data_from_fields(const ExifFields& fields);

}  // namespace velvio::services
