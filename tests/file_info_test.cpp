/*
 * Runs the get_file_info and get_shell_properties commands on files made for the purpose and
 * compares their JSON replies. Each test writes its files into the fixture's own folder, as
 * encoded pictures, hand-written headers or pictures with EXIF tags, and then asks for a reply
 * with `ok` or for a message with `error`. The commands treat unreadable content differently:
 * get_file_info fails when the header cannot be read, while get_shell_properties answers with
 * nulls. Both fail on a file that does not exist.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "image/jpeg.h"
#include "services/exif.h"
#include "support/app_fixture.h"
#include "support/exif_fixtures.h"
#include "support/files.h"
#include "support/image_fixtures.h"

using namespace velvio;
using namespace velvio::test;
using velvio::services::kExifLong;
namespace fs = std::filesystem;

namespace {

// Takes the length from the view, so NUL bytes inside the text are kept if the caller gave the
// length.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// Each row's file is written under a name that may mislead, and the reported type has to follow
// the content. Content that matches nothing is `Unknown`, not an error.
TEST(FileInfo, ActualTypeFromTheFirstBytes) {
  AppFixture app;
  const image::Image picture = quadrant_picture(40, 30);
  const fs::path mp4 = app.dir / "clip.mp4";
  // The video is made by the ffmpeg program itself, before the table that refers to it: 0.4
  // seconds at 5 frames a second, so two frames.
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=0.4", "-pix_fmt", "yuv420p",
                          mp4.string()}));
  struct Case {
    std::string name;
    std::function<Bytes()> bytes;  // none: the file is already there
    std::string type;
    std::string magic;  // checked where the bytes do not depend on the encoder's version
  };
  // The magic bytes are the first eight, in upper-case hexadecimal. The AVIF and HEIF rows share
  // all eight and differ only in the brand that follows, so the type needs more than is shown.
  // Their literals are split after `\x1c` because the `f` of `ftyp` would otherwise be read as
  // another hexadecimal digit, and the length 16 keeps the NUL bytes.
  const std::vector<Case> cases = {
      {"photo.jpg", [&] { return image::encode_jpeg(picture, 80); }, "JPEG", "FF D8 FF E0 00 10 4A 46"},
      // The type comes from the content, not from the name.
      {"really-a-png.JPG", [&] { return encode_png(picture); }, "PNG", "89 50 4E 47 0D 0A 1A 0A"},
      {"photo.heic", [&] { return encode_heif(picture); }, "HEIC", ""},
      {"clip.mp4", nullptr, "ISO Media (isom)", ""},
      {"image.avif", [] { return text_bytes(std::string("\0\0\0\x1c" "ftypavif\0\0\0\0", 16)); }, "AVIF",
       "00 00 00 1C 66 74 79 70"},
      {"still.heif", [] { return text_bytes(std::string("\0\0\0\x1c" "ftypmif1\0\0\0\0", 16)); }, "HEIF",
       "00 00 00 1C 66 74 79 70"},
      {"anim.gif", [&] { return encode_gif(picture); }, "GIF", ""},
      {"scan.tif", [&] { return encode_tiff(picture); }, "TIFF", ""},
      {"photo.webp", [&] { return encode_webp(picture); }, "WebP", ""},
      {"paint.bmp", [&] { return encode_bmp(picture); }, "BMP", ""},
      {"notes.txt", [] { return text_bytes("Hello, photo library!"); }, "Unknown", "48 65 6C 6C 6F 2C 20 70"},
  };
  for (const Case& c : cases) {
    const fs::path path = app.dir / c.name;
    // A row without a function would throw if called; its file was written above.
    if (c.bytes) write_bytes(path, c.bytes());
    Json info = app.ok("get_file_info", {{"filePath", path.string()}});
    EXPECT_EQ(info["path"], path.string());
    EXPECT_EQ(info["actual_type"], c.type) << c.name;
    if (!c.magic.empty()) {
      EXPECT_EQ(info["magic_bytes"], c.magic) << c.name;
    }
  }
}

// The keys are compared in the order they come, which is not alphabetical, so the reply has to
// keep the order in which they were added.
TEST(FileInfo, ExtensionsAndKeyOrder) {
  AppFixture app;
  // Sixteen bytes are enough for the header to be read, so these files get a full reply although
  // they are no known format. The failures below use 10 bytes, which are too few.
  const std::string header(16, 'x');
  struct Case {
    std::string name;
    Json extension;
  };
  // Null and the empty string mean different things: `.hidden` and `README` have no extension,
  // while `ends-in-dot.` has one with nothing in it. In `..x` the last dot is not the first
  // character, so `x` counts. The last name is in accented capitals, which must be lower-cased
  // too, not just A to Z.
  for (const Case& c : {Case{"a.JPG", "jpg"}, Case{"archive.tar.GZ", "gz"}, Case{".hidden", nullptr},
                        Case{"README", nullptr}, Case{"ends-in-dot.", ""}, Case{"..x", "x"},
                        Case{"\xC3\x89T\xC3\x89.\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"}}) {
    const fs::path path = app.dir / c.name;
    write_bytes(path, text_bytes(header));
    Json info = app.ok("get_file_info", {{"filePath", path.string()}});
    EXPECT_EQ(info["extension"], c.extension) << c.name;
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "extension", "actual_type", "magic_bytes", "exif"}));
  }
}

TEST(FileInfo, Failures) {
  AppFixture app;
  write_file(app.dir / "empty.jpg", 0);
  write_file(app.dir / "short.jpg", 10);
  // A folder with a photo's extension exists, so it passes the existence check and has to be
  // caught when it is opened.
  fs::create_directories(app.dir / "folder.jpg");
  struct Case {
    std::string path;
    std::string error;
  };
  // An empty file and one of 10 bytes give the same message, since both end before the header is
  // complete.
  for (const Case& c : {Case{(app.dir / "none.jpg").string(), "File does not exist"},
                        // A NUL byte must not quietly name a shorter path that exists.
                        Case{(app.dir / "short.jpg").string() + std::string(1, '\0') + "x", "File does not exist"},
                        Case{(app.dir / "empty.jpg").string(), "Failed to read header: unexpected end of file"},
                        Case{(app.dir / "short.jpg").string(), "Failed to read header: unexpected end of file"},
                        Case{(app.dir / "folder.jpg").string(), "Failed to open file: Is a directory"}}) {
    EXPECT_EQ(app.error("get_file_info", {{"filePath", c.path}}), c.error) << c.path;
  }
  EXPECT_EQ(app.error("get_shell_properties", {{"filePath", (app.dir / "none.jpg").string()}}), "File does not exist");

  // A named pipe without a writer must not hold the caller until one appears.
  const std::string pipe = (app.dir / "pipe.jpg").string();
  // Opening a pipe for reading normally blocks until someone opens it for writing. If the command
  // did that, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Reading a pipe that has no writer gives end of file at once, so it looks like an empty file.
  EXPECT_EQ(app.error("get_file_info", {{"filePath", pipe}}), "Failed to read header: unexpected end of file");
  // The same pipe is no error here: it exists but holds no picture, so the size is null.
  EXPECT_TRUE(app.ok("get_shell_properties", {{"filePath", pipe}})["width"].is_null());
}

TEST(ShellProperties, DimensionsFromThePictureHeader) {
  AppFixture app;
  // Width and height differ, so a reply that swapped them would not pass.
  const image::Image picture = quadrant_picture(40, 30);
  struct Case {
    std::string name;
    Bytes bytes;
  };
  // The pictures carry no EXIF data, so the date and camera fields are null in every format and
  // one expected text serves all rows.
  for (const Case& c : {Case{"a.jpg", image::encode_jpeg(picture, 80)}, Case{"a.png", encode_png(picture)},
                        Case{"a.gif", encode_gif(picture)}, Case{"a.webp", encode_webp(picture)},
                        Case{"a.tif", encode_tiff(picture)}, Case{"a.bmp", encode_bmp(picture)},
                        Case{"a.heic", encode_heif(picture)}}) {
    write_bytes(app.dir / c.name, c.bytes);
    EXPECT_EQ(app.ok("get_shell_properties", {{"filePath", (app.dir / c.name).string()}}).dump(),
              R"({"date_taken":null,"width":40,"height":30,"camera_make":null,"camera_model":null})")
        << c.name;
  }
  // Not a picture, a picture whose header breaks off, and a folder: every field null, no error.
  const std::string all_null =
      R"({"date_taken":null,"width":null,"height":null,"camera_make":null,"camera_model":null})";
  write_file(app.dir / "notes.txt", 100);
  Bytes cut = encode_png(picture);
  // In a PNG the width is in bytes 16 to 19 and the height in bytes 20 to 23. Cutting at 20 leaves
  // a whole width and no height, and the reply must then give neither.
  cut.resize(20);
  write_bytes(app.dir / "cut.png", cut);
  fs::create_directories(app.dir / "folder");
  for (const char* name : {"notes.txt", "cut.png", "folder"}) {
    EXPECT_EQ(app.ok("get_shell_properties", {{"filePath", (app.dir / name).string()}}).dump(), all_null) << name;
  }
}

TEST(FileInfo, ExifSummaryAsTheReaderDisplaysIt) {
  AppFixture app;
  const fs::path plain = app.dir / "plain.jpg";
  write_plain_jpeg(plain);
  // A picture without EXIF data has null for the whole summary, not an object full of nulls.
  EXPECT_TRUE(app.ok("get_file_info", {{"filePath", plain.string()}})["exif"].is_null());

  // The model holds a quote, a backslash and a byte that is not valid UTF-8, which could not go
  // into JSON unescaped.
  const std::vector<ExifTag> tags = {
      ascii_tag("Exif.Image.Make", "Canon"),
      ascii_tag("Exif.Image.Model", "EOS \"R\\5\" \xe9"),
      ascii_tag("Exif.Photo.DateTimeOriginal", "2023:05:17 14:22:01"),
      ascii_tag("Exif.Photo.DateTimeDigitized", "2023:05:17 14:22:02"),
      ascii_tag("Exif.Image.DateTime", "2024:01:02 03:04:05"),
      {"Exif.Image.ImageWidth", kExifLong, "4000"},
      rational_tag("Exif.Image.ImageLength", "3000/1"),  // not an unsigned integer: no height
  };
  // Make and model are shown in quotes with their special characters escaped, and JSON then
  // escapes that text again: the one backslash in the model becomes two in the summary and four in
  // the reply. Dates get dashes in place of their first two colons. The software tag was not
  // written, so its key is there with a null.
  const std::string summary =
      R"({"date_time_original":"2023-05-17 14:22:01","date_time_digitized":"2023-05-17 14:22:02",)"
      R"("date_time":"2024-01-02 03:04:05","make":"\"Canon\"","model":"\"EOS \\\"R\\\\5\\\" \\xe9\"",)"
      R"("software":null,"image_width":4000,"image_height":null})";
  const fs::path jpeg = app.dir / "tagged.jpg", heic = app.dir / "tagged.heic";
  write_jpeg_with_exif(jpeg, tags);
  write_heif_with_exif(heic, tags);
  // The same tags must give the same summary from either container.
  for (const fs::path& path : {jpeg, heic}) {
    EXPECT_EQ(app.ok("get_file_info", {{"filePath", path.string()}})["exif"].dump(), summary) << path;
  }
}

// The tag claims a width of 4000 but the picture is 16 by 16, and the size must come from the
// picture. The camera fields are plain text here, without the quotes that get_file_info puts
// around them.
TEST(ShellProperties, CameraAndDateFromExifSizeFromTheHeader) {
  AppFixture app;
  const fs::path path = app.dir / "tagged.jpg";
  write_jpeg_with_exif(path, {ascii_tag("Exif.Image.Make", "Canon"), ascii_tag("Exif.Image.Model", "EOS R5"),
                              ascii_tag("Exif.Photo.DateTimeOriginal", "2023:05:17 14:22:01"),
                              {"Exif.Image.ImageWidth", kExifLong, "4000"}});
  EXPECT_EQ(app.ok("get_shell_properties", {{"filePath", path.string()}}).dump(),
            R"({"date_taken":"2023-05-17 14:22:01","width":16,"height":16,"camera_make":"Canon","camera_model":"EOS R5"})");
}
