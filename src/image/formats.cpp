// The formats table and the lookups by name and by content.
#include "image/formats.h"

#include <algorithm>
#include <cstring>

#include "platform/file_io.h"
#include "utils/utf8.h"

namespace velvio::image {
namespace {

// A head too short to hold the signature is simply no match, so the checks below can be given a
// few bytes or none.
bool has_bytes(std::span<const uint8_t> head, size_t offset, std::string_view magic) {
  return head.size() >= offset + magic.size() && std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
}

bool is_jpeg(std::span<const uint8_t> head) { return has_bytes(head, 0, "\xFF\xD8\xFF"); }
bool is_png(std::span<const uint8_t> head) { return has_bytes(head, 0, "\x89PNG\r\n\x1A\n"); }
bool is_gif(std::span<const uint8_t> head) { return has_bytes(head, 0, "GIF87a") || has_bytes(head, 0, "GIF89a"); }
// Bytes 4 to 7 hold the RIFF size, which varies, so they are left out of the comparison.
bool is_webp(std::span<const uint8_t> head) { return has_bytes(head, 0, "RIFF") && has_bytes(head, 8, "WEBP"); }
// The lengths are given because these signatures contain a zero byte: taken as a plain string,
// "MM\0*" would end after "MM".
bool is_tiff(std::span<const uint8_t> head) {
  return has_bytes(head, 0, std::string_view("II*\0", 4)) || has_bytes(head, 0, std::string_view("MM\0*", 4));
}
bool is_bmp(std::span<const uint8_t> head) { return has_bytes(head, 0, "BM"); }

// The brands of the HEIF family (HEIC, HEIF, AVIF) that libheif reads.
bool is_heif(std::span<const uint8_t> head) {
  static constexpr std::string_view kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                                 "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
  // Only the major brand counts. MP4 files start with the same "ftyp" box, so the brand list is
  // what keeps them from being taken for HEIF.
  const auto brand = iso_media_brand(head);
  return brand && std::find(std::begin(kBrands), std::end(kBrands), *brand) != std::end(kBrands);
}

using enum MediaKind;
constexpr bool kCatalogued = true;

// Signatures are tried from the top. The videos' own signatures are not checked: nothing here
// needs to tell them apart by content.
constexpr MediaFormat kFormats[] = {
    // name, kind, extensions, catalogued, signature, decoder
    {"JPEG", Photo, "jpg jpeg", kCatalogued, is_jpeg, Format::Jpeg},
    {"PNG", Photo, "png", kCatalogued, is_png, Format::Png},
    {"GIF", Photo, "gif", kCatalogued, is_gif, Format::Gif},
    {"WebP", Photo, "webp", kCatalogued, is_webp, Format::WebP},
    {"TIFF", Photo, "tiff tif", kCatalogued, is_tiff, Format::Tiff},
    {"BMP", Photo, "bmp", kCatalogued, is_bmp, Format::Bmp},
    {"HEIF", Photo, "heic heif", kCatalogued, is_heif, Format::Heif},
    {"Camera raw", Photo, "cr2 nef arw dng orf rw2", kCatalogued, nullptr, Format::Unknown},
    {"MPEG-4", Video, "mp4", kCatalogued, nullptr, Format::Unknown},
    {"QuickTime", Video, "mov", kCatalogued, nullptr, Format::Unknown},
    {"AVI", Video, "avi", kCatalogued, nullptr, Format::Unknown},
    {"Matroska", Video, "mkv", kCatalogued, nullptr, Format::Unknown},
    {"Windows Media", Video, "wmv", kCatalogued, nullptr, Format::Unknown},
    {"WebM", Video, "webm", kCatalogued, nullptr, Format::Unknown},
    {"MPEG-4 (M4V)", Video, "m4v", !kCatalogued, nullptr, Format::Unknown},
    {"3GPP", Video, "3gp", !kCatalogued, nullptr, Format::Unknown},
    {"MPEG transport stream", Video, "mts m2ts", !kCatalogued, nullptr, Format::Unknown},
};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

}  // namespace

// Compares whole words of the space-separated list, so "tif" matches its own entry and not the
// start of "tiff". Letter case counts here; extension_of supplies lower case.
bool MediaFormat::has_extension(std::string_view extension) const {
  for (size_t start = 0; start < extensions.size();) {
    // The last word has no space after it; the minimum turns npos into the end of the list.
    const size_t end = std::min(extensions.find(' ', start), extensions.size());
    if (extensions.substr(start, end - start) == extension) return true;
    start = end + 1;
  }
  return false;
}

std::span<const MediaFormat> media_formats() { return kFormats; }

std::optional<std::string> extension_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".jpg" has no extension, and neither has "..". A name
  // that ends in a dot, such as "a.", gives an empty extension rather than none.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (is_ascii(extension)) {  // the common case, without ICU
    std::string lower(extension);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower;
  }
  // Text that is not valid UTF-8 is changed by the lossy conversion, so a difference here means
  // the extension cannot be lower-cased reliably and counts as none.
  if (utils::lossy_utf8(extension) != extension) return std::nullopt;
  return utils::lower_utf8(extension);  // "\u212A" (Kelvin sign) lower-cases to "k"
}

// Goes by the name alone, without opening the file. Null when there is no extension or the table
// does not list it.
const MediaFormat* format_for_path(std::string_view path) {
  const auto extension = extension_of(path);
  if (!extension) return nullptr;
  for (const MediaFormat& format : kFormats)
    if (format.has_extension(*extension)) return &format;
  return nullptr;
}

// Rows without a signature are skipped, so camera raw and the videos are never returned from here.
// A raw file that begins with the TIFF signature is reported as TIFF.
const MediaFormat* sniff_format(std::span<const uint8_t> head) {
  for (const MediaFormat& format : kFormats)
    if (format.sniff && format.sniff(head)) return &format;
  return nullptr;
}

const MediaFormat* sniff_file(const std::filesystem::path& path) {
  return sniff_format(platform::read_file_bytes(path, kSniffBytes));
}

std::optional<std::string_view> iso_media_brand(std::span<const uint8_t> head) {
  // An ISO media file starts with a four-byte box size, then "ftyp" at 4 and the brand at 8 to 11,
  // hence the minimum of 12 bytes.
  if (!has_bytes(head, 4, "ftyp") || head.size() < 12) return std::nullopt;
  // The view points into `head`, so it must not be kept longer than those bytes.
  return std::string_view(reinterpret_cast<const char*>(head.data()) + 8, 4);
}

}  // namespace velvio::image
