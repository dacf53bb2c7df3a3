// The edit record reader and apply_edits: each step's arithmetic on small hand-checked pictures.
#include <gtest/gtest.h>

#include <string>

#include "image/edits.h"

namespace velvio::image {
namespace {

// A w x h picture whose pixel (x, y) holds the sample x + 10y in every channel.
Image numbered(uint32_t w, uint32_t h, uint32_t channels = 1) {
  Image img(w, h, channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c) img.at(x, y)[c] = uint8_t(x + 10 * y);
  // The cast wraps samples past 255: in a 101 x 101 picture the pixel (25, 25) holds 275 - 256 =
  // 19. CropRounding therefore takes its expected samples from a second numbered picture.
  return img;
}

Image filled(uint32_t w, uint32_t h, std::vector<uint8_t> pixel) {
  Image img(w, h, uint32_t(pixel.size()));
  // Samples lie pixel after pixel with no row padding, so i modulo the pixel size is the channel.
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = pixel[i % pixel.size()];
  return img;
}

EditInstructions none() { return {}; }

TEST(EditRecord, ReadsTheRecordAndRefusesMissingAndDuplicateKeys) {
  const std::string full =
      R"({"version":1,"rotate":90,"flip_h":true,"flip_v":false,"crop":{"x":0.1,"y":0.2,"width":0.5,"height":0.6},)"
      R"("brightness":5,"contrast":-3,"saturation":7,"sharpen":0.5,"extra":[1,2]})";
  const EditInstructions e = parse_edit_instructions(full);
  EXPECT_EQ(e.rotate, 90);
  EXPECT_TRUE(e.flip_h);
  ASSERT_TRUE(e.crop);
  EXPECT_DOUBLE_EQ(e.crop->height, 0.6);
  EXPECT_EQ(e.saturation, 7);
  EXPECT_DOUBLE_EQ(e.sharpen, 0.5);

  // The shared fields come without braces and without `sharpen`, so each case can add the piece it
  // is about. An absent crop and a null one both read as no crop.
  const std::string base = R"("version":1,"rotate":0,"flip_h":false,"flip_v":false,"brightness":0,"contrast":0,"saturation":0)";
  EXPECT_FALSE(parse_edit_instructions("{" + base + R"(,"sharpen":0})").crop);
  EXPECT_FALSE(parse_edit_instructions("{" + base + R"(,"sharpen":0,"crop":null})").crop);

  struct Refusal {
    std::string text, message;
  } refusals[] = {
      {"{" + base + "}", "missing field `sharpen`"},
      {"{" + base + R"(,"sharpen":0,"rotate":90})", "duplicate field `rotate`"},
      {"{" + base + R"(,"sharpen":0,"crop":{"x":0,"y":0,"width":1}})", "missing field `height`"},
      {"{" + base + R"(,"sharpen":0,"crop":{"x":0,"x":0,"y":0,"width":1,"height":1}})", "duplicate field `x`"},
      {"{" + base + R"(,"sharpen":"a"})", "invalid type"},
      {"not json", ""},
  };
  for (const auto& r : refusals) {
    try {
      parse_edit_instructions(r.text);
      // Reached only when the reader threw nothing. The catch takes std::exception alone, so the
      // reader's errors must derive from it.
      ADD_FAILURE() << "accepted: " << r.text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
}

TEST(EditRecord, IdentityAndEffectiveEdits) {
  EXPECT_TRUE(is_identity(none()));
  EditInstructions negative_zero = none();
  // -0.0 compares equal to 0.0, so it still means no sharpening; the version takes no part in the
  // decision either.
  negative_zero.sharpen = -0.0;
  negative_zero.version = 7;
  EXPECT_TRUE(is_identity(negative_zero));
  EditInstructions turned = none();
  turned.rotate = 360;  // not identity, though nothing changes
  EXPECT_FALSE(is_identity(turned));
  // No record, a record that cannot be parsed and a record that changes nothing all give no edits.
  // Unlike parse_edit_instructions, this call does not throw on broken text.
  EXPECT_FALSE(effective_edits(std::nullopt));
  EXPECT_FALSE(effective_edits(std::string("{broken")));
  EXPECT_FALSE(effective_edits(std::string(
      R"({"version":1,"rotate":0,"flip_h":false,"flip_v":false,"brightness":0,"contrast":0,"saturation":0,"sharpen":0})")));
  EXPECT_TRUE(effective_edits(std::string(
      R"({"version":1,"rotate":0,"flip_h":true,"flip_v":false,"brightness":0,"contrast":0,"saturation":0,"sharpen":0})")));
}

TEST(ApplyEdits, RotationTable) {
  // 3 x 2 picture; the pixel (2, 0) holds 2 and the pixel (0, 1) holds 10.
  struct Case {
    // Degrees clockwise, taken modulo 360: 450 and -270 both act as 90. At 90 the left column read
    // upwards becomes the top row, hence 10, 0 first. An angle that is no multiple of 90, such as
    // 45, turns nothing.
    int rotate;
    uint32_t width, height;
    std::vector<uint8_t> samples;  // row by row
  } cases[] = {
      {90, 2, 3, {10, 0, 11, 1, 12, 2}},
      {450, 2, 3, {10, 0, 11, 1, 12, 2}},
      {-270, 2, 3, {10, 0, 11, 1, 12, 2}},
      {-90, 2, 3, {2, 12, 1, 11, 0, 10}},
      {-450, 2, 3, {2, 12, 1, 11, 0, 10}},
      {270, 2, 3, {2, 12, 1, 11, 0, 10}},
      {180, 3, 2, {12, 11, 10, 2, 1, 0}},
      {-180, 3, 2, {12, 11, 10, 2, 1, 0}},
      {360, 3, 2, {0, 1, 2, 10, 11, 12}},
      {45, 3, 2, {0, 1, 2, 10, 11, 12}},
  };
  for (const auto& c : cases) {
    EditInstructions e = none();
    e.rotate = c.rotate;
    const Image out = apply_edits(numbered(3, 2), e);
    // The shape is checked apart from the samples, because the same six samples fit 2 x 3 and 3 x
    // 2.
    EXPECT_EQ(out.width, c.width) << c.rotate;
    EXPECT_EQ(out.height, c.height) << c.rotate;
    EXPECT_EQ(out.pixels, c.samples) << c.rotate;
  }
}

TEST(ApplyEdits, FlipsFollowTheRotation) {
  EditInstructions e = none();
  e.rotate = 90;
  e.flip_h = true;
  e.flip_v = true;
  // Turned: {10,0 / 11,1 / 12,2}; both flips then give the half turn of that.
  EXPECT_EQ(apply_edits(numbered(3, 2), e).pixels, (std::vector<uint8_t>{2, 12, 1, 11, 0, 10}));
}

// Positions and sizes round to the nearest pixel: 101 * 0.25 = 25.25 -> 25 and 101 * 0.5 = 50.5 ->
// 51. A size of 0 still gives 1 pixel, and a width past the edge is cut: 0.8 * 20 = 16, but 20 -
// 12 leaves 8. A negative start becomes 0 with the width kept. A start that rounds to the far
// edge, as 0.96 * 10 = 9.6 -> 10, drops the crop.
TEST(ApplyEdits, CropRounding) {
  struct Case {
    uint32_t w, h;
    CropRegion crop;
    uint32_t left, top, width, height;  // expected; width 0 = no crop
  } cases[] = {
      {101, 101, {0.25, 0.25, 0.5, 0.5}, 25, 25, 51, 51},
      {20, 10, {0.5, 0.5, 0.0, 0.0}, 10, 5, 1, 1},
      {20, 10, {0.6, 0.0, 0.8, 1.0}, 12, 0, 8, 10},
      {20, 10, {1.0, 0.0, 0.5, 0.5}, 0, 0, 0, 0},
      {20, 10, {0.0, 0.96, 0.5, 0.5}, 0, 0, 0, 0},
      {20, 10, {-0.5, 0.0, 0.25, 1.0}, 0, 0, 5, 10},
  };
  for (const auto& c : cases) {
    EditInstructions e = none();
    e.crop = c.crop;
    Image in = numbered(c.w, c.h);
    const Image original = numbered(c.w, c.h);
    const Image out = apply_edits(std::move(in), e);
    // Leaves before the corner checks, where c.width - 1 would wrap round at 0 and point outside
    // the picture.
    if (c.width == 0) {
      EXPECT_EQ(out.pixels, original.pixels) << c.crop.x << "," << c.crop.y;
      continue;
    }
    EXPECT_EQ(out.width, c.width) << c.w;
    EXPECT_EQ(out.height, c.height) << c.w;
    EXPECT_EQ(out.at(0, 0)[0], original.at(c.left, c.top)[0]);
    EXPECT_EQ(out.at(c.width - 1, c.height - 1)[0], original.at(c.left + c.width - 1, c.top + c.height - 1)[0]);
  }
}

// For a sample of 100 the table fits 0.8 added per step, rounded to nearest and clamped to 0..255:
// 2 adds 1.6 and 3 adds 2.4, so both give 102, while 400 would reach 420 and stops at 255.
TEST(ApplyEdits, BrightnessTable) {
  struct Case {
    int brightness;
    int expected;  // for a sample of 100
  } cases[] = {{1, 101}, {2, 102}, {3, 102}, {-1, 99}, {100, 180}, {-200, 0}, {400, 255}};
  for (const auto& c : cases) {
    EditInstructions e = none();
    e.brightness = c.brightness;
    const Image out = apply_edits(filled(2, 2, {100, 100, 100, 40}), e);
    EXPECT_EQ(out.channels, 4u);
    EXPECT_EQ(out.pixels[0], c.expected) << c.brightness;
    EXPECT_EQ(out.pixels[2], c.expected) << c.brightness;
    EXPECT_EQ(out.pixels[3], 40) << "alpha never changes";
  }
}

TEST(ApplyEdits, ContrastMapsColoursAndLeavesAlpha) {
  struct Case {
    int contrast;
    uint8_t in, out;
  } cases[] = {
      {-100, 255, 127}, {-100, 0, 127}, {100, 200, 255}, {100, 100, 17}, {50, 10, 0}, {-50, 200, 145},
  };
  for (const auto& c : cases) {
    EditInstructions e = none();
    e.contrast = c.contrast;
    const Image rgba = apply_edits(filled(3, 1, {c.in, c.in, c.in, 255}), e);
    EXPECT_EQ(rgba.pixels[0], c.out) << c.contrast << " on " << int(c.in);
    EXPECT_EQ(rgba.pixels[3], 255) << "an opaque picture stays opaque";
    const Image rgb = apply_edits(filled(3, 1, {c.in, c.in, c.in}), e);
    EXPECT_EQ(rgb.channels, 3u);
    EXPECT_EQ(rgb.pixels[1], c.out);
  }
}

TEST(ApplyEdits, SaturationGivesRgba8) {
  EditInstructions e = none();
  // -100 makes the factor 0, so each colour falls to the luma. A picture without alpha gets 255,
  // while an alpha already there, the 9 below, is kept.
  e.saturation = -100;
  const Image grey = apply_edits(filled(2, 1, {200}), e);
  EXPECT_EQ(grey.channels, 4u);
  EXPECT_EQ(grey.pixels, (std::vector<uint8_t>{200, 200, 200, 255, 200, 200, 200, 255}));

  const Image flat = apply_edits(filled(1, 1, {200, 100, 50, 9}), e);
  // luma = (200*0.299 + 100*0.587) + 50*0.114 = 124.2 -> 124
  EXPECT_EQ(flat.pixels, (std::vector<uint8_t>{124, 124, 124, 9}));

  e.saturation = 50;  // f = 1.5
  const Image vivid = apply_edits(filled(1, 1, {200, 100, 50}), e);
  // (200-124.2)*1.5+124.2 = 237.9 -> 238; (100-124.2)*1.5+124.2 = 87.9 -> 88; 50 -> 12.9 -> 13
  EXPECT_EQ(vivid.pixels, (std::vector<uint8_t>{238, 88, 13, 255}));
}

TEST(ApplyEdits, SharpenByHandWithTheEdgeCopied) {
  // 3 x 3 grey picture; only the centre has all eight neighbours.
  Image in(3, 3, 1);
  in.pixels = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  EditInstructions e = none();
  // A strength s weights the centre by 1 + 4s and its four side neighbours by -s; the diagonal
  // ones take no part. The weights add up to 1, so an even ramp like this one and a uniform
  // picture come out as they went in.
  e.sharpen = 0.5;
  // centre: 50 * 3 - 0.5 * (20 + 40 + 60 + 80) = 150 - 100 = 50
  EXPECT_EQ(apply_edits(in, e).pixels, in.pixels);
  in.pixels[4] = 100;
  // 100 * 3 - 100 = 200; the border keeps its samples
  EXPECT_EQ(apply_edits(in, e).pixels, (std::vector<uint8_t>{10, 20, 30, 40, 200, 60, 70, 80, 90}));
  in.pixels[4] = 10;
  // 30 - 100 = -70 -> 0
  EXPECT_EQ(apply_edits(in, e).pixels[4], 0);

  // Uniform pictures keep every pixel, alpha included; pictures under 3 pixels are copied.
  const Image uniform = filled(5, 4, {90, 60, 30, 200});
  EXPECT_EQ(apply_edits(filled(5, 4, {90, 60, 30, 200}), e).pixels, uniform.pixels);
  EXPECT_EQ(apply_edits(filled(2, 5, {1, 2}), e).pixels, filled(2, 5, {1, 2}).pixels);
  e.sharpen = -1;  // no sharpening at all
  in.pixels[4] = 100;
  EXPECT_EQ(apply_edits(in, e).pixels[4], 100);
}

// Strengths whose kernel overflows 32-bit floats (1e308 becomes infinite) make every interior
// sample NaN, which comes out as 0.
TEST(ApplyEdits, SharpenBeyondTheFloatRangeGivesZero) {
  Image in(3, 3, 1);
  in.pixels = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  // Exact arithmetic would leave 50 in the centre of this ramp at any strength. At 1e37 the
  // weights still fit a float, whose limit is near 3.4e38, but 4e37 * 50 and 1e37 * 40 do not, so
  // infinities are subtracted from each other.
  for (double strength : {1e37, 3e38, 1e308}) {
    EditInstructions e = none();
    e.sharpen = strength;
    EXPECT_EQ(apply_edits(in, e).pixels, (std::vector<uint8_t>{10, 20, 30, 40, 0, 60, 70, 80, 90})) << strength;
  }
}

TEST(ApplyEdits, IdentityReturnsThePictureUnchanged) {
  const Image out = apply_edits(numbered(4, 3, 2), none());
  EXPECT_EQ(out.width, 4u);
  EXPECT_EQ(out.height, 3u);
  EXPECT_EQ(out.channels, 2u);
  EXPECT_EQ(out.pixels, numbered(4, 3, 2).pixels);
}

}  // namespace
}  // namespace velvio::image

#include "image/decode.h"
#include "image/encode.h"
#include "support/image_fixtures.h"

namespace velvio::image {
namespace {

TEST(RenderedWriters, EveryFormatReadsBackWithItsColours) {
  struct Case {
    OutputFormat format;
    Format decoder;
    uint32_t channels;
  } cases[] = {
      {OutputFormat::Jpeg, Format::Jpeg, 4}, {OutputFormat::Png, Format::Png, 4},   {OutputFormat::Png, Format::Png, 1},
      {OutputFormat::Gif, Format::Gif, 3},   {OutputFormat::Bmp, Format::Bmp, 2},   {OutputFormat::Tiff, Format::Tiff, 3},
      {OutputFormat::Tiff, Format::Tiff, 4}, {OutputFormat::WebP, Format::WebP, 4}, {OutputFormat::WebP, Format::WebP, 1},
  };
  for (const auto& c : cases) {
    // Cases with 3 channels use this picture as it comes; 4 channels go through apply_edits, and 1
    // or 2 are replaced by a grey ramp.
    Image picture = test::quadrant_picture(24, 16);
    if (c.channels == 4 || c.channels == 1 || c.channels == 2) {
      EditInstructions e;
      // 1 is the smallest saturation that is not identity: enough to get RGBA while the colours
      // hardly move.
      e.saturation = c.channels == 4 ? 1 : 0;  // saturation makes RGBA
      if (c.channels == 4) picture = apply_edits(std::move(picture), e);
    }
    if (c.channels <= 2) {
      Image grey(24, 16, c.channels);
      for (size_t i = 0; i < size_t(24) * 16; ++i) {
        grey.pixels[i * c.channels] = uint8_t(i);
        if (c.channels == 2) grey.pixels[i * 2 + 1] = 255;
      }
      picture = std::move(grey);
    }
    const auto bytes = encode_picture(picture, c.format, 90);
    const Image back = decode_image(bytes, c.decoder);
    EXPECT_EQ(back.width, 24u) << int(c.format);
    EXPECT_EQ(back.height, 16u) << int(c.format);
    if (c.channels >= 3) {
      // Quadrants are compared by colour name, not by sample, because a lossy format such as JPEG
      // does not return exact values.
      EXPECT_EQ(test::quadrant_names(back), (std::vector<std::string>{"red", "green", "blue", "white"})) << int(c.format);
    }
  }
  EXPECT_EQ(output_format_for_extension("TIF"), OutputFormat::Tiff);
  EXPECT_EQ(output_format_for_extension("jpeg"), OutputFormat::Jpeg);
  EXPECT_FALSE(output_format_for_extension("dng"));
}

}  // namespace
}  // namespace velvio::image

#include "image/pixel_budget.h"
#include "support/temp_dir.h"

namespace velvio::image {
namespace {

// A picture loaded for rendering reserves the decode budget for the render's whole peak (the
// picture and a working copy of it, up to 8 bytes a pixel), and the rendered picture holds that
// reservation until it goes, so renders on several threads wait for each other instead of
// holding more memory than the budget.
TEST(RenderBudget, TheRenderedPictureHoldsTheWholeReservation) {
  test::TempDir dir;
  EditInstructions e;
  e.rotate = 90;
  e.saturation = 20;
  e.sharpen = 0.5;
  // Later checks count from what is held now, so they do not depend on the budget starting at 0.
  const uint64_t held_before = decode_budget().held();
  for (const char* name : {"a.png", "a.jpg"}) {
    SCOPED_TRACE(name);
    const Image picture = test::quadrant_picture(64, 48);
    // name + 2 skips "a." and leaves the bare extension for the lookup.
    test::write_bytes(dir / name, encode_picture(picture, *output_format_for_extension(name + 2), 90));
    Image loaded = load_picture_for_render(dir / name);
    EXPECT_EQ(loaded.budget.bytes(), 64u * 48 * 8);
    {
      const Image rendered = apply_edits(std::move(loaded), e);
      // The turned RGBA picture itself needs 64 * 48 * 4 = 12288 bytes, yet it keeps the full
      // 24576 reserved at loading.
      EXPECT_EQ(rendered.budget.bytes(), 64u * 48 * 8);
      EXPECT_EQ(decode_budget().held(), held_before + 64u * 48 * 8);
    }
    // `loaded` is still alive here, though moved from, so the count falls back only if the move
    // handed the reservation over instead of duplicating it.
    EXPECT_EQ(decode_budget().held(), held_before);
  }
}

}  // namespace
}  // namespace velvio::image
