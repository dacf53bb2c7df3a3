/*
 * Checks the making of thumbnails and previews from photos and videos by writing generated files
 * to a temporary folder, running the generators and decoding the JPEG that comes out. Pictures
 * with four differently coloured quadrants show in one comparison whether the result was turned,
 * while its size shows which route made it: the embedded EXIF picture, a scaled decode, ffmpeg or
 * the placeholder. The generators report failure by throwing, so refusals are compared by message
 * text. An existing destination can make a call do nothing, so cases that share a folder need
 * separate output names, a forced call or a removal in between. Several tests need ffmpeg on PATH,
 * and two of them later hide it on purpose.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "image/decode.h"
#include "image/jpeg.h"
#include "image/resample.h"
#include "services/thumbnails/thumbnail.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "core/error.h"

using namespace velvio;
using namespace velvio::services;
using namespace velvio::test;
using image::Image;
namespace fs = std::filesystem;

namespace {

// Quadrants run top left, top right, bottom left, bottom right. Turning clockwise moves the bottom
// left to the top left, which is why blue leads the list below.
const std::vector<std::string> kUpright = {"red", "green", "blue", "white"};
// The quadrants after a quarter turn clockwise (orientation 6).
const std::vector<std::string> kTurnedClockwise = {"blue", "red", "white", "green"};

Image load(const fs::path& path) { return image::decode_image_file(path); }

// Turns a failure into a string that can be compared. Only exceptions derived from std::exception
// are caught; anything else leaves the helper and fails the test by itself.
std::string thrown_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A marker instead of an empty string, so that a call that wrongly succeeds shows up plainly in
  // the failed comparison.
  return "(no failure)";
}

// Every name in the folder: a finished write leaves no temporary file behind.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  // The listing is not recursive and does not skip folders, so a subfolder of dir would appear
  // here by its own name.
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Recognises the placeholder by its exact size and two sampled pixels: a reddish corner and a dark
// grey point at x 150, y 30. The tolerance of 30 allows for JPEG loss. Changing the placeholder's
// size or colours means changing this too.
bool is_placeholder(const fs::path& path) {
  Image img = load(path);
  if (img.width != 300 || img.height != 225) return false;
  const uint8_t* corner = img.at(0, 0);
  const uint8_t* inside = img.at(150, 30);
  return near({corner[0], corner[1], corner[2]}, {204, 51, 51}, 30) && near({inside[0], inside[1], inside[2]}, {51, 51, 51}, 30);
}

// A lossless JPEG (which libjpeg-turbo cannot decode and ffmpeg can), with an EXIF orientation.
Bytes lossless_jpeg(const TempDir& dir, const Image& picture, int orientation) {
  write_bytes(dir / "lossless-source.png", encode_png(picture));
  const fs::path out = dir / "lossless.jpg";
  if (!run_ffmpeg({"-i", (dir / "lossless-source.png").string(), "-c:v", "ljpeg", "-pix_fmt", "bgr24", "-frames:v",
                   "1", "-y", out.string()}))
    throw std::runtime_error("ffmpeg could not write a lossless JPEG");
  // The bytes must be in memory before the file goes, because the orientation is added to them and
  // the caller writes the result under its own name. Only the PNG source stays in the folder.
  Bytes jpeg = read_bytes(out);
  fs::remove(out);
  return with_exif(jpeg, orientation);
}

// A clip that is red for its first 1.5 seconds and blue after.
void make_clip(const fs::path& path, double seconds) {
  // For 3.0 seconds this gives 1.5 of red joined to 1.5 of blue. For 1.0 it gives 1.0 of red; the
  // blue input is still declared, with 0.1 keeping its length above zero, but the null filter
  // passes on the first input alone.
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   fmt::format("color=c=red:s=64x48:r=10:d={}", std::min(seconds, 1.5)),
                                   "-f", "lavfi", "-i",
                                   fmt::format("color=c=blue:s=64x48:r=10:d={}", std::max(seconds - 1.5, 0.1)),
                                   "-filter_complex", seconds > 1.5 ? "concat=n=2:v=1:a=0" : "[0:v]null",
                                   "-c:v", "mpeg4", "-q:v", "2"};
  args.insert(args.end(), {"-y", path.string()});
  // A failed ASSERT returns from this helper only, so the calling test carries on and may report
  // further failures caused by the absent clip.
  ASSERT_TRUE(run_ffmpeg(args)) << "could not make " << path;
}

}  // namespace

TEST(ThumbnailFiles, KindsByExtensionAndContent) {
  for (const char* yes : {"a.jpg", "b.JPEG", "c.Png", "d.gif", "e.webp", "f.bmp", "g.TIFF", "h.tif", "i.HEIC", "j.heif"})
    EXPECT_TRUE(is_supported_image(yes)) << yes;
  // The last suffix alone decides, so "a.jpg.txt" is refused. ".jpg" is refused as well: to
  // std::filesystem a name that merely starts with a dot has no extension.
  for (const char* no : {"a.mp4", "noext", "a.jpg.txt", ".jpg", "a.jp"}) EXPECT_FALSE(is_supported_image(no)) << no;
  EXPECT_TRUE(is_heic_file("x.HeIc"));
  EXPECT_FALSE(is_heic_file("x.jpg"));
  for (const char* yes : {"CLIP.MOV", "a.mp4", "a.avi", "a.mkv", "a.wmv", "a.webm", "a.m4v", "a.3gp", "a.mts", "a.M2TS"})
    EXPECT_TRUE(is_video_file(yes)) << yes;
  for (const char* no : {"clip.mpg", "a.jpg", "mp4"}) EXPECT_FALSE(is_video_file(no)) << no;

  TempDir dir;
  // Unlike the checks above, is_jpeg_file goes by content, so each of these two files carries the
  // other format's extension.
  write_bytes(dir / "png-named.jpg", encode_png(quadrant_picture(8, 8)));
  write_bytes(dir / "jpeg-named.png", image::encode_jpeg(quadrant_picture(8, 8), 80));
  // The two bytes that open a JPEG are not enough on their own. This file, like the missing one
  // below, must give false and not an exception.
  write_bytes(dir / "short.jpg", Bytes{0xFF, 0xD8});
  EXPECT_FALSE(is_jpeg_file(dir / "png-named.jpg"));
  EXPECT_TRUE(is_jpeg_file(dir / "jpeg-named.png"));
  EXPECT_FALSE(is_jpeg_file(dir / "short.jpg"));
  EXPECT_FALSE(is_jpeg_file(dir / "missing.jpg"));
}

TEST(ThumbnailFiles, FfmpegFilters) {
  // Indexed by EXIF orientation minus one, so orientation 6 is entry 5. Orientations 6 and 8 fix
  // the height instead of the width, because the quarter turn that follows makes that height the
  // final width.
  const char* thumbnails[] = {"scale=300:-1", "scale=300:-1,hflip", "scale=300:-1,rotate=PI", "scale=300:-1,vflip",
                              "scale=300:-1,transpose=0",
                              "scale=-1:300:force_original_aspect_ratio=decrease,transpose=1",
                              "scale=300:-1,transpose=3",
                              "scale=-1:300:force_original_aspect_ratio=decrease,transpose=2"};
  // The previews follow the same pattern with 1600 in place of 300, and again only orientations 6
  // and 8 scale by height.
  const std::string keep = "scale=1600:-1:force_original_aspect_ratio=decrease";
  const std::string previews[] = {keep, keep + ",hflip", keep + ",rotate=PI", keep + ",vflip", keep + ",transpose=0",
                                  "scale=-1:1600:force_original_aspect_ratio=decrease,transpose=1",
                                  keep + ",transpose=3",
                                  "scale=-1:1600:force_original_aspect_ratio=decrease,transpose=2"};
  for (int o = 1; o <= 8; ++o) {
    EXPECT_EQ(thumbnail_filter(o), thumbnails[o - 1]) << o;
    EXPECT_EQ(preview_filter(o), previews[o - 1]) << o;
  }
}

TEST(PhotoThumbnail, RefusalsComeBeforeAnyDecoding) {
  TempDir dir;
  const fs::path dest = dir / "thumbs/t.jpg";
  EXPECT_EQ(thrown_message([&] { generate_thumbnail(dir / "missing.jpg", dest, false, std::nullopt); }),
            "Source file does not exist: " + (dir / "missing.jpg").string());
  write_bytes(dir / "notes.txt", Bytes{'h', 'i'});
  EXPECT_EQ(thrown_message([&] { generate_thumbnail(dir / "notes.txt", dest, false, std::nullopt); }),
            "Unsupported format for thumbnail: " + (dir / "notes.txt").string());
  write_bytes(dir / "empty.jpg", Bytes{});
  EXPECT_EQ(thrown_message([&] { generate_thumbnail(dir / "empty.jpg", dest, false, std::nullopt); }),
            "File is 0 bytes (cloud placeholder): " + (dir / "empty.jpg").string());
  EXPECT_EQ(thrown_message([&] { generate_preview(dir / "empty.jpg", dir / "p.jpg", std::nullopt); }),
            "File is 0 bytes (cloud placeholder): " + (dir / "empty.jpg").string());
  EXPECT_EQ(thrown_message([&] { generate_preview(dir / "notes.txt", dir / "p.jpg", std::nullopt); }),
            "Unsupported format for preview: " + (dir / "notes.txt").string());
  // None of the refused calls may leave anything at the destination.
  EXPECT_FALSE(fs::exists(dest));

  // An existing thumbnail stays untouched unless forced; an existing preview always.
  write_bytes(dir / "photo.jpg", image::encode_jpeg(quadrant_picture(64, 48), 80));
  // These bytes are no JPEG, so finding them unchanged proves that nothing was written, and a
  // successful decode after the forced call proves that they were replaced.
  write_bytes(dest, Bytes{'o', 'l', 'd'});
  generate_thumbnail(dir / "photo.jpg", dest, false, std::nullopt);
  EXPECT_EQ(read_bytes(dest), (Bytes{'o', 'l', 'd'}));
  generate_thumbnail(dir / "photo.jpg", dest, true, std::nullopt);
  EXPECT_EQ(load(dest).width, 300u);
  // Even an empty file counts as an existing preview, and generate_preview has no force argument
  // to override that.
  write_bytes(dir / "p.jpg", Bytes{});
  generate_preview(dir / "photo.jpg", dir / "p.jpg", std::nullopt);
  EXPECT_EQ(fs::file_size(dir / "p.jpg"), 0u);
}

TEST(PhotoThumbnail, EmbeddedExifThumbnailOnlyWhenUprightAndNotForced) {
  TempDir dir;
  const Bytes main_jpeg = image::encode_jpeg(quadrant_picture(400, 300), 85);
  // The embedded picture differs from the main one in both size and colour, so the result tells
  // which of them was used.
  Image green(160, 120, 3);
  // Sets just the middle byte of each three-byte pixel; a pure green counts on the new image
  // starting out as zeros.
  for (size_t i = 0; i < green.pixels.size(); i += 3) green.pixels[i + 1] = 255;
  const Bytes embedded = image::encode_jpeg(green, 85);

  write_bytes(dir / "upright.jpg", with_exif(main_jpeg, 1, embedded));
  generate_thumbnail(dir / "upright.jpg", dir / "t1.jpg", false, std::nullopt);
  Image t1 = load(dir / "t1.jpg");
  EXPECT_EQ(t1.width, 160u);  // the embedded picture at its own size
  EXPECT_EQ(t1.height, 120u);
  EXPECT_EQ(colour_name(quadrant_colours(t1)[0]), "green");

  generate_thumbnail(dir / "upright.jpg", dir / "t1.jpg", true, std::nullopt);  // forced: the scaled decode
  Image forced = load(dir / "t1.jpg");
  // 400 x 300 is scaled by 300 / 400 = 0.75, giving 300 x 225.
  EXPECT_EQ(forced.width, 300u);
  EXPECT_EQ(forced.height, 225u);
  EXPECT_EQ(quadrant_names(forced), kUpright);

  // Orientation 6 rules out the embedded picture even without force. The photo is 300 x 400 once
  // upright, and the same 0.75 makes it 225 x 300.
  write_bytes(dir / "turned.jpg", with_exif(main_jpeg, 6, embedded));
  generate_thumbnail(dir / "turned.jpg", dir / "t6.jpg", false, std::nullopt);
  Image t6 = load(dir / "t6.jpg");
  EXPECT_EQ(t6.width, 225u);
  EXPECT_EQ(t6.height, 300u);
  EXPECT_EQ(quadrant_names(t6), kTurnedClockwise);

  write_bytes(dir / "xmp-first.jpg", with_exif(main_jpeg, 1, embedded, /*xmp_first=*/true));
  generate_thumbnail(dir / "xmp-first.jpg", dir / "tx.jpg", false, std::nullopt);
  // A width of 300 instead of 160 shows that the embedded picture is passed over in the xmp_first
  // layout and the photo itself is decoded.
  EXPECT_EQ(load(dir / "tx.jpg").width, 300u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"upright.jpg", "t1.jpg", "turned.jpg", "t6.jpg", "xmp-first.jpg",
                                                  "tx.jpg"}));
}

