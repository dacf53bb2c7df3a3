/*
 * Checks the path of photo metadata from tag bytes to catalogue rows. The first tests format
 * single fields and dates as text; the next write tags into fixture pictures and read them back,
 * to pin down which tag wins, what counts as absent and when reading fails. The later tests build
 * a catalogue, run the extraction commands and the GPS back-fill on it, and check the rows and the
 * events sent. A run started by a command works in the background, so its completion event must
 * have arrived before its results are read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "commands/registry.h"
#include "db/database.h"
#include "db/queries.h"
#include "image/orientation.h"
#include "services/exif.h"
#include "services/gps_backfill.h"
#include "services/jobs/job_runner.h"
#include "support/media_catalogue.h"
#include "support/exif_fixtures.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"

using namespace velvio;
using namespace velvio::services;
using velvio::test::ascii_tag;
using velvio::test::ExifTag;
using velvio::test::gps_tags;
using velvio::test::rational_tag;
using velvio::test::short_tag;
using velvio::test::TempDir;

namespace {

// Gives the exception's message, or an empty text when nothing was thrown, so a missing failure
// shows up as a mismatch with the expected message. Only exceptions derived from std::exception
// are caught.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Each call writes to the same path in `dir`, so the fixture of an earlier call is gone
// afterwards. The data is read before returning, which lets a test call this repeatedly with one
// directory.
ExifData exif_of(const TempDir& dir, const std::vector<ExifTag>& tags) {
  auto path = dir / "fixture.jpg";
  velvio::test::write_jpeg_with_exif(path, tags);
  return read_exif(path.string());
}

// Builds a field without a file. A rational is two 32-bit numbers, numerator first, and each is
// laid down here with its least significant byte first, which is the order the field's readers
// must expect.
ExifField rational_field(ExifDirectory dir, uint16_t tag, uint32_t n, uint32_t d) {
  ExifField f{dir, tag, kExifRational, 1, {}};
  for (uint32_t v : {n, d})
    for (int i = 0; i < 4; ++i) f.data.push_back(uint8_t(v >> (8 * i)));
  return f;
}

}  // namespace

TEST(ExifDisplayText, ExposureTimeForms) {
  // Below one second the text is "1/" and the quotient d / n, so 10/1250 gives 1250 / 10 = 125 and
  // 3/10 gives the unrounded 3.3333333333333335. From one second up it is n / d, as 5/2 gives 2.5.
  // A zero numerator keeps the raw fraction, since d / n has no value there, and a zero
  // denominator gives the words inf or NaN instead of failing.
  struct Case {
    uint32_t n, d;
    const char* text;
  } cases[] = {{1, 125, "1/125"}, {10, 1250, "1/125"}, {1, 3, "1/3"},   {3, 10, "1/3.3333333333333335"},
               {2, 1, "2"},       {5, 2, "2.5"},       {0, 250, "0/250"}, {7, 0, "inf"},
               {0, 0, "NaN"},     {30, 30, "1"}};
  for (const auto& c : cases) {
    auto field = rational_field(ExifDirectory::Exif, exif_tag::kExposureTime, c.n, c.d);
    EXPECT_EQ(exif_display_text(field), c.text) << c.n << "/" << c.d;
  }
  // The same value under another tag has the general rational form.
  EXPECT_EQ(exif_display_text(rational_field(ExifDirectory::Exif, exif_tag::kFNumber, 28, 10)), "28/10");
}

// Surrounding spaces and quotes go first, then the separators at the fixed places of a date and
// time are rewritten: hyphens in the date, colons in the time, whatever stood there before.
// Nothing here checks that the digits form a real date; the reader does that separately.
TEST(ExifDisplayText, NormalizeDateTime) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"2023:05:17 14:22:01", "2023-05-17 14:22:01"},
               {"2023:05:17", "2023-05-17"},
               {"2023-05-17 14-22-01", "2023-05-17 14:22:01"},
               {"  \"2023:05:17 14:22:01\"  ", "2023-05-17 14:22:01"},
               {"unknown", "unknown"},
               {"2023", "2023"},
               {" 2023:05 ", " 2023:05 "}};  // fewer than 10 bytes once trimmed: returned untrimmed
  for (const auto& c : cases) EXPECT_EQ(normalize_exif_datetime(c.in), c.out) << c.in;
}

// Text fields as the reader renders them and as the catalogue keeps them.
TEST(ReadExif, TextFieldsAndDates) {
  TempDir dir;
  struct Case {
    std::vector<ExifTag> tags;
    std::optional<std::string> date, make, model;
  };
  // The separators stand where a real date has them and the length is 19, so only a look at the
  // digits can turn this text down.
  const std::string blank_date = "    :  :     :  :  ";
  // Dates are tried in the order original, digitized, then the image's own DateTime. Camera texts
  // keep trailing spaces, while quotes, backslashes and bytes outside ASCII come out escaped. One
  // closing NUL is dropped; further ones split the value into parts, so "Canon" with three NULs is
  // rendered as "Canon", "", "" and loses just its outermost quotes. The explicit lengths 6 and 8
  // are needed to carry the NULs into the string.
  Case cases[] = {
      {{ascii_tag("Exif.Photo.DateTimeOriginal", "2021:07:04 09:15:00"),
        ascii_tag("Exif.Photo.DateTimeDigitized", "2020:01:01 00:00:00")},
       "2021-07-04 09:15:00", std::nullopt, std::nullopt},
      // A blank original date is no date: the digitized date is read instead.
      {{ascii_tag("Exif.Photo.DateTimeOriginal", blank_date),
        ascii_tag("Exif.Photo.DateTimeDigitized", "2020:01:01 00:00:00")},
       "2020-01-01 00:00:00", std::nullopt, std::nullopt},
      {{ascii_tag("Exif.Photo.DateTimeOriginal", std::string(19, ' '))}, std::nullopt, std::nullopt, std::nullopt},
      {{ascii_tag("Exif.Photo.DateTimeDigitized", "2019:02:03 04:05:06")}, "2019-02-03 04:05:06", std::nullopt,
       std::nullopt},
      {{ascii_tag("Exif.Image.DateTime", "2018:12:24 18:00:00")}, "2018-12-24 18:00:00", std::nullopt, std::nullopt},
      {{ascii_tag("Exif.Image.DateTime", "2021:07:04")}, "2021-07-04", std::nullopt, std::nullopt},
      {{ascii_tag("Exif.Image.DateTime", "2021:07")}, std::nullopt, std::nullopt, std::nullopt},
      {{ascii_tag("Exif.Image.Make", "Canon   "), ascii_tag("Exif.Image.Model", "EOS \xe9")},
       std::nullopt, "Canon   ", "EOS \\xe9"},
      {{ExifTag{"Exif.Image.Make", kExifAscii, std::string("Canon\0", 6)}}, std::nullopt, "Canon", std::nullopt},
      {{ExifTag{"Exif.Image.Make", kExifAscii, std::string("Canon\0\0\0", 8)}},
       std::nullopt, "Canon\", \"\", ", std::nullopt},
      {{ascii_tag("Exif.Image.Model", "say \"cheese\" \\o/")}, std::nullopt, std::nullopt,
       "say \\\"cheese\\\" \\\\o/"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ExifData e = exif_of(dir, cases[i].tags);
    EXPECT_EQ(e.date_taken, cases[i].date) << "case " << i;
    EXPECT_EQ(e.camera_make, cases[i].make) << "case " << i;
    EXPECT_EQ(e.camera_model, cases[i].model) << "case " << i;
  }
}

// A date tag that is no real calendar date and time counts as missing, so the next one is read.
TEST(ReadExif, DatesThatAreNoCalendarDateAreAbsent) {
  TempDir dir;
  // Each text breaks one rule: a day, month or time out of range, a wrong separator, a time cut
  // short, missing separators, or no digits at all. 2023 is no leap year, so its 29 February is
  // refused, while the same day in 2024 and 2000 is accepted below. The last text needs its
  // explicit length of 20 because of the NUL inside; its first part alone would be a valid date,
  // but the whole value is refused.
  const std::vector<std::string> hostile = {
      "0000:00:00 00:00:00", std::string(19, ' '), std::string(19, '\xff'), "", "unknown",
      "2023:02:29 10:00:00", "2023:13:01 10:00:00", "2023:04:31 10:00:00", "2023:01:00 10:00:00",
      "2023:01:01 24:00:00", "2023:01:01 12:60:00", "2023:01:01 12:00:60", "2023:01:01 1a:00:00",
      "2023:01:01T10:00:00", "2023:01:01 10:00", "20230101", std::string("2023:01:01\0 10:00:00", 20)};
  for (const std::string& bad : hostile) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    // With no other date tag to turn to, the bad text must leave the date absent, not pass through
    // as text.
    EXPECT_EQ(exif_of(dir, {ascii_tag("Exif.Photo.DateTimeOriginal", bad)}).date_taken, std::nullopt);
    // Two bad dates in a row must not stop the search before the third tag.
    EXPECT_EQ(exif_of(dir, {ascii_tag("Exif.Photo.DateTimeOriginal", bad),
                            ascii_tag("Exif.Photo.DateTimeDigitized", bad),
                            ascii_tag("Exif.Image.DateTime", "2024:02:29 23:59:59")})
                  .date_taken,
              "2024-02-29 23:59:59");
    // A date without a time is complete enough to be taken, and it stays without one; no midnight
    // is added.
    EXPECT_EQ(exif_of(dir, {ascii_tag("Exif.Photo.DateTimeOriginal", bad),
                            ascii_tag("Exif.Photo.DateTimeDigitized", "2000:02:29")})
                  .date_taken,
              "2000-02-29");
  }
}

TEST(ReadExif, DisplayTextsOfTheFileInformationView) {
  TempDir dir;
  auto path = dir / "info.jpg";
  velvio::test::write_jpeg_with_exif(
      path, {ascii_tag("Exif.Image.Make", "Canon"), ascii_tag("Exif.Photo.DateTimeOriginal", "2023:05:17 14:22:01"),
             ascii_tag("Exif.Image.DateTime", "not a date"), short_tag("Exif.Image.Orientation", 6),
             {"Exif.Image.ImageWidth", kExifLong, "4000"}, short_tag("Exif.Thumbnail.Orientation", 3)});
  // Fields are found by directory and tag together. The orientation number occurs twice in this
  // file, in the primary image and in the thumbnail, and the directory is what keeps the two
  // apart.
  ExifFields fields = read_exif_fields(path.string());
  using D = ExifDirectory;
  EXPECT_EQ(exif_display_text(*fields.find(D::Image, exif_tag::kMake)), "\"Canon\"");
  EXPECT_EQ(exif_display_text(*fields.find(D::Exif, exif_tag::kDateTimeOriginal)), "2023-05-17 14:22:01");
  // "not a date" has ten characters, as many as a bare date, so length alone does not make a text
  // a date. Text that is no date keeps its quotes, and a real date loses them.
  EXPECT_EQ(exif_display_text(*fields.find(D::Image, exif_tag::kDateTime)), "\"not a date\"");
  const ExifField* orientation = fields.find(D::Image, exif_tag::kOrientation);
  ASSERT_NE(orientation, nullptr);
  EXPECT_EQ(orientation->unsigned_value(0), 6u);  // the primary image's, not the thumbnail's 3
  EXPECT_EQ(exif_display_text(*orientation), "6");
  EXPECT_EQ(fields.find(D::Image, exif_tag::kImageWidth)->unsigned_value(0), 4000u);
  // An absent tag gives a null pointer, so a caller has to test the result before using it.
  EXPECT_EQ(fields.find(D::Image, exif_tag::kSoftware), nullptr);
}

TEST(ReadExif, NumbersAndTheirFallBacks) {
  TempDir dir;
  // Both tags of each pair are present, to show which wins: FNumber 28/10 = 2.8 over the aperture
  // value 4/1, and the pixel dimensions 6000 and 4000 over the image sides 10 and 20.
  ExifData e = exif_of(dir, {rational_tag("Exif.Photo.FocalLength", "50/1"), rational_tag("Exif.Photo.FNumber", "28/10"),
                             rational_tag("Exif.Photo.ApertureValue", "4/1"),
                             rational_tag("Exif.Photo.ExposureTime", "10/1250"),
                             short_tag("Exif.Photo.ISOSpeedRatings", 400), short_tag("Exif.Photo.PixelXDimension", 6000),
                             {"Exif.Photo.PixelYDimension", kExifLong, "4000"},
                             short_tag("Exif.Image.ImageWidth", 10), short_tag("Exif.Image.ImageLength", 20),
                             ascii_tag("Exif.Photo.LensModel", "EF 50mm f/1.8")});
  EXPECT_EQ(e.focal_length, 50.0);
  EXPECT_EQ(e.aperture, 2.8);
  EXPECT_EQ(e.shutter_speed, "1/125");
  EXPECT_EQ(e.iso, 400);
  EXPECT_EQ(e.width, 6000);
  EXPECT_EQ(e.height, 4000);
  EXPECT_EQ(e.lens_model, "EF 50mm f/1.8");
  EXPECT_EQ(e.date_taken, std::nullopt);

  // No FNumber: the APEX aperture; PixelXDimension as RATIONAL does not count; a LONG above
  // 2^31 - 1 is no side; an ISO stored as RATIONAL counts as absent.
  e = exif_of(dir, {rational_tag("Exif.Photo.ApertureValue", "4/1"), rational_tag("Exif.Photo.PixelXDimension", "6000/1"),
                    short_tag("Exif.Image.ImageWidth", 640), {"Exif.Photo.PixelYDimension", kExifLong, "4294967295"},
                    rational_tag("Exif.Photo.ISOSpeedRatings", "100/1"), {"Exif.Photo.ExposureTime", kExifAscii,
                    std::string(" 1/60 \0", 7)}});
  // On the APEX scale an aperture value of 4 is the f-number 2^(4/2) = 4, hence 4.0 here.
  EXPECT_EQ(e.aperture, 4.0);
  EXPECT_EQ(e.width, 640);
  // The width could fall back to ImageWidth, but this file has no ImageLength, so the refused
  // height has nothing to replace it.
  EXPECT_EQ(e.height, std::nullopt);
  EXPECT_EQ(e.iso, std::nullopt);
  EXPECT_EQ(e.shutter_speed, "\" 1/60 \"");  // a text exposure keeps its quotes
  EXPECT_EQ(e.focal_length, std::nullopt);
}

// Sides that no decoder would accept are absent; a bad PixelXDimension falls back to ImageWidth.
TEST(ReadExif, DimensionsBeyondTheDecodersLimitAreAbsent) {
  TempDir dir;
  using Side = std::optional<int32_t>;
  // The sides are first judged one by one, then by their product. 20000 x 10000 is 200,000,000
  // pixels and passes; 20000 x 10001 is 200,020,000 and loses both sides, as neither can be blamed
  // alone. A side that fails by itself goes without the other: 2147483648 x 10 keeps the height
  // 10. A zero or oversized PixelXDimension gives way to ImageWidth when that is usable.
  struct Case {
    std::string x, y, image_width;
    Side width, height;
  } cases[] = {
      {"6000", "4000", "", 6000, 4000},
      {"20000", "10000", "", 20000, 10000},  // exactly the limit
      {"20000", "10001", "", std::nullopt, std::nullopt},
      {"200000001", "", "", std::nullopt, std::nullopt},
      {"4294967295", "4294967295", "", std::nullopt, std::nullopt},
      {"2147483648", "10", "", std::nullopt, 10},
      {"0", "10", "640", 640, 10},
      {"4294967295", "10", "640", 640, 10},
      {"0", "0", "0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x + " x " + c.y + " / " + c.image_width);
    std::vector<ExifTag> tags = {{"Exif.Photo.PixelXDimension", kExifLong, c.x}};
    // An unset side is left out of the file and not written as 0, because an absent tag and a
    // stored zero are separate inputs.
    if (!c.y.empty()) tags.push_back({"Exif.Photo.PixelYDimension", kExifLong, c.y});
    if (!c.image_width.empty()) tags.push_back({"Exif.Image.ImageWidth", kExifLong, c.image_width});
    ExifData e = exif_of(dir, tags);
    EXPECT_EQ(e.width, c.width);
    EXPECT_EQ(e.height, c.height);
  }
}

// Positions off the globe and parts with a zero denominator are no position; so are focal
// lengths and apertures with a zero denominator.
TEST(ReadExif, ImpossibleNumbersAreAbsent) {
  TempDir dir;
  using Degrees = std::optional<double>;
  // The limits apply to the sum of the three parts and include the end itself: 89 + 60/60 = 90 and
  // 179 + 30/60 + 1800/3600 = 180 are kept, but a hundredth of a second beyond 90 is not. A zero
  // denominator in one part voids the whole coordinate. The point 0, 0 is a real position and must
  // not be taken for an absent one.
  struct Case {
    std::string lat, lat_ref, lon, lon_ref;
    Degrees latitude, longitude;
  } cases[] = {
      {"90/1 0/1 0/1", "N", "180/1 0/1 0/1", "E", 90.0, 180.0},
      {"90/1 0/1 0/1", "S", "180/1 0/1 0/1", "W", -90.0, -180.0},
      {"89/1 60/1 0/1", "N", "179/1 30/1 1800/1", "W", 90.0, -180.0},
      {"91/1 0/1 0/1", "N", "181/1 0/1 0/1", "E", std::nullopt, std::nullopt},
      {"91/1 0/1 0/1", "S", "181/1 0/1 0/1", "W", std::nullopt, std::nullopt},
      {"90/1 0/1 1/100", "N", "180/1 0/1 1/100", "E", std::nullopt, std::nullopt},
      {"48/0 51/1 2964/100", "N", "2/1 17/0 4020/100", "E", std::nullopt, std::nullopt},
      {"48/1 51/1 2964/0", "N", "0/0 0/1 0/1", "E", std::nullopt, std::nullopt},
      {"4294967295/1 4294967295/1 4294967295/1", "N", "4294967295/1 0/1 0/1", "E", std::nullopt, std::nullopt},
      {"0/1 0/1 0/1", "N", "0/1 0/1 0/1", "E", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lat + c.lat_ref + " " + c.lon + c.lon_ref);
    ExifData e = exif_of(dir, gps_tags(c.lat, c.lat_ref, c.lon, c.lon_ref));
    EXPECT_EQ(e.gps_latitude, c.latitude);
    EXPECT_EQ(e.gps_longitude, c.longitude);
  }

  // A zero denominator makes FNumber absent, which opens the way to the aperture value; the focal
  // length has no second tag and stays absent.
  ExifData e = exif_of(dir, {rational_tag("Exif.Photo.FocalLength", "50/0"), rational_tag("Exif.Photo.FNumber", "28/0"),
                             rational_tag("Exif.Photo.ApertureValue", "4/1")});
  EXPECT_EQ(e.focal_length, std::nullopt);
  EXPECT_EQ(e.aperture, 4.0);  // the APEX value, as without an FNumber
  e = exif_of(dir, {rational_tag("Exif.Photo.ApertureValue", "4/0")});
  EXPECT_EQ(e.aperture, std::nullopt);
}

TEST(ReadExif, GpsInAllFourHemispheres) {
  TempDir dir;
  const std::string lat = "48/1 51/1 2964/100", lon = "2/1 17/1 4020/100";
  // 48 + 51/60 + 29.64/3600, written out as the number it must yield.
  const double lat_value = 48.85823333333334, lon_value = 2.0 + 17.0 / 60 + 40.2 / 3600;
  struct Case {
    std::string lat_ref, lon_ref;
    // Only the capital letters S and W turn the sign. The last row shows that small letters count
    // as no reference, which leaves both values positive.
    double lat_sign, lon_sign;
  } cases[] = {{"N", "E", 1, 1}, {"S", "E", -1, 1}, {"N", "W", 1, -1}, {"S", "W", -1, -1}, {"s", "w", 1, 1}};
  for (const auto& c : cases) {
    ExifData e = exif_of(dir, gps_tags(lat, c.lat_ref, lon, c.lon_ref));
    EXPECT_DOUBLE_EQ(*e.gps_latitude, c.lat_sign * lat_value) << c.lat_ref;
    EXPECT_DOUBLE_EQ(*e.gps_longitude, c.lon_sign * lon_value) << c.lon_ref;
  }
  // EXPECT_EQ asks for the identical double, where EXPECT_DOUBLE_EQ above allows a few units in
  // the last place.
  EXPECT_EQ(exif_of(dir, gps_tags(lat, "N", lon, "E")).gps_latitude, 48.85823333333334);  // no rounding

  // No reference: positive. Two values only: none.
  ExifData e = exif_of(dir, {rational_tag("Exif.GPSInfo.GPSLatitude", lat),
                             rational_tag("Exif.GPSInfo.GPSLongitude", "2/1 17/1")});
  // The coordinates are read independently: a longitude with two parts instead of three is dropped
  // while the latitude stays.
  EXPECT_DOUBLE_EQ(*e.gps_latitude, lat_value);
  EXPECT_EQ(e.gps_longitude, std::nullopt);
}

TEST(ReadExif, OtherContainers) {
  TempDir dir;
  const std::vector<ExifTag> tags = {ascii_tag("Exif.Image.Make", "Nikon"),
                                     ascii_tag("Exif.Photo.DateTimeOriginal", "2022:02:22 22:22:22")};
  for (const char* ext : {"png", "tiff", "webp"}) {
    auto path = dir / (std::string("picture.") + ext);
    // The picture has to exist first, because write_exif below adds tags to the file at this path.
    // ASSERT stops the test here if none was made, so the reader is not blamed for it.
    ASSERT_TRUE(velvio::test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", path.string()}))
        << ext;
    velvio::test::write_exif(path, tags);
    ExifData e = read_exif(path.string());
    EXPECT_EQ(e.camera_make, "Nikon") << ext;
    EXPECT_EQ(e.date_taken, "2022-02-22 22:22:22") << ext;
  }
  auto heic = dir / "picture.heic";
  velvio::test::write_heif_with_exif(heic, tags);
  EXPECT_EQ(read_exif(heic.string()).camera_make, "Nikon");
}

// A PNG's metadata is found by walking its chunks: the walk ends at a chunk that is not well
// formed or that runs past the end of the file, so a file that is one long hole after a PNG start
// (64 GiB here) is not read 12 bytes at a time.
TEST(ReadExif, PngWalkEndsWithTheChunksAndTheFile) {
  TempDir dir;
  const auto picture = dir / "picture.png";
  ASSERT_TRUE(velvio::test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", picture.string()}));
  velvio::test::write_exif(picture, {ascii_tag("Exif.Image.Make", "Nikon"), short_tag("Exif.Image.Orientation", 6)});
  std::ifstream in(picture, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // IEND carries no data, so it is exactly 12 bytes: length, type and checksum of 4 bytes each.
  // Without it the walk has no regular end and runs on into whatever follows.
  const std::string without_end = png.substr(0, png.size() - 12);  // the IEND chunk dropped
  // The header chunk holds 13 bytes of data, and with the same 12 bytes around them that makes 25
  // after the 8-byte signature.
  const std::string ihdr = png.substr(0, 8 + 25);                 // the signature and the header chunk
  // A chunk whose declared length goes far beyond the seven bytes that really follow it.
  const std::string past_end = ihdr + std::string("\x7f\xff\xff\xf0tEXt", 8) + "Comment";

  struct Case {
    const char* name;
    std::string head;
    bool has_exif;
  } cases[] = {{"hole after the header", ihdr, false},
               {"hole after the metadata", without_end, true},
               {"chunk past the end", past_end, false}};
  for (const auto& c : cases) {
    const auto path = dir / (std::string(c.name) + ".png");
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before it is resized.
    std::ofstream(path, std::ios::binary) << c.head;
    // Growing the file fills it with zeros, which form no valid chunk. The third case must keep
    // its size, since in a 64 GiB file its chunk would no longer run past the end. The name is
    // compared as a std::string because two char pointers would compare by address, and the cast
    // comes before the shift because 64 << 30 does not fit a 32-bit int.
    if (c.name != std::string("chunk past the end")) std::filesystem::resize_file(path, uint64_t(64) << 30);
    if (c.has_exif) {
      // Metadata met before the walk breaks off still counts, even though the file has no proper
      // end.
      EXPECT_EQ(read_exif(path.string()).camera_make, "Nikon") << c.name;
      EXPECT_EQ(image::read_exif_orientation(path), 6) << c.name;
    } else {
      EXPECT_EQ(failure_of([&] { read_exif(path.string()); }), "Failed to read EXIF data from: " + path.string())
          << c.name;
      // The two readers treat the same file differently: read_exif throws, while the orientation
      // falls back to 1, which means upright.
      EXPECT_EQ(image::read_exif_orientation(path), 1) << c.name;
    }
  }
}

TEST(ReadExif, Failures) {
  // A file that cannot be opened has a message of its own. A file that is no picture and a proper
  // JPEG without metadata share the second one, so the text does not tell those two apart.
  TempDir dir;
  std::string missing = (dir / "missing.jpg").string();
  EXPECT_EQ(failure_of([&] { read_exif(missing); }), "Failed to open file: " + missing);

  std::string text = (dir / "notes.jpg").string();
  std::ofstream(text) << "not a picture at all";
  EXPECT_EQ(failure_of([&] { read_exif(text); }), "Failed to read EXIF data from: " + text);

  std::string plain = (dir / "plain.jpg").string();
  velvio::test::write_plain_jpeg(plain);
  EXPECT_EQ(failure_of([&] { read_exif(plain); }), "Failed to read EXIF data from: " + plain);
}

namespace {

using ExifCatalogue = velvio::test::MediaCatalogue;

}  // namespace

TEST(ExifStatements, SaveKeepsAStoredDateAndClearsOtherAbsentValues) {
  ExifCatalogue c;
  int64_t id = c.add_media("a.jpg");
  c.execute("UPDATE media SET date_taken = '2001-01-01 00:00:00', camera_make = 'Old', iso = 50 WHERE id = " +
            std::to_string(id));
  // Holds just a model and a latitude. Saving must null the stored make and ISO value but leave
  // the stored date, and it writes the latitude although there is no longitude to go with it.
  ExifData e;
  e.camera_model = "X100";
  e.gps_latitude = -33.5;
  {
    auto conn = c.state.db->lock_write();
    save_exif_metadata(*conn, id, e);
    save_exif_metadata(*conn, 9999, e);  // an unknown id is no failure
  }
  EXPECT_EQ(c.row(id, "date_taken, camera_make, camera_model, iso, gps_latitude, metadata_extracted"),
            Json::parse(R"(["2001-01-01 00:00:00", null, "X100", null, -33.5, 1])"));
  // A date that is present does replace the stored one; the protection is against an absent date
  // only.
  e.date_taken = "2020-02-02 02:02:02";
  c.execute("UPDATE media SET metadata_extracted = FALSE, updated_at = NULL");
  {
    auto conn = c.state.db->lock_write();
    save_exif_metadata(*conn, id, e);
  }
  EXPECT_EQ(c.row(id, "date_taken")[0], "2020-02-02 02:02:02");

  int64_t other = c.add_media("b.jpg");
  // Clearing updated_at first makes a later value proof that the call wrote it, and "Keep" would
  // reveal a call that also touched the camera fields.
  c.execute("UPDATE media SET updated_at = NULL, camera_make = 'Keep'");
  mark_metadata_extracted(*c.state.db->lock_write(), other);
  EXPECT_EQ(c.row(other, "metadata_extracted, camera_make, updated_at IS NOT NULL"),
            Json::parse(R"([1, "Keep", 1])"));
}

TEST(ExifCommands, ExtractOneItem) {
  ExifCatalogue c;
  int64_t photo = c.add_media("photo.jpg");
  velvio::test::write_jpeg_with_exif(c.dir / "photo.jpg", {ascii_tag("Exif.Image.Make", "Canon"),
                                                            ascii_tag("Exif.Photo.DateTimeOriginal", "2021:07:04 09:15:00")});
  int64_t text = c.add_media("text.jpg");
  std::ofstream(c.dir / "text.jpg") << "hello";
  // A row without a file. Together with the photo and the text file it makes 3 pending items; the
  // video is not counted.
  int64_t gone = c.add_media("gone.jpg");
  c.add_media("video.mp4", "video");

  EXPECT_EQ(c.invoke("get_exif_pending_count").value, 3);
  EXPECT_TRUE(c.invoke("extract_exif_metadata", {{"mediaId", photo}}).ok);
  EXPECT_EQ(c.row(photo, "camera_make, date_taken, metadata_extracted"),
            Json::parse(R"(["Canon", "2021-07-04 09:15:00", 1])"));

  // Gives each row a known make, so that an extraction which finds no metadata can be seen to
  // leave it alone.
  c.execute("UPDATE media SET camera_make = 'Keep'");
  EXPECT_TRUE(c.invoke("extract_exif_metadata", {{"mediaId", text}}).ok);  // not a picture: marked only
  EXPECT_EQ(c.row(text, "camera_make, metadata_extracted"), Json::parse(R"(["Keep", 1])"));

  auto reply = c.invoke("extract_exif_metadata", {{"mediaId", gone}});
  EXPECT_EQ(reply.error, "File not found on disk");
  // A missing file is not marked as done, so the item stays pending. It is the 1 still counted at
  // the end, since the photo and the text file have been marked.
  EXPECT_EQ(c.row(gone, "metadata_extracted")[0], 0);
  EXPECT_EQ(c.invoke("extract_exif_metadata", {{"mediaId", 424242}}).error, "Media not found");
  EXPECT_EQ(c.invoke("get_exif_pending_count").value, 1);
}

// Photos whose camera dates are no dates keep the month list readable: each counts under its
// import date.
TEST(ExifCommands, CameraDatesThatAreNoDatesLeaveTheMonthListReadable) {
  ExifCatalogue c;
  const std::string hostile[] = {"0000:00:00 00:00:00", std::string(19, ' '), std::string(19, '\xff'),
                                 "    :  :     :  :  ", "2023:02:30 12:00:00", "9999:99:99 99:99:99"};
  for (size_t i = 0; i < std::size(hostile); ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    int64_t id = c.add_media(name);
    velvio::test::write_jpeg_with_exif(c.dir / name, {ascii_tag("Exif.Photo.DateTimeOriginal", hostile[i])});
    EXPECT_TRUE(c.invoke("extract_exif_metadata", {{"mediaId", id}}).ok) << i;
    // The item counts as extracted although its date was refused, so the bad file is not pending
    // again.
    EXPECT_EQ(c.row(id, "date_taken, metadata_extracted"), Json::parse("[null, 1]")) << i;
  }
  // One import date for all six rows puts them in a single month, which makes the expected count
  // 6.
  c.execute("UPDATE media SET date_imported = '2019-03-04 05:06:07'");
  auto reply = c.invoke("get_date_groups", {{"mediaType", nullptr}, {"favoritesOnly", false}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, Json::parse(R"([{"year": 2019, "month": 3, "count": 6, "label": "March 2019"}])"));
}

namespace {

// Photos already extracted without a position, as the back-fill finds them.
int64_t add_extracted_photo(ExifCatalogue& c, const std::string& name, const std::vector<ExifTag>& tags) {
  // An empty tag list writes no file, which gives the back-fill an item it must fail on. The flag
  // is set by hand, so the row looks extracted without read_exif having run.
  int64_t id = c.add_media(name);
  if (!tags.empty()) velvio::test::write_jpeg_with_exif(c.dir / name, tags);
  c.execute("UPDATE media SET metadata_extracted = TRUE WHERE id = " + std::to_string(id));
  return id;
}

const auto kParis = gps_tags("48/1 51/1 2964/100", "N", "2/1 17/1 4020/100", "E");
const auto kSydney = gps_tags("33/1 52/1 0/1", "S", "151/1 12/1 0/1", "E");

}  // namespace

TEST(GpsBackfill, FillsPositionsAndReportsCounts) {
  ExifCatalogue c;
  int64_t paris = add_extracted_photo(c, "paris.jpg", kParis);
  int64_t sydney = add_extracted_photo(c, "sydney.jpg", kSydney);
  int64_t none = add_extracted_photo(c, "none.jpg", {ascii_tag("Exif.Image.Make", "Canon")});
  int64_t lone = add_extracted_photo(c, "lone.jpg", {rational_tag("Exif.GPSInfo.GPSLatitude", "1/1 0/1 0/1")});
  add_extracted_photo(c, "missing.jpg", {});
  int64_t not_extracted = c.add_media("later.jpg");
  // Counts the five rows flagged as extracted that have no position; later.jpg lacks the flag and
  // stays out.
  EXPECT_EQ(c.invoke("get_gps_pending_count").value, 5);

  ASSERT_TRUE(c.invoke("extract_gps_data").ok);
  ASSERT_TRUE(c.events->wait_for("gps-extraction-complete"));
  // found is paris and sydney, no_gps is none and lone, failed is missing, and together they make
  // the total. Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(c.events->payloads("gps-extraction-complete")[0].dump(),
            R"({"total":5,"found":2,"no_gps":2,"failed":1})");
  auto progress = c.events->payloads("gps-extraction-progress");
  // One event opens the run with nothing completed and one closes it at 5; a run this short sends
  // none between.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].dump(), R"({"total":5,"completed":0,"found":0,"current_file":""})");
  EXPECT_EQ(progress[1]["completed"], 5);

  EXPECT_DOUBLE_EQ(c.row(paris, "gps_latitude")[0].get<double>(), 48.85823333333334);
  EXPECT_DOUBLE_EQ(c.row(sydney, "gps_latitude")[0].get<double>(), -(33 + 52.0 / 60));
  EXPECT_EQ(c.row(lone, "gps_latitude, gps_longitude"), Json::parse("[null, null]"));  // a lone coordinate is dropped
  EXPECT_EQ(c.row(none, "gps_latitude, metadata_extracted"), Json::parse("[null, 1]"));
  EXPECT_EQ(c.row(not_extracted, "gps_latitude")[0], nullptr);
  // 5 less the two filled. Items without a position and the missing file remain candidates for a
  // later run.
  EXPECT_EQ(c.invoke("get_gps_pending_count").value, 3);
}

TEST(GpsBackfill, EmptyBatchAndSecondStart) {
  ExifCatalogue c;
  add_extracted_photo(c, "a.jpg", kParis);
  // A batch size of 0 is accepted, not refused: the run takes no items, sends no progress and
  // still completes, although a candidate is waiting.
  ASSERT_TRUE(c.invoke("extract_gps_data", {{"batchSize", 0}}).ok);
  ASSERT_TRUE(c.events->wait_for("gps-extraction-complete"));
  EXPECT_EQ(c.events->payloads("gps-extraction-complete")[0].dump(), R"({"total":0,"found":0,"no_gps":0,"failed":0})");
  EXPECT_TRUE(c.events->payloads("gps-extraction-progress").empty());

  // Hold the next run at its opening progress event: a second start is refused meanwhile.
  std::mutex gate;
  // Locked by the test before the hook is set, so the job's thread blocks inside the hook until
  // `held` lets go. The lock in the hook is given up at once, since the gate only has to delay the
  // job.
  std::unique_lock held(gate);
  c.events->set_hook([&](const std::string& event) {
    if (event == "gps-extraction-progress") std::lock_guard wait(gate);
  });
  ASSERT_TRUE(c.invoke("extract_gps_data", {{"batchSize", nullptr}}).ok);
  ASSERT_TRUE(c.events->wait_for("gps-extraction-progress"));
  EXPECT_EQ(c.invoke("extract_gps_data").error, "GPS extraction already in progress");
  // Must come before the wait for the second completion, as the job cannot move on while the gate
  // is shut.
  held.unlock();
  ASSERT_TRUE(c.events->wait_for_count("gps-extraction-complete", 2));
  // Payloads pile up over the runs, so index 1 is the second run; the run with batch size 0 left
  // the photo unfilled for it.
  EXPECT_EQ(c.events->payloads("gps-extraction-complete")[1]["found"], 1);
  // The flag is down once the completion event has been sent.
  EXPECT_TRUE(c.invoke("extract_gps_data").ok);
  // The hook refers to `gate`, a local that goes before the catalogue does, so the last run has to
  // be over before the test returns.
  ASSERT_TRUE(c.events->wait_for_count("gps-extraction-complete", 3));
}

// Photos without a position stay candidates; a run that finds none in a full batch goes on by id.
TEST(GpsBackfill, GoesPastBatchesWithoutPositions) {
  ExifCatalogue c;
  // Added first, so they have the lowest ids and fill the first two batches of 2. As they stay
  // candidates, a run that began again from the lowest id would meet the same two for ever.
  for (int i = 0; i < 4; ++i) add_extracted_photo(c, "plain" + std::to_string(i) + ".jpg", {ascii_tag("Exif.Image.Make", "X")});
  int64_t located = add_extracted_photo(c, "located.jpg", kSydney);
  int64_t after = add_extracted_photo(c, "after.jpg", kParis);

  ASSERT_TRUE(c.invoke("extract_gps_data", {{"batchSize", 2}}).ok);
  ASSERT_TRUE(c.events->wait_for("gps-extraction-complete"));
  // Batches of 2: two without positions, then one with a position ends the run.
  EXPECT_EQ(c.events->payloads("gps-extraction-complete")[0].dump(), R"({"total":6,"found":2,"no_gps":4,"failed":0})");
  EXPECT_NE(c.row(located, "gps_latitude")[0], nullptr);
  EXPECT_NE(c.row(after, "gps_latitude")[0], nullptr);
  auto progress = c.events->payloads("gps-extraction-progress");
  ASSERT_FALSE(progress.empty());
  // The total grows with each batch, 2 + 2 + 2, so it is the last event that shows all 6.
  EXPECT_EQ(progress.back()["total"], 6);
}

// An exception while reading one file is that file's failure; the run ends normally.
TEST(GpsBackfill, AnExceptionInOneItemIsThatItemsFailure) {
  ExifCatalogue c;
  int64_t paris = add_extracted_photo(c, "paris.jpg", kParis);
  // The file holds a good position, so its failure can come only from the reader below.
  add_extracted_photo(c, "bad.jpg", kSydney);
  auto reader = [](const std::string& path) -> ExifData {
    if (path.ends_with("bad.jpg")) throw std::logic_error("reader broke");
    return read_exif(path);
  };
  // The job runs to its end inside this call, so the checks that follow need no wait.
  ASSERT_TRUE(c.state.jobs->run_here(c.state, gps_backfill_job(1000, reader)));
  EXPECT_FALSE(c.state.jobs->running(JobKind::GpsExtraction));
  EXPECT_EQ(c.events->payloads("gps-extraction-complete").at(0).dump(),
            R"({"total":2,"found":1,"no_gps":0,"failed":1})");
  EXPECT_NE(c.row(paris, "gps_latitude")[0], nullptr);
}
