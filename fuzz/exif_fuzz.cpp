// The EXIF readers on any bytes: the primary image's fields as exiv2 finds them in their container
// (JPEG, TIFF, PNG, WebP), their display texts and catalogue values, the embedded thumbnail's
// place in a JPEG's first bytes or a bare TIFF block, the orientation and the header sizes.
#include <span>

#include "db/media_dates.h"
#include "image/dimensions.h"
#include "image/exif_thumbnail.h"
#include "image/orientation.h"
#include "services/exif.h"
#include "support.h"

using namespace velvio;
using services::ExifDirectory;

namespace {

// The directory belongs to the key because a tag number is unique within one directory and can
// recur in another.
struct Tag {
  ExifDirectory directory;
  uint16_t tag;
};

// The fields the file-information view and the catalogue read.
constexpr Tag kShownTags[] = {
    {ExifDirectory::Image, services::exif_tag::kImageWidth},   {ExifDirectory::Image, services::exif_tag::kImageLength},
    {ExifDirectory::Image, services::exif_tag::kMake},         {ExifDirectory::Image, services::exif_tag::kModel},
    {ExifDirectory::Image, services::exif_tag::kOrientation},  {ExifDirectory::Image, services::exif_tag::kSoftware},
    {ExifDirectory::Image, services::exif_tag::kDateTime},     {ExifDirectory::Exif, services::exif_tag::kExposureTime},
    {ExifDirectory::Exif, services::exif_tag::kFNumber},       {ExifDirectory::Exif, services::exif_tag::kIsoSpeedRatings},
    {ExifDirectory::Exif, services::exif_tag::kDateTimeOriginal},
    {ExifDirectory::Exif, services::exif_tag::kDateTimeDigitized},
    {ExifDirectory::Exif, services::exif_tag::kApertureValue}, {ExifDirectory::Exif, services::exif_tag::kFocalLength},
    {ExifDirectory::Exif, services::exif_tag::kPixelXDimension},
    {ExifDirectory::Exif, services::exif_tag::kPixelYDimension},
    {ExifDirectory::Exif, services::exif_tag::kLensModel},     {ExifDirectory::Gps, services::exif_tag::kGpsLatitudeRef},
    {ExifDirectory::Gps, services::exif_tag::kGpsLatitude},    {ExifDirectory::Gps, services::exif_tag::kGpsLongitudeRef},
    {ExifDirectory::Gps, services::exif_tag::kGpsLongitude}};

// Compares the ends of both ranges, so a part that stops exactly at the last byte passes and one
// byte more fails. The part must be a view into the whole: a copy would fail by its address.
void check_inside(std::span<const uint8_t> part, std::span<const uint8_t> whole, const char* what) {
  fuzz::check(part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size(), what);
}

// Formats each listed field that is present, then builds the catalogue record from the same
// fields, whose checked values must each be absent or in range.
void check_values(const services::ExifFields& fields) {
  for (const Tag& t : kShownTags) {
    // The text is dropped: the call is made for what formatting odd types, counts or values may
    // trip over.
    if (const services::ExifField* field = fields.find(t.directory, t.tag)) services::exif_display_text(*field);
  }
  const services::ExifData data = services::exif_data_from_fields(fields);
  fuzz::check(!data.date_taken || db::is_readable_date(*data.date_taken), "a date taken is readable");
  fuzz::check(!data.width || *data.width > 0, "a width is positive");
  fuzz::check(!data.height || *data.height > 0, "a height is positive");
  // Both comparisons must hold, so a NaN, which a zero denominator could give, fails the check
  // just as 90.5 does.
  fuzz::check(!data.gps_latitude || (*data.gps_latitude >= -90 && *data.gps_latitude <= 90), "a latitude is on the globe");
  fuzz::check(!data.gps_longitude || (*data.gps_longitude >= -180 && *data.gps_longitude <= 180),
              "a longitude is on the globe");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto found = image::find_exif_thumbnail(bytes)) fuzz::check(found->second > 0, "a thumbnail has bytes");
  if (auto thumbnail = image::embedded_exif_thumbnail(bytes)) check_inside(*thumbnail, bytes, "a thumbnail lies inside");

  const fuzz::InputFile input(data, size);
  try {
    // Error is an accepted answer to malformed bytes, whether the reader or check_values raises
    // it. An exception of another type leaves the function and stops the fuzzer.
    check_values(services::read_exif_fields(input.path()));
  } catch (const Error&) {
  }
  // Called outside the try block, so this reader and the next must not throw: bytes without a
  // usable orientation still have to give a number from 1 to 8.
  const int orientation = image::read_exif_orientation(input.path());
  fuzz::check(orientation >= 1 && orientation <= 8, "an orientation is 1 to 8");
  if (auto size_of = image::read_image_dimensions(input.path())) {
    fuzz::check(size_of->width > 0 && size_of->height > 0, "a size has no zero side");
  }
  return 0;
}