TEST(PhotoThumbnail, EachFormatFitsTheBoxUpright) {
  TempDir dir;
  const Image picture = quadrant_picture(200, 100);
  struct Case {
    const char* name;
    Bytes data;
  };
  // The last case holds PNG data under a .jpg name, so it passes only if a wrong extension does
  // not stop the picture from being decoded.
  const Case cases[] = {{"a.png", encode_png(picture)},   {"a.gif", encode_gif(picture)},
                        {"a.webp", encode_webp(picture)}, {"a.tiff", encode_tiff(picture)},
                        {"a.bmp", encode_bmp(picture)},   {"png-content.jpg", encode_png(picture)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.data);
    // The full name is kept, as in "a.png.jpg". With the extension replaced, the cases would share
    // "a.jpg", and after the first one the unforced calls would leave the old file in place.
    const fs::path dest = dir / "out" / (std::string(c.name) + ".jpg");
    generate_thumbnail(dir / c.name, dest, false, std::nullopt);
    Image t = load(dest);
    EXPECT_EQ(t.width, 300u);  // a small picture is enlarged to touch the box
    // 200 x 100 grows by 300 / 200 = 1.5 to 300 x 150.
    EXPECT_EQ(t.height, 150u);
    EXPECT_EQ(quadrant_names(t), kUpright);
  }
}

