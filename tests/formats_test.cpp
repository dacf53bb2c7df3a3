// The formats table: extensions, kinds, the scanner's choice, signatures and decoders, and the
// lookups by file name and by content.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>

#include "core/error.h"
#include "image/formats.h"
#include "image/jpeg.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"

using namespace velvio;
using namespace velvio::test;
using image::Format;
using image::MediaFormat;
using image::MediaKind;

namespace {

// The view carries its own length, so headers with NUL bytes come through whole when the caller
// states it.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Lets a missing format be compared and printed like any other, instead of reading the name
// through a null pointer.
std::string name_or_none(const MediaFormat* format) { return format ? std::string(format->name) : "(none)"; }

}  // namespace

// The function works on the text of the path alone; none of these files exist. No value means that
// there is no extension, while the empty string is what follows a dot at the very end.
TEST(Formats, ExtensionOfAPath) {
  struct Case {
    const char* path;
    std::optional<std::string> extension;
  } cases[] = {
      {"a.jpg", "jpg"},
      {"/p/file.JPG", "jpg"},
      {"/p/Clip.MoV", "mov"},
      {"archive.tar.GZ", "gz"},  // the last dot only
      {"/p/.hidden.HEIC", "heic"},
      {"..x", "x"},
      {"ends-in-dot.", ""},
      {".jpg", std::nullopt},  // a hidden file's name, not an extension
      {"/p/.jpg", std::nullopt},
      {"README", std::nullopt},
      {"/p.mp4/a", std::nullopt},  // a folder's dot does not count
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"/p/a.\xff", std::nullopt},                              // not UTF-8
      {"\xC3\x89T\xC3\x89.\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ.ÉTÉ: full Unicode lower-casing
      {"/p/a.m\xE2\x84\xAAv", "mkv"},                           // KELVIN SIGN lower-cases to k
  };
  for (const Case& c : cases) EXPECT_EQ(image::extension_of(c.path), c.extension) << c.path;
}

// Looks up a row of the table by name only, in any mix of cases. Several extensions can lead to
// one row, as jpg and jpeg do, and a row may have no decoder or be left out by the scanner and
// still be found.
TEST(Formats, FormatForPath) {
  struct Case {
    const char* path;
    const char* name;  // null: no format
    // The defaults spare the rows without a format from listing values that are not compared, and
    // give the videos their Unknown decoder.
    MediaKind kind = MediaKind::Photo;
    bool catalogued = false;
    Format decoder = Format::Unknown;
  } cases[] = {
      {"a.jpg", "JPEG", MediaKind::Photo, true, Format::Jpeg},
      {"/p/b.JPEG", "JPEG", MediaKind::Photo, true, Format::Jpeg},
      {"c.Png", "PNG", MediaKind::Photo, true, Format::Png},
      {"d.gif", "GIF", MediaKind::Photo, true, Format::Gif},
      {"e.webp", "WebP", MediaKind::Photo, true, Format::WebP},
      {"f.TIFF", "TIFF", MediaKind::Photo, true, Format::Tiff},
      {"g.tif", "TIFF", MediaKind::Photo, true, Format::Tiff},
      {"h.bmp", "BMP", MediaKind::Photo, true, Format::Bmp},
      {"i.HEIC", "HEIF", MediaKind::Photo, true, Format::Heif},
      {"j.heif", "HEIF", MediaKind::Photo, true, Format::Heif},
      // Camera raw files are catalogued; none of our decoders reads them.
      {"k.CR2", "Camera raw", MediaKind::Photo, true, Format::Unknown},
      {"l.nef", "Camera raw", MediaKind::Photo, true, Format::Unknown},
      {"m.arw", "Camera raw", MediaKind::Photo, true, Format::Unknown},
      {"n.dng", "Camera raw", MediaKind::Photo, true, Format::Unknown},
      {"o.orf", "Camera raw", MediaKind::Photo, true, Format::Unknown},
      {"p.rw2", "Camera raw", MediaKind::Photo, true, Format::Unknown},
      {"q.mp4", "MPEG-4", MediaKind::Video, true},
      {"CLIP.MOV", "QuickTime", MediaKind::Video, true},
      {"r.avi", "AVI", MediaKind::Video, true},
      {"s.mkv", "Matroska", MediaKind::Video, true},
      {"t.wmv", "Windows Media", MediaKind::Video, true},
      {"u.webm", "WebM", MediaKind::Video, true},
      // Videos that the scanner leaves out.
      {"v.m4v", "MPEG-4 (M4V)", MediaKind::Video, false},
      {"w.3gp", "3GPP", MediaKind::Video, false},
      {"x.mts", "MPEG transport stream", MediaKind::Video, false},
      {"y.M2TS", "MPEG transport stream", MediaKind::Video, false},
      {"a.txt", nullptr},
      {"noext", nullptr},
      {"mp4", nullptr},
      {"a.jpg.txt", nullptr},
      {".jpg", nullptr},
      {"a.jp", nullptr},  // no partial match
      {"a.", nullptr},
      {"clip.mpg", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const MediaFormat* format = image::format_for_path(c.path);
    if (!c.name) {
      EXPECT_EQ(format, nullptr) << name_or_none(format);
      // The remaining checks read through the pointer, so a row that expects none has to stop
      // here.
      continue;
    }
    // An ASSERT, because going on with a null pointer would crash the whole test program.
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->name, c.name);
    EXPECT_EQ(format->kind, c.kind);
    EXPECT_EQ(format->catalogued, c.catalogued);
    EXPECT_EQ(format->decoder, c.decoder);
  }
}

