// Memory of decoding: a file's size does not decide how much is read, and pictures decoded on
// many threads at once share one budget, so a hostile folder cannot take the process's memory.
#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "image/decode.h"
#include "image/pixel_budget.h"
#include "support/image_fixtures.h"
#include "support/memory_peak.h"
#include "support/temp_dir.h"

using namespace velvio;
using velvio::test::TempDir;
using velvio::test::reset_peak;
using velvio::test::status_bytes;
namespace fs = std::filesystem;

namespace {

// A black RGB PNG of the given size, written a row at a time (a few kilobytes for any size).
void write_black_png(const fs::path& path, uint32_t width, uint32_t height) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, out);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(size_t(width) * 3, 0);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
}

constexpr uint64_t kMiB = uint64_t(1) << 20;

}  // namespace

// A small PNG at the start of a 3 GiB sparse file: only the picture is read, not the file.
TEST(DecodeMemory, ASparseFileIsReadNoFurtherThanItsPicture) {
  TempDir dir;
  const fs::path path = dir / "sparse.png";
  velvio::test::write_bytes(path, velvio::test::encode_png(velvio::test::quadrant_picture(10, 10)));
  fs::resize_file(path, uint64_t(3) << 30);
  reset_peak();
  const uint64_t before = status_bytes("VmRSS");
  image::Image picture = image::decode_image_file(path);
  EXPECT_EQ(picture.width, 10u);
  EXPECT_LT(status_bytes("VmHWM") - before, 64 * kMiB);
}

// Three pictures of 4,096 x 4,096 pixels (some 48 MiB as RGB each, 64 MiB as their decode's
// share) decoded at once under a budget of one share and a half: the budget lets one run at a
// time, and their memory goes back afterwards. The process's own budget keeps the same rule for
// pictures of hundreds of megapixels.
TEST(DecodeMemory, HugePicturesDecodedAtOnceShareTheBudget) {
  constexpr uint32_t kSide = 4096;
  const uint64_t share = uint64_t(kSide) * kSide * image::kPeakBytesPerPixel;
  const uint64_t rgb = uint64_t(kSide) * kSide * 3;
  image::PixelBudget budget(share * 3 / 2);
  image::ScopedDecodeBudget scope(budget);
  TempDir dir;
  const fs::path first = dir / "huge-0.png";
  write_black_png(first, kSide, kSide);
  std::vector<fs::path> files{first};
  for (int i = 1; i < 3; ++i) files.push_back(dir / ("huge-" + std::to_string(i) + ".png"));
  for (size_t i = 1; i < files.size(); ++i) fs::copy_file(first, files[i]);

  reset_peak();
  const uint64_t before = status_bytes("VmRSS");
  std::vector<std::thread> threads;
  std::atomic<int> decoded{0};
  for (const auto& file : files) {
    threads.emplace_back([&, file] {
      image::Image picture = image::decode_image_file(file);
      if (picture.width == kSide && picture.pixels[0] == 0) ++decoded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(decoded, 3);
  const uint64_t peak = status_bytes("VmHWM") - before;
  // One picture at a time: about one RGB result; two at once would take twice that.
  EXPECT_LT(peak, rgb * 3 / 2) << peak / kMiB << " MiB";
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_LT(status_bytes("VmRSS"), before + rgb / 2);
}

TEST(DecodeMemory, TheBudgetWaitsUntilAReservationFits) {
  image::PixelBudget budget(100);
  auto first = budget.reserve(60);
  std::atomic<bool> second_reserved{false};
  std::thread waiter([&] {
    auto second = budget.reserve(60);
    second_reserved = true;
  });
  // The second cannot fit beside the first; it goes through once the first is given back.
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_FALSE(second_reserved);
  first = {};
  waiter.join();
  EXPECT_TRUE(second_reserved);
  EXPECT_EQ(budget.held(), 0u);
  // A request larger than the whole budget runs alone.
  EXPECT_EQ(budget.reserve(500).bytes(), 500u);
}

// A PNG of 45 bytes whose text chunk, ahead of the picture data, claims 2 GB: the file is refused
// before the decoder sets that much aside for the chunk (and clears it) only to find the file short.
TEST(DecodeMemory, AChunkClaimingMoreThanTheFileHoldsIsRefusedUpFront) {
  const std::vector<uint8_t> png = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a,                                      // signature
      0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,  // IHDR 8 x 8
      0x00, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x4b, 0x6d, 0x29, 0xdc,                    // RGB, its CRC
      0x7f, 0xff, 0xff, 0xf0, 0x74, 0x45, 0x58, 0x74, 0x4b, 0x65, 0x79, 0x00};             // tEXt of 2 GB
  TempDir dir;
  const fs::path path = dir / "claims.png";
  velvio::test::write_bytes(path, png);
  reset_peak();
  const uint64_t before = status_bytes("VmRSS");
  EXPECT_THROW(image::decode_image(png, image::Format::Png), Error);
  EXPECT_THROW(image::decode_image_file(path), Error);
  EXPECT_LT(status_bytes("VmHWM") - before, 64 * kMiB);
}