// A thumbnail is a JPEG: what a transparent part hides (here black) must not show through it.
TEST(PhotoThumbnail, TransparentPartsShowWhite) {
  TempDir dir;
  const Image picture = transparent_quadrants(200, 100);
  for (const auto& [name, data] : {std::pair{"t.png", encode_png(picture)}, std::pair{"t.webp", encode_webp(picture)},
                                   std::pair{"t.tiff", encode_tiff(picture)}}) {
    SCOPED_TRACE(name);
    write_bytes(dir / name, data);
    const fs::path dest = dir / "out" / (std::string(name) + ".jpg");
    generate_thumbnail(dir / name, dest, false, std::nullopt);
    const auto colours = quadrant_colours(load(dest));
    EXPECT_TRUE(near(colours[0], kRed)) << colour_name(colours[0]);
    EXPECT_TRUE(near(colours[1], kWhite)) << colour_name(colours[1]);
    // At half opacity, red and green become about 0.5 * 0 + 0.5 * 255 = 127, while blue is 255 in
    // both layers and stays there.
    EXPECT_TRUE(near(colours[2], Rgb{127, 127, 255})) << colour_name(colours[2]);  // half blue over white
  }
}

TEST(PhotoThumbnail, HeicTurnedByItsExifOrientationOnce) {
  TempDir dir;
  write_bytes(dir / "IMG_0001.HEIC", encode_heif(quadrant_picture(64, 48), 6));
  generate_thumbnail(dir / "IMG_0001.HEIC", dir / "t.jpg", false, std::nullopt);
  Image t = load(dir / "t.jpg");
  // The upright picture is 48 x 64, and 300 / 64 = 4.6875 makes it 225 x 300. A second turn would
  // lay it on its side again at 300 x 225.
  EXPECT_EQ(t.width, 225u);
  EXPECT_EQ(t.height, 300u);
  EXPECT_EQ(quadrant_names(t), kTurnedClockwise);

  generate_preview(dir / "IMG_0001.HEIC", dir / "previews/p.jpg", std::nullopt);
  Image p = load(dir / "previews/p.jpg");
  // The same 48 x 64 picture times 1600 / 64 = 25.
  EXPECT_EQ(p.width, 1200u);
  EXPECT_EQ(p.height, 1600u);
  EXPECT_EQ(quadrant_names(p), kTurnedClockwise);
}

