/*
 * Reads the EXIF of a picture file and turns it into typed values such as date, camera, exposure,
 * pixel size and position. read_exif_fields opens the file, gets the EXIF through libheif or the
 * container reader, and copies the primary image's entries into an ExifFields as little-endian
 * bytes. exif_data_from_fields then looks tags up there, taking numbers straight from those bytes
 * and texts through exif_display_text, whose quotes are stripped again. A missing tag leads to a
 * fallback tag or an empty value, while a file without EXIF raises an Error.
 */
#include "services/exif.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exiv2/exiv2.hpp>

#include <fmt/format.h>

#include "db/media_dates.h"
#include "image/decode.h"
#include "image/exif_container.h"
#include "image/formats.h"
#include "image/heif.h"
#include "image/orientation.h"
#include "platform/media_file.h"

namespace velvio::services {

namespace {

// exiv2's groups of the primary image: IFD0, its Exif and its GPS sub-directory.
std::optional<ExifDirectory> primary_directory(const std::string& group) {
  if (group == "Image") return ExifDirectory::Image;
  if (group == "Photo") return ExifDirectory::Exif;
  if (group == "GPSInfo") return ExifDirectory::Gps;
  return std::nullopt;  // thumbnail, maker notes, sub-images
}

// Bytes per element of a type. Text, byte and unknown types count as 1, so the result is never
// zero and value_count can divide by it.
size_t element_size(uint16_t type) {
  switch (type) {
    case kExifShort:
    case kExifSShort: return 2;
    case kExifLong:
    case kExifSLong:
    case kExifFloat: return 4;
    case kExifRational:
    case kExifSRational:
    case kExifDouble: return 8;
    default: return 1;
  }
}

// Assembled byte by byte, so the data needs no alignment and the host's byte order does not
// matter. The order matches the little-endian copy made in read_exif_fields.
uint32_t read_u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t read_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Counts from the bytes held, not from field.count, so loops up to this number stay inside the
// data. A partial last element is dropped: 10 bytes of rationals give 1.
size_t value_count(const ExifField& field) { return field.data.size() / element_size(field.type); }

// Unicode White_Space, as UTF-8, at the ends of a text.
size_t white_space_prefix(std::string_view s) {
  // The code points that neither the single-byte test nor the U+2000 to U+200A range test below
  // covers.
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+2000 to U+200A share their first two bytes and differ only in the third, 0x80 to 0x8A.
  if (s.size() >= 3 && s.substr(0, 2) == "\xE2\x80" && uint8_t(s[2]) >= 0x80 && uint8_t(s[2]) <= 0x8A) return 3;
  for (auto w : kMultiByte)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

// Tries the last one, two and three bytes, and accepts a tail only when the white space fills it
// exactly. For " ab" the three-byte tail starts with a blank of length 1, not 3, so nothing is
// cut.
size_t white_space_suffix(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (white_space_prefix(tail) == len) return len;
  }
  return 0;
}

// The result is a view into the argument, so the caller must keep the text alive while using it;
// the same holds for trim_quotes.
std::string_view trim_white_space(std::string_view s) {
  while (size_t n = white_space_prefix(s)) s.remove_prefix(n);
  while (size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A text field's bytes split into its strings at every NUL; an empty last string (the usual
// terminator) is dropped.
std::vector<std::string_view> ascii_strings(const ExifField& field) {
  // "A", NUL, "B", NUL gives two strings. Empty strings in the middle are kept, and empty data
  // gives an empty list. The views point into the field's data.
  std::string_view bytes(reinterpret_cast<const char*>(field.data.data()), field.data.size());
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) {
      out.push_back(bytes.substr(start));
      break;
    }
    out.push_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  // The loop has pushed at least one string by now, so back() is valid.
  if (out.back().empty()) out.pop_back();
  return out;
}

// Printable ASCII stays as it is, quotes and backslashes are escaped, and other bytes become
// hexadecimal escapes, so the result is pure ASCII whatever the camera wrote. The byte 0xE9
// appears as \xe9. An empty list gives an empty text without quotes.
std::string quoted_ascii(const std::vector<std::string_view>& strings) {
  std::string out;
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (unsigned char c : strings[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c >= 0x20 && c <= 0x7E) {
        out += char(c);
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
    }
    out += '"';
  }
  return out;
}

bool is_date_tag(const ExifField& field) {
  using namespace exif_tag;
  return (field.directory == ExifDirectory::Exif && (field.tag == kDateTimeOriginal || field.tag == kDateTimeDigitized)) ||
         (field.directory == ExifDirectory::Image && field.tag == kDateTime);
}

// "YYYY:MM:DD HH:MM:SS" as "YYYY-MM-DD HH:MM:SS"; none when the text is not that form.
std::optional<std::string> display_date(std::string_view s) {
  // Text after the first 19 characters is ignored.
  if (s.size() < 19) return std::nullopt;
  for (size_t i = 0; i < 19; ++i) {
    // '0' stands for any digit here. Only the form is checked, so month 13 passes;
    // exif_data_from_fields applies the calendar check later.
    char expected = (i == 4 || i == 7 || i == 13 || i == 16) ? ':' : i == 10 ? ' ' : '0';
    if (expected == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != expected) return std::nullopt;
  }
  return fmt::format("{}-{}-{} {}:{}:{}", s.substr(0, 4), s.substr(5, 2), s.substr(8, 2), s.substr(11, 2),
                     s.substr(14, 2), s.substr(17, 2));
}

// The text of a field without regard to its tag: elements joined by ", ", rationals left as
// unreduced fractions.
std::string general_text(const ExifField& field) {
  const size_t n = value_count(field);
  const uint8_t* p = field.data.data();
  std::string out;
  auto separator = [&](size_t i) {
    if (i) out += ", ";
  };
  switch (field.type) {
    case kExifAscii: return quoted_ascii(ascii_strings(field));
    case kExifByte:
    case kExifShort:
    case kExifLong:
      for (size_t i = 0; i < n; ++i) {
        separator(i);
        uint32_t v = field.type == kExifByte ? p[i] : field.type == kExifShort ? read_u16(p + 2 * i) : read_u32(p + 4 * i);
        out += std::to_string(v);
      }
      return out;
    case kExifSByte:
    case kExifSShort:
    case kExifSLong:
      for (size_t i = 0; i < n; ++i) {
        separator(i);
        // The cast to the signed type of the same width restores the sign before widening: the
        // short 0xFFFF gives -1, not 65535.
        int32_t v = field.type == kExifSByte    ? int8_t(p[i])
                    : field.type == kExifSShort ? int16_t(read_u16(p + 2 * i))
                                                : int32_t(read_u32(p + 4 * i));
        out += std::to_string(v);
      }
      return out;
    case kExifRational:
      for (size_t i = 0; i < n; ++i) {
        separator(i);
        out += fmt::format("{}/{}", read_u32(p + 8 * i), read_u32(p + 8 * i + 4));
      }
      return out;
    case kExifSRational:
      for (size_t i = 0; i < n; ++i) {
        separator(i);
        out += fmt::format("{}/{}", int32_t(read_u32(p + 8 * i)), int32_t(read_u32(p + 8 * i + 4)));
      }
      return out;
    case kExifFloat:
      for (size_t i = 0; i < n; ++i) {
        separator(i);
        float f;
        uint32_t bits = read_u32(p + 4 * i);
        std::memcpy(&f, &bits, 4);
        // A finite float is formatted as a float, since widening it first would show digits it
        // never had: 0.1f would become 0.10000000149011612.
        out += std::isfinite(f) ? fmt::format("{}", f) : format_shortest_double(f);
      }
      return out;
    case kExifDouble:
      for (size_t i = 0; i < n; ++i) {
        separator(i);
        uint64_t bits = read_u32(p + 8 * i) | uint64_t(read_u32(p + 8 * i + 4)) << 32;
        double d;
        std::memcpy(&d, &bits, 8);
        out += format_shortest_double(d);
      }
      return out;
    default:  // undefined data and unknown types: the bytes in hexadecimal
      out = "0x";
      for (uint8_t b : field.data) out += fmt::format("{:02x}", b);
      return out;
  }
}

}  // namespace

// None for types other than SHORT and LONG and for an index past the data, so callers need not
// check the count. Element 1 of a SHORT field needs 4 bytes.
std::optional<uint32_t> ExifField::unsigned_value(size_t i) const {
  if (type == kExifShort && 2 * i + 2 <= data.size()) return read_u16(data.data() + 2 * i);
  if (type == kExifLong && 4 * i + 4 <= data.size()) return read_u32(data.data() + 4 * i);
  return std::nullopt;
}

// Only unsigned rationals are accepted; a signed one gives none rather than a misread value.
std::optional<std::pair<uint32_t, uint32_t>> ExifField::rational(size_t i) const {
  if (type != kExifRational || 8 * i + 8 > data.size()) return std::nullopt;
  return std::pair{read_u32(data.data() + 8 * i), read_u32(data.data() + 8 * i + 4)};
}

std::optional<double> ExifField::rational_value(size_t i) const {
  auto r = rational(i);
  if (!r || r->second == 0) return std::nullopt;
  return double(r->first) / double(r->second);
}

// The pointer leads into this object's own storage and must not outlive it.
const ExifField* ExifFields::find(ExifDirectory directory, uint16_t tag) const {
  auto it = fields_.find({directory, tag});
  return it == fields_.end() ? nullptr : &it->second;
}

// The first entry for a directory and tag wins; later duplicates are dropped. The key is built
// before the field is moved from.
void ExifFields::add(ExifField field) {
  auto key = std::pair{field.directory, field.tag};
  fields_.try_emplace(key, std::move(field));
}

// Throws when the file cannot be opened, cannot be parsed or holds no EXIF. Entries outside the
// three primary directories are skipped, so the result can still be empty.
ExifFields read_exif_fields(const std::string& path) {
  std::optional<platform::MediaFile> file;
  try {
    file = platform::MediaFile::open(path);
  } catch (const Error& e) {
    throw Error::wrap(fmt::format("Failed to open file: {}", path), e);
  }

  const std::string failure = fmt::format("Failed to read EXIF data from: {}", path);
  ExifFields fields;
  try {
    image::init_exif_reader();
    Exiv2::ExifData exif;
    if (image::decoder_for(image::sniff_file(path)) == image::Format::Heif) {
      // exiv2 misses the EXIF item of some HEIF layouts (grid images); libheif finds it.
      auto block = image::heif_exif_block(path);
      if (!block) throw Error(failure, {"no EXIF item"});
      Exiv2::ExifParser::decode(exif, block->data(), uint32_t(block->size()));
    } else {
      exif = image::read_container_exif(*file);
    }
    if (exif.empty()) throw Error(failure, {"no EXIF data"});
    for (const Exiv2::Exifdatum& datum : exif) {
      auto directory = primary_directory(datum.groupName());
      if (!directory) continue;
      ExifField field;
      field.directory = *directory;
      field.tag = datum.tag();
      field.type = static_cast<uint16_t>(datum.typeId());
      field.count = static_cast<uint32_t>(datum.count());
      field.data.resize(datum.size());
      // Whatever byte order the file uses, the copy is little-endian, as read_u16 and read_u32
      // expect.
      if (!field.data.empty()) datum.copy(field.data.data(), Exiv2::littleEndian);
      fields.add(std::move(field));
    }
  } catch (const Error&) {
    // Errors raised above already carry their message and cause and pass unchanged; other
    // exceptions are wrapped in the common failure text.
    throw;
  } catch (const std::exception& e) {
    throw Error(failure, {e.what()});
  }
  return fields;
}

std::string format_shortest_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{}", value);
}

std::string exif_display_text(const ExifField& field) {
  if (field.type == kExifAscii && is_date_tag(field)) {
    auto strings = ascii_strings(field);
    if (!strings.empty()) {
      std::string_view first = strings.front();
      // Both ways of writing a blank date: all spaces, or spaces with the colons kept.
      if (first == std::string(19, ' ') || first == "    :  :     :  :  ") return "unknown";
      if (auto date = display_date(first)) return *date;
    }
    // A date tag whose text has another form is shown like any other text.
    return quoted_ascii(strings);
  }
  if (field.directory == ExifDirectory::Exif && field.tag == exif_tag::kExposureTime) {
    if (auto r = field.rational(0)) {
      auto [n, d] = *r;
      // Exposures under a second are shown as one over the quotient: 10/25 becomes "1/2.5". From
      // one second up the plain quotient is used, so 3/2 becomes "1.5", and a zero numerator keeps
      // its fraction, as in "0/5".
      if (n < d && n != 0) return "1/" + format_shortest_double(double(d) / double(n));
      if (n >= d) return format_shortest_double(double(n) / double(d));
      return fmt::format("{}/{}", n, d);
    }
  }
  return general_text(field);
}

// Accepts the null that find returns for a missing tag. White space goes before the quotes, since
// a quote at the end would otherwise be hidden behind it; a text with nothing left counts as
// missing.
std::optional<std::string> exif_string_field(const ExifField* field) {
  if (!field) return std::nullopt;
  std::string text = exif_display_text(*field);
  std::string_view trimmed = trim_quotes(trim_white_space(text));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Degrees, minutes and seconds must all be present with non-zero denominators. 48/1, 30/1, 36/1
// gives 48 + 0.5 + 0.01 = 48.51, or -48.51 when the reference is S or W.
std::optional<double> gps_to_decimal(const ExifField* value, const ExifField* reference, double max_degrees) {
  if (!value) return std::nullopt;
  auto degrees = value->rational_value(0), minutes = value->rational_value(1), seconds = value->rational_value(2);
  if (!degrees || !minutes || !seconds) return std::nullopt;
  double result = (*degrees + *minutes / 60.0) + *seconds / 3600.0;
  // Tested before the sign is applied: the parts are unsigned, so one upper bound serves both
  // hemispheres.
  if (result > max_degrees) return std::nullopt;  // off the globe
  if (reference) {
    std::string text = exif_display_text(*reference);
    std::string_view ref = trim_quotes(trim_white_space(text));
    if (ref == "S" || ref == "W") result = -result;
  }
  return result;
}

// Dashes go into the date and colons into the time, split at the first blank: "2024:05:01
// 10-20-30" becomes "2024-05-01 10:20:30". A text shorter than 10 characters after trimming cannot
// hold a full date and is returned untouched.
std::string normalize_exif_datetime(std::string_view text) {
  std::string_view t = trim_quotes(trim_white_space(text));
  if (t.size() < 10) return std::string(text);
  size_t blank = t.find(' ');
  std::string date(t.substr(0, blank));
  for (char& c : date)
    if (c == ':') c = '-';
  if (blank == std::string_view::npos) return date;
  std::string time(t.substr(blank + 1));
  for (char& c : time)
    if (c == '-') c = ':';
  return date + " " + time;
}

ExifData exif_data_from_fields(const ExifFields& fields) {
  using namespace exif_tag;
  using D = ExifDirectory;
  auto rational_quotient = [&](D dir, uint16_t tag) -> std::optional<double> {
    const ExifField* f = fields.find(dir, tag);
    return f ? f->rational_value(0) : std::nullopt;
  };
  auto first_unsigned = [&](D dir, uint16_t tag) -> std::optional<int32_t> {
    const ExifField* f = fields.find(dir, tag);
    if (auto v = f ? f->unsigned_value(0) : std::nullopt) return static_cast<int32_t>(*v);  // bit for bit
    return std::nullopt;
  };
  // A side no decoder would accept is a lying header, taken as absent.
  auto pixel_side = [&](D dir, uint16_t tag) -> std::optional<int32_t> {
    auto side = first_unsigned(dir, tag);
    // A LONG above the int32 range has turned negative in first_unsigned, so the sign test rejects
    // it too.
    if (side && (*side <= 0 || uint64_t(*side) > image::kMaxPixels)) return std::nullopt;
    return side;
  };
  // Only a real calendar date counts; another text is taken as a missing tag, so that the next
  // date tag is read instead.
  auto readable_date = [&](D dir, uint16_t tag) -> std::optional<std::string> {
    auto text = exif_string_field(fields.find(dir, tag));
    if (!text) return std::nullopt;
    std::string date = normalize_exif_datetime(*text);
    if (!db::is_readable_date(date)) return std::nullopt;
    return date;
  };

  ExifData out;
  // The order is the preference: original, then digitized, then the image's own date tag.
  out.date_taken = readable_date(D::Exif, kDateTimeOriginal);
  if (!out.date_taken) out.date_taken = readable_date(D::Exif, kDateTimeDigitized);
  if (!out.date_taken) out.date_taken = readable_date(D::Image, kDateTime);

  out.camera_make = exif_string_field(fields.find(D::Image, kMake));
  out.camera_model = exif_string_field(fields.find(D::Image, kModel));
  out.lens_model = exif_string_field(fields.find(D::Exif, kLensModel));
  out.focal_length = rational_quotient(D::Exif, kFocalLength);
  out.aperture = rational_quotient(D::Exif, kFNumber);
  if (!out.aperture) {
    // ApertureValue is on the logarithmic APEX scale, where the f-number is 2^(value/2): a value
    // of 4 gives f/4.
    if (auto apex = rational_quotient(D::Exif, kApertureValue)) out.aperture = std::pow(2.0, *apex * 0.5);
  }
  if (const ExifField* exposure = fields.find(D::Exif, kExposureTime)) {
    std::string text = exif_display_text(*exposure);
    std::string_view trimmed = trim_white_space(text);
    if (!trimmed.empty()) out.shutter_speed = std::string(trimmed);
  }
  out.iso = first_unsigned(D::Exif, kIsoSpeedRatings);
  // Each side falls back on its own, so width and height may come from different directories.
  out.width = pixel_side(D::Exif, kPixelXDimension);
  if (!out.width) out.width = pixel_side(D::Image, kImageWidth);
  out.height = pixel_side(D::Exif, kPixelYDimension);
  if (!out.height) out.height = pixel_side(D::Image, kImageLength);
  // Two sides can each pass and still make too large a picture together. The product is taken in
  // 64 bits so it cannot overflow, and both are dropped, since neither can be believed alone.
  if (out.width && out.height && uint64_t(*out.width) * uint64_t(*out.height) > image::kMaxPixels) {
    out.width = out.height = std::nullopt;
  }
  out.gps_latitude =
      gps_to_decimal(fields.find(D::Gps, kGpsLatitude), fields.find(D::Gps, kGpsLatitudeRef), kMaxLatitude);
  out.gps_longitude =
      gps_to_decimal(fields.find(D::Gps, kGpsLongitude), fields.find(D::Gps, kGpsLongitudeRef), kMaxLongitude);
  return out;
}

ExifData read_exif(const std::string& path) { return exif_data_from_fields(read_exif_fields(path)); }

}  // namespace velvio::services
