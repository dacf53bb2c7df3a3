// The reduction's exact output. Exported and thumbnail pictures must not change from one build to
// the next, so a few resizes of a fixed noisy picture are pinned by a digest of their samples.
#include <gtest/gtest.h>

#include <random>

#include "core/error.h"
#include "image/edits.h"
#include "image/jpeg.h"
#include "image/resample.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"

using namespace velvio;
using namespace velvio::test;
using image::Image;

namespace {

Image noise_image(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed) {
  Image img(w, h, channels);
  std::minstd_rand random(seed);
  for (uint8_t& v : img.pixels) v = uint8_t(random() >> 7);
  return img;
}

// FNV-1a over the size and the samples.
uint64_t digest(const Image& img) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (uint32_t v : {img.width, img.height, img.channels})
    for (int i = 0; i < 4; ++i) add(uint8_t(v >> (8 * i)));
  for (uint8_t v : img.pixels) add(v);
  return h;
}

}  // namespace

TEST(ResampleExact, PinnedSamplesWholeAndRowByRow) {
  struct Case {
    uint32_t w, h, channels, new_w, new_h;
    uint64_t expected;
  };
  const Case cases[] = {
      {97, 61, 3, 40, 25, 0x002d1c1a5ec49ba3ull},    // both sides shrink, height first
      {61, 97, 3, 25, 40, 0xfc58e9a7a71a76b4ull},    // both sides shrink, width first
      {300, 200, 3, 2, 1, 0xf1acb5956a64ebb0ull},    // wide footprints
      {123, 77, 1, 123, 30, 0xb023a4c91117f338ull},  // height only, grey
      {50, 40, 4, 17, 40, 0x40908955110aaf30ull},    // width only, four channels (premultiplied)
      {20, 15, 3, 57, 41, 0xf10196ac44b48eecull},    // enlargement
      {40, 10, 3, 13, 33, 0x223a58085b710eaaull},    // one side shrinks, the other grows
      {1, 1, 3, 1, 1, 0x4e6dfc249c0849c2ull},        // nothing to do
      {600, 400, 3, 205, 137, 0x4b9bca956aefc83full}, // a photo into a box, many rows
      {400, 600, 3, 137, 205, 0xb8329d85b11fd7f5ull}, // the same standing
      {30, 20, 3, 30, 20, 0xd68114d032844679ull},     // same size
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const Image out = image::resize(noise_image(c.w, c.h, c.channels, seed++), c.new_w, c.new_h);
    ASSERT_EQ(out.width, c.new_w);
    ASSERT_EQ(out.height, c.new_h);
    EXPECT_EQ(digest(out), c.expected) << c.w << "x" << c.h << "x" << c.channels << " -> " << c.new_w << "x" << c.new_h;
    // The same picture pushed row by row gives the same samples.
    const Image source = noise_image(c.w, c.h, c.channels, seed - 1);
    image::RowResampler rows(c.w, c.h, c.channels, c.new_w, c.new_h);
    for (uint32_t y = 0; y < c.h; ++y) rows.push(source.row(y));
    EXPECT_EQ(digest(rows.finish()), c.expected) << "row by row, " << c.w << "x" << c.h << " -> " << c.new_w << "x" << c.new_h;
  }
}

TEST(ResampleExact, RowByRowNeedsEveryRow) {
  image::RowResampler rows(4, 4, 3, 2, 2);
  const Image source = noise_image(4, 4, 3, 9);
  for (uint32_t y = 0; y < 3; ++y) rows.push(source.row(y));
  EXPECT_THROW(rows.finish(), Error);
}

TEST(ResampleExact, FittedLoadMatchesLoadingThenReducing) {
  TempDir dir;
  Image grey = noise_image(180, 120, 1, 11);
  const Bytes colour = image::encode_jpeg(noise_image(301, 203, 3, 10), 90);
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t box;
  };
  const Case cases[] = {
      {"colour.jpg", colour, 100},                  // reduced while it decodes
      {"colour-fits.jpg", colour, 400},             // already fits: full size
      {"grey.jpg", image::encode_jpeg(grey, 90), 50},
      {"turned.jpg", with_exif(colour, 6), 100},    // turned upright first, then reduced
      {"colour.png", encode_png(noise_image(90, 60, 3, 12)), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    const Image expected = image::reduce_to_fit(image::load_picture_for_render(dir / c.name), c.box);
    const Image fitted = image::load_picture_fitted(dir / c.name, c.box);
    EXPECT_EQ(fitted.width, expected.width);
    EXPECT_EQ(fitted.height, expected.height);
    EXPECT_EQ(fitted.channels, 3u);
    EXPECT_TRUE(fitted.pixels == expected.pixels);
  }
  // A file that is no JPEG at all fails at its decoding step.
  write_bytes(dir / "broken.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x03, 0x01, 0x02});
  try {
    image::load_picture_fitted(dir / "broken.jpg", 100);
    ADD_FAILURE() << "no error";
  } catch (const image::RenderLoadError& e) {
    EXPECT_EQ(e.step, image::RenderLoadError::Step::Decode);
  }
}