TEST(PhotoThumbnail, FfmpegPathAppliesTheOrientationOnce) {
  // No decoder of ours reads a lossless JPEG, so ffmpeg makes these; the file name would be an
  // ffmpeg pattern if it were handed over as it is.
  TempDir dir;
  write_bytes(dir / "IMG_%d.jpg", lossless_jpeg(dir, quadrant_picture(64, 48), 6));
  // The destination folder has a %d in its name too, so the output path is tested as well as the
  // input.
  generate_thumbnail(dir / "IMG_%d.jpg", dir / "100%d/t.jpg", false, std::nullopt);
  Image t = load(dir / "100%d/t.jpg");
  EXPECT_EQ(t.width, 300u);  // ffmpeg's orientation-6 filter: 300 high before the turn
  // 64 x 48 becomes 400 x 300 and then turns to 300 x 400. On this route the height may therefore
  // exceed 300, where the HEIC test gets 225 x 300 from the same picture.
  EXPECT_EQ(t.height, 400u);
  EXPECT_EQ(quadrant_names(t), kTurnedClockwise);

  generate_preview(dir / "IMG_%d.jpg", dir / "p.jpg", std::nullopt);
  Image p = load(dir / "p.jpg");
  // 1600 * 64 / 48 = 2133.3 is the width before the turn and the height after it.
  EXPECT_EQ(p.height, 2133u);
  EXPECT_EQ(quadrant_names(p), kTurnedClockwise);
}