// Near misses matter as much as hits. The mp4 header has the same `ftyp` box as HEIC with another
// brand, and the wave file starts with the same `RIFF` as WebP. The mp4 is not recognised here
// although its extension has a row, while AVIF counts as the HEIF row.
TEST(Formats, SniffingRealHeaders) {
  const image::Image picture = quadrant_picture(16, 12);
  struct Case {
    const char* what;
    std::function<Bytes()> bytes;
    const char* name;  // null: not recognised
  } cases[] = {
      {"jpeg", [&] { return image::encode_jpeg(picture, 80); }, "JPEG"},
      {"png", [&] { return encode_png(picture); }, "PNG"},
      {"gif", [&] { return encode_gif(picture); }, "GIF"},
      {"webp", [&] { return encode_webp(picture); }, "WebP"},
      {"tiff", [&] { return encode_tiff(picture); }, "TIFF"},
      {"big-endian tiff", [] { return bytes_of(std::string_view("MM\0*\0\0\0\x08", 8)); }, "TIFF"},
      {"bmp", [&] { return encode_bmp(picture); }, "BMP"},
      {"heic", [&] { return encode_heif(picture); }, "HEIF"},
      {"avif", [] { return bytes_of(std::string_view("\0\0\0\x1c" "ftypavif\0\0\0\0", 16)); }, "HEIF"},
      {"mp4", [] { return bytes_of(std::string_view("\0\0\0\x20" "ftypisom\0\0\x02\0", 16)); }, nullptr},
      {"wave", [] { return bytes_of(std::string_view("RIFF\x24\x08\0\0WAVEfmt ", 16)); }, nullptr},
      {"text", [] { return bytes_of("Hello, photo library!"); }, nullptr},
      {"cut jpeg", [] { return Bytes{0xFF, 0xD8}; }, nullptr},
      {"cut heif", [] { return bytes_of(std::string_view("\0\0\0\x1c" "ftyphe", 10)); }, nullptr},
      {"empty", [] { return Bytes{}; }, nullptr},
  };
  for (const Case& c : cases) {
    const Bytes data = c.bytes();
    // Compared by name, so a failure prints which format was found.
    EXPECT_EQ(name_or_none(image::sniff_format(data)), c.name ? c.name : "(none)") << c.what;
    // The first bytes are enough.
    const Bytes head(data.begin(), data.begin() + std::min(data.size(), image::kSniffBytes));
    // Both calls must return the same row of the table, or null for both. The head is limited to
    // the size of the data because some cases are shorter than kSniffBytes: the cut JPEG has 2
    // bytes and the empty one none.
    EXPECT_EQ(image::sniff_format(head), image::sniff_format(data)) << c.what;
  }
}