TEST(PhotoThumbnail, CorruptFilesFallThroughToThePlaceholder) {
  TempDir dir;
  // Starts like a real JPEG so that the file is not dismissed by its first bytes; the rest is a
  // fixed sequence, the same on every run.
  Bytes corrupt = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
  for (int i = 0; i < 500; ++i) corrupt.push_back(uint8_t(i * 37));
  // The braces would be taken for a replacement field if the path ever became part of a fmt format
  // string.
  write_bytes(dir / "broken{}.jpg", corrupt);
  generate_thumbnail(dir / "broken{}.jpg", dir / "t.jpg", false, std::nullopt);
  EXPECT_TRUE(is_placeholder(dir / "t.jpg"));
  // No placeholder for previews: the last path's failure is the result, and nothing is left.
  const std::string failure = thrown_message([&] { generate_preview(dir / "broken{}.jpg", dir / "p.jpg", std::nullopt); });
  // rfind with position 0 tests for a prefix. The text after the colon is left open and only shown
  // on failure.
  EXPECT_EQ(failure.rfind("ffmpeg preview failed for " + (dir / "broken{}.jpg").string() + ": ", 0), 0u) << failure;
  EXPECT_FALSE(fs::exists(dir / "p.jpg"));

  // Without ffmpeg: a broken HEIC still gets the placeholder thumbnail; its preview fails.
  ScopedEnv no_path("PATH", "/nonexistent");
  write_bytes(dir / "broken.heic", Bytes{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 1, 2, 3, 4});
  // A photo gets its placeholder even when ffmpeg cannot be started. Previews have none, and their
  // message differs from the one for an ffmpeg that ran and failed.
  generate_thumbnail(dir / "broken.heic", dir / "h.jpg", false, std::nullopt);
  EXPECT_TRUE(is_placeholder(dir / "h.jpg"));
  EXPECT_EQ(thrown_message([&] { generate_preview(dir / "broken.heic", dir / "hp.jpg", std::nullopt); }),
            "Failed to run ffmpeg for preview: " + (dir / "broken.heic").string());
}

TEST(PhotoPreview, ScaledDecodeFitsTheLargerBox) {
  TempDir dir;
  write_bytes(dir / "big.jpg", with_exif(image::encode_jpeg(quadrant_picture(3400, 2000), 80), 8));
  generate_preview(dir / "big.jpg", dir / "deep/er/p.jpg", std::nullopt);
  Image p = load(dir / "deep/er/p.jpg");
  // 2000 * 1600 / 3400 = 941.2, rounded to 941. The limit applies to the longer side, so the
  // upright preview is 1600 high.
  EXPECT_EQ(p.width, 941u);  // 1600 x 941 turned a quarter anticlockwise
  EXPECT_EQ(p.height, 1600u);
  EXPECT_EQ(quadrant_names(p), (std::vector<std::string>{"green", "white", "red", "blue"}));
}