// The brand is in bytes 8 to 11 and counts only if bytes 4 to 7 read `ftyp`. Twelve bytes are
// therefore enough, and with 10 only `he` of the brand is there. The `moov` row has `heic` in the
// right place after the wrong box type, and so has no brand.
TEST(Formats, IsoMediaBrand) {
  struct Case {
    // A view with a stated length, because these texts begin with a NUL byte and would be empty if
    // read as plain C strings.
    std::string_view bytes;
    std::optional<std::string_view> brand;
  } cases[] = {
      {std::string_view("\0\0\0\x20" "ftypisom\0\0\x02\0", 16), "isom"},
      {std::string_view("\0\0\0\x1c" "ftypmif1", 12), "mif1"},
      {std::string_view("\0\0\0\x1c" "ftyphe", 10), std::nullopt},  // cut inside the brand
      {std::string_view("\0\0\0\x1c" "moovheic", 12), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(image::iso_media_brand(bytes_of(c.bytes)), c.brand) << c.bytes;
}

// A file that is too short to tell has no format, which is an ordinary answer, whereas one that
// cannot be opened throws.
TEST(Formats, SniffingAFileGoesByContentNotName) {
  TempDir dir;
  write_bytes(dir / "really-a-png.jpg", encode_png(quadrant_picture(8, 8)));
  // The first two bytes of a JPEG, which are not enough to recognise it.
  write_bytes(dir / "short.jpg", Bytes{0xFF, 0xD8});
  EXPECT_EQ(name_or_none(image::sniff_file(dir / "really-a-png.jpg")), "PNG");
  EXPECT_EQ(image::sniff_file(dir / "short.jpg"), nullptr);
  EXPECT_THROW(image::sniff_file(dir / "missing.jpg"), Error);
}

// Checks the rules that the lookups rely on, row by row, so that a mistake in a newly added format
// shows up here.
TEST(Formats, TheTableIsConsistent) {
  // Both sets live across all rows, which is how a repeat in a different row is noticed.
  std::set<std::string_view> extensions;
  std::set<Format> decoders;
  for (const MediaFormat& format : image::media_formats()) {
    SCOPED_TRACE(format.name);
    // Extensions: lower case, no dot, one space between them, each in one row only.
    EXPECT_FALSE(format.extensions.empty());
    EXPECT_FALSE(format.extensions.starts_with(' ') || format.extensions.ends_with(' '));
    // Two spaces in a row would give an empty extension in the loop below, where substr(1) throws
    // on an empty text.
    EXPECT_EQ(format.extensions.find("  "), std::string_view::npos);
    for (char c : format.extensions) EXPECT_TRUE(std::islower(c) || std::isdigit(c) || c == ' ') << c;
    std::string_view rest = format.extensions;
    while (!rest.empty()) {
      // Without a further space, find returns npos and substr takes all that is left, so the last
      // extension needs no case of its own.
      const std::string_view extension = rest.substr(0, rest.find(' '));
      // The insertion reports false for an extension seen before. If two rows shared one, the
      // format of a path would depend on their order.
      EXPECT_TRUE(extensions.insert(extension).second) << extension << " is in two rows";
      EXPECT_TRUE(format.has_extension(extension)) << extension;
      // Only whole extensions may match: for `jpg` this asks for `pg`, which a plain text search
      // in the row would find.
      EXPECT_FALSE(format.has_extension(extension.substr(1))) << extension;
      // Removes the extension and the space after it. The last one has no space, so the minimum
      // keeps the count within the text: with `jpg` left, 3 characters go instead of 4.
      rest.remove_prefix(std::min(rest.size(), extension.size() + 1));
    }
    // A name that ends in a dot has the empty extension, and it must not match any row.
    EXPECT_FALSE(format.has_extension(""));
    // What is recognised by content has a decoder, and every decoder has one row.
    if (format.sniff) {
      // The reverse need not hold: a row may have a decoder or not, but one found by its content
      // must lead to one.
      EXPECT_NE(format.decoder, Format::Unknown);
    }
    if (format.decoder != Format::Unknown) {
      EXPECT_EQ(format.kind, MediaKind::Photo);
      // Extensions of one decoder belong together in one row, so a second row with the same
      // decoder is an error even if its extensions are new.
      EXPECT_TRUE(decoders.insert(format.decoder).second);
    }
  }
  // The loop above finds decoders listed twice; this finds those with no row. The list is written
  // out by hand, so a new decoder is checked only once it is added here.
  for (Format decoder : {Format::Jpeg, Format::Png, Format::Gif, Format::WebP, Format::Tiff, Format::Bmp, Format::Heif})
    EXPECT_TRUE(decoders.contains(decoder)) << int(decoder);
}