TEST(VideoThumbnail, FrameTwoSecondsInOrTheFirstFrame) {
  TempDir dir;
  // The colour changes at 1.5 seconds, so a frame taken at 2 seconds is blue and one from the
  // start would be red.
  make_clip(dir / "clip%d.mp4", 3.0);
  generate_video_thumbnail(dir / "clip%d.mp4", dir / "thumbs/long.jpg", std::nullopt);
  Image t = load(dir / "thumbs/long.jpg");
  EXPECT_EQ(t.width, 300u);
  EXPECT_EQ(t.height, 225u);
  EXPECT_EQ(colour_name(quadrant_colours(t)[0]), "blue");

  // This clip ends before the 2 second mark, so there is no frame to take there and the first one,
  // red, has to serve.
  make_clip(dir / "short.MOV", 1.0);
  generate_video_thumbnail(dir / "short.MOV", dir / "thumbs/short.jpg", std::nullopt);
  EXPECT_EQ(colour_name(quadrant_colours(load(dir / "thumbs/short.jpg"))[0]), "red");
  // Also shows that the short clip left no extra file behind.
  EXPECT_EQ(names_in(dir / "thumbs"), (std::set<std::string>{"long.jpg", "short.jpg"}));
}

TEST(VideoThumbnail, FfmpegKeepsItsOwnRotationForVideos) {
  TempDir dir;
  // The rotation goes into the container's display matrix when the stream is copied.
  make_clip(dir / "landscape.mp4", 1.0);
  ASSERT_TRUE(run_ffmpeg({"-i", (dir / "landscape.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", "-y",
                          (dir / "portrait.mp4").string()}));
  generate_video_thumbnail(dir / "portrait.mp4", dir / "t.jpg", std::nullopt);
  Image t = load(dir / "t.jpg");
  // The 64 x 48 clip is shown as 48 x 64, and scaling the width to 300 makes the height 400. Had
  // the rotation been ignored, the result would be 300 x 225.
  EXPECT_EQ(t.width, 300u);
  EXPECT_EQ(t.height, 400u);
}

TEST(VideoThumbnail, RefusalsPlaceholderAndMissingFfmpeg) {
  TempDir dir;
  EXPECT_EQ(thrown_message([&] { generate_video_thumbnail(dir / "none.mp4", dir / "t.jpg", std::nullopt); }),
            "Source video does not exist: " + (dir / "none.mp4").string());
  write_bytes(dir / "clip.mpg", Bytes{1, 2, 3});
  EXPECT_EQ(thrown_message([&] { generate_video_thumbnail(dir / "clip.mpg", dir / "t.jpg", std::nullopt); }),
            "Not a supported video format: " + (dir / "clip.mpg").string());

  Bytes junk;
  for (int i = 0; i < 4000; ++i) junk.push_back(uint8_t(i * 131));
  write_bytes(dir / "broken.mp4", junk);
  write_bytes(dir / "existing.jpg", Bytes{});
  generate_video_thumbnail(dir / "broken.mp4", dir / "existing.jpg", std::nullopt);  // kept as it is, even empty
  EXPECT_EQ(fs::file_size(dir / "existing.jpg"), 0u);
  generate_video_thumbnail(dir / "broken.mp4", dir / "t.jpg", std::nullopt);
  // ffmpeg runs here but cannot read the junk, and that case ends in the placeholder.
  EXPECT_TRUE(is_placeholder(dir / "t.jpg"));

  // With no ffmpeg to start, a video gets an exception and no file, unlike the broken HEIC photo,
  // which still gets its placeholder.
  ScopedEnv no_path("PATH", "/nonexistent");
  EXPECT_EQ(thrown_message([&] { generate_video_thumbnail(dir / "broken.mp4", dir / "t2.jpg", std::nullopt); }), "Failed to run ffmpeg");
  EXPECT_FALSE(fs::exists(dir / "t2.jpg"));
}

TEST(PhotoThumbnail, ConcurrentWritersLeaveOneWholeFile) {
  TempDir dir;
  write_bytes(dir / "a.jpg", image::encode_jpeg(quadrant_picture(640, 480), 85));
  std::vector<std::thread> writers;
  // All eight calls are forced, so none can skip its work on finding another's file. They also
  // start without a thumbs folder, so creating it is part of the race. An exception in a thread
  // would end the whole test program.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&] { generate_thumbnail(dir / "a.jpg", dir / "thumbs/a.jpg", true, std::nullopt); });
  // The threads hold dir by reference and must finish before the result is read or dir goes out of
  // scope.
  for (auto& w : writers) w.join();
  EXPECT_EQ(quadrant_names(load(dir / "thumbs/a.jpg")), kUpright);
  EXPECT_EQ(names_in(dir / "thumbs"), (std::set<std::string>{"a.jpg"}));
}

// A thumbnail made from the preview's decode, shrunk to the scale of the thumbnail's own 1/8
// decode, has the pixels of one made from that decode within rounding, whatever the photo's size
// makes of the preview's reduction (8, 4 or 2); a photo whose preview is decoded at full size
// keeps the thumbnail's own decode.
TEST(PhotoThumbnail, MadeFromThePreviewsDecodeItMatchesItsOwnDecodeWithinRounding) {
  TempDir dir;
  // With a 1600 preview box, 13000 / 8 and 6500 / 4 both give 1625, just large enough, while 6000
  // / 4 = 1500 would be too small and leaves 2. The odd sizes do not divide evenly by the
  // reduction. The last three stay within 3200 and have no shared decode to offer.
  for (const auto& [width, height] : std::vector<std::pair<uint32_t, uint32_t>>{
           {13000, 700}, {6500, 1000}, {6000, 4000}, {4001, 2999}, {3001, 1999}, {2500, 1700}, {700, 501}}) {
    SCOPED_TRACE(fmt::format("{} x {}", width, height));
    Image picture(width, height, 3);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* p = picture.at(x, y);
        // Each channel stresses something different: red is a slow ramp across the width, green a
        // smooth wave that stays between 28 and 228, and blue a fast pattern that wraps at 256,
        // with sharp jumps.
        p[0] = uint8_t(x * 255 / width);
        p[1] = uint8_t(128 + 100 * std::sin(x / 7.0) * std::cos(y / 11.0));
        p[2] = uint8_t((x * 31 + y * 17) % 256);
      }
    }
    const fs::path photo = dir / fmt::format("{}x{}.jpg", width, height);
    write_bytes(photo, image::encode_jpeg(picture, 90));

    // Made anew for each photo and then passed to both generators below.
    SharedDecode shared;
    const std::optional<Image> shrunk = shared.at_thumbnail_scale(photo);
    if (std::max(width, height) <= 2 * kPreviewBox) {
      EXPECT_FALSE(shrunk.has_value());
      continue;
    }
    ASSERT_TRUE(shrunk.has_value());
    // Both pictures go through the same final fit, so a difference between them can only come from
    // how they were decoded.
    const Image own = image::fit_into_box(decode_scaled_jpeg(photo, kThumbnailBox), kThumbnailBox, kThumbnailBox);
    const Image from_preview = image::fit_into_box(*shrunk, kThumbnailBox, kThumbnailBox);
    // The loop below uses one index for both pixel arrays, so a size mismatch has to stop the test
    // here.
    ASSERT_EQ(from_preview.width, own.width);
    ASSERT_EQ(from_preview.height, own.height);
    int largest = 0;
    double total = 0;
    for (size_t i = 0; i < own.pixels.size(); ++i) {
      const int difference = std::abs(int(own.pixels[i]) - int(from_preview.pixels[i]));
      largest = std::max(largest, difference);
      total += difference;
    }
    // The mean catches a slight shift over the whole picture, and the limit of 4 levels catches a
    // few badly wrong pixels that a mean would hide.
    EXPECT_LE(total / double(own.pixels.size()), 1.0) << "largest " << largest;
    EXPECT_LE(largest, 4) << "mean " << total / double(own.pixels.size());

    // Both files come from the one decode.
    generate_thumbnail(photo, dir / "t.jpg", true, std::nullopt, &shared);
    generate_preview(photo, dir / "p.jpg", std::nullopt, &shared);
    EXPECT_EQ(load(dir / "t.jpg").width, own.width);
    EXPECT_EQ(load(dir / "p.jpg").width, kPreviewBox);
    // Needed because an existing preview is never replaced: the next size would otherwise be
    // checked against this photo's preview.
    fs::remove(dir / "t.jpg");
    fs::remove(dir / "p.jpg");
  }
}
