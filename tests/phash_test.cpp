#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "image/phash.h"
#include "support/temp_dir.h"

using namespace velvio::image;
using velvio::test::TempDir;

namespace {

struct Picture {
  uint32_t width, height, channels;
  std::vector<uint8_t> data;
  PixelView view() const { return PixelView{width, height, channels, data.data()}; }
};

// Pseudo-random samples from a fixed seed (mt19937's sequence is the same everywhere).
Picture noise(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
  std::mt19937 gen(seed);
  Picture p{width, height, channels, std::vector<uint8_t>(size_t(width) * height * channels)};
  for (auto& v : p.data) v = static_cast<uint8_t>(gen() >> 24);
  return p;
}

// A smooth picture: a diagonal ramp with a bright blob and a little noise.
Picture scene(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
  std::mt19937 gen(seed);
  Picture p{width, height, channels, std::vector<uint8_t>(size_t(width) * height * channels)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        int v = int(40 + 120 * x / width + 60 * y / height + 30 * c) + int(gen() % 16);
        int dx = int(x) - int(width / 3), dy = int(y) - int(height / 2);
        if (dx * dx + dy * dy < int(width * height / 20)) v += 50;
        p.data[(size_t(y) * width + x) * channels + c] = static_cast<uint8_t>(std::min(v, 255));
      }
    }
  }
  return p;
}

// Blocks of four colours at random, so the colour-to-grey step meets only four values.
Picture palette(uint32_t width, uint32_t height, uint32_t block, uint32_t seed) {
  static constexpr uint8_t kColours[4][3] = {{200, 30, 40}, {20, 180, 60}, {40, 60, 220}, {250, 250, 240}};
  std::mt19937 gen(seed);
  std::vector<uint32_t> choice(size_t((width + block - 1) / block) * ((height + block - 1) / block));
  for (auto& c : choice) c = gen() % 4;
  Picture p{width, height, 3, std::vector<uint8_t>(size_t(width) * height * 3)};
  const uint32_t across = (width + block - 1) / block;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) p.data[(size_t(y) * width + x) * 3 + c] = kColours[choice[(y / block) * across + x / block]][c];
  return p;
}

void write_netpbm(const Picture& p, const std::filesystem::path& path) {
  ASSERT_TRUE(p.channels == 1 || p.channels == 3);
  std::ofstream out(path, std::ios::binary);
  out << (p.channels == 1 ? "P5" : "P6") << "\n" << p.width << " " << p.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(p.data.data()), std::streamsize(p.data.size()));
}

struct Reference {
  std::string hash;
  double margin;
};

// Runs tests/tools/phash_reference.py, the independent float32 computation, on the pictures.
std::optional<std::vector<Reference>> reference_hashes(const std::vector<Picture>& pictures) {
  TempDir dir;
  std::string command = VELVIO_PYTHON3 " " VELVIO_SOURCE_DIR "/tests/tools/phash_reference.py";
  for (size_t i = 0; i < pictures.size(); ++i) {
    auto path = dir / ("p" + std::to_string(i) + ".pnm");
    write_netpbm(pictures[i], path);
    command += " '" + path.string() + "'";
  }
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  std::vector<Reference> refs;
  std::istringstream lines(output);
  Reference r;
  while (lines >> r.hash >> r.margin) refs.push_back(r);
  if (refs.size() != pictures.size()) return std::nullopt;
  return refs;
}

std::vector<uint8_t> bytes_of(std::initializer_list<int> values) { return {values.begin(), values.end()}; }

}  // namespace

// Pictures whose every rounded value lies well away from a rounding tie, with the hashes that the
// independent float32 computation gives for them (tests/tools/phash_reference.py).
TEST(PerceptualHash, FixedPicturesMatchTheReferenceComputation) {
  struct Case {
    const char* name;
    Picture picture;
    const char* hash;
  };
  const std::vector<Case> cases = {
      {"noise 8x6 RGB", noise(8, 6, 3, 1), "vkmlOLI"},
      {"noise 7x11 grey", noise(7, 11, 1, 2), "U6vJ0dI"},
      {"scene 300x200 grey", scene(300, 200, 1, 3), "/5//zP8"},
      {"palette 120x90 RGB", palette(120, 90, 7, 6), "ZuoZ+SE"},
      {"noise 64x3 grey", noise(64, 3, 1, 4), "Vb5jA3w"},
      {"scene 5x40 RGB", scene(5, 40, 3, 5), "/+/93d8"},
  };
  std::vector<Picture> pictures;
  for (const auto& c : cases) pictures.push_back(c.picture);
  auto refs = reference_hashes(pictures);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(perceptual_hash_text(cases[i].picture.view()), cases[i].hash);
    if (refs) {
      EXPECT_EQ((*refs)[i].hash, cases[i].hash);
      EXPECT_GT((*refs)[i].margin, 1e-3) << "the picture lies near a rounding tie";
    }
  }
}

// Many random pictures against the reference computation, leaving out the few that lie within
// float noise of a rounding tie.
TEST(PerceptualHash, RandomPicturesMatchTheReferenceComputation) {
  std::mt19937 gen(20240611);
  std::vector<Picture> pictures;
  for (int i = 0; i < 40; ++i) {
    uint32_t w = 1 + gen() % 48, h = 1 + gen() % 48, channels = (gen() % 2) ? 3 : 1;
    pictures.push_back(i % 2 ? noise(w, h, channels, gen()) : scene(w, h, channels, gen()));
  }
  auto refs = reference_hashes(pictures);
  if (!refs) GTEST_SKIP() << "python3 is not available";
  int compared = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    if ((*refs)[i].margin < 1e-4) continue;
    ++compared;
    EXPECT_EQ(perceptual_hash_text(pictures[i].view()), (*refs)[i].hash)
        << pictures[i].width << "x" << pictures[i].height << "x" << pictures[i].channels;
  }
  EXPECT_GT(compared, 30);
}

TEST(PerceptualHash, KnownPatterns) {
  // Uniform grey: 40 zero bits.
  Picture flat{37, 23, 3, std::vector<uint8_t>(37 * 23 * 3, 128)};
  EXPECT_EQ(perceptual_hash_text(flat.view()), "AAAAAAA");

  // Brightening from left to right, constant from top to bottom: every row bit set.
  Picture ramp{100, 30, 1, std::vector<uint8_t>(100 * 30)};
  for (uint32_t y = 0; y < 30; ++y)
    for (uint32_t x = 0; x < 100; ++x) ramp.data[y * 100 + x] = static_cast<uint8_t>(20 + 2 * x);
  auto bytes = perceptual_hash_bytes(ramp.view());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), bytes_of({0xFF, 0xFF, 0xF0, 0x00, 0x00}));

  // A 5 x 5 picture is taken as it is: equal neighbours give 0, a rise gives 1.
  Picture grid{5, 5, 1, std::vector<uint8_t>(25, 10)};
  grid.data[0 * 5 + 1] = 11;  // row 0: 10 < 11 sets bit 0, 11 > 10 leaves bit 1 clear
  grid.data[1 * 5 + 0] = 9;   // row 1: 9 < 10 sets bit 4; column 0: bit 20 clear, 9 < 10 sets bit 21
  auto g = perceptual_hash_bytes(grid.view());
  EXPECT_EQ(std::vector<uint8_t>(g.begin(), g.end()), bytes_of({0x88, 0x00, 0x04, 0x00, 0x00}));

  // Grey pictures reach the hash as RGB from the decoders: every grey level converts to itself.
  Picture levels{256, 1, 3, {}};
  for (int v = 0; v < 256; ++v) levels.data.insert(levels.data.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
  auto grey = to_grey(levels.view());
  for (int v = 0; v < 256; ++v) ASSERT_EQ(grey.pixels[v], v);

  // Grey with alpha: the grey channel alone counts.
  Picture ga{5, 5, 2, {}};
  for (int i = 0; i < 25; ++i) ga.data.insert(ga.data.end(), {grid.data[i], uint8_t(i * 10)});
  EXPECT_EQ(perceptual_hash_bytes(ga.view()), g);
}

TEST(PerceptualHash, Base64RoundTripAndStrictDecoding) {
  for (auto bytes : {bytes_of({}), bytes_of({0}), bytes_of({0xFF, 0xFF, 0xF0, 0x00, 0x00}),
                     bytes_of({1, 2, 3}), bytes_of({0xFB, 0xEF, 0xBE, 0x00, 0x7F, 0x80, 0x3E})}) {
    std::string text = encode_hash_text(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(decode_perceptual_hash(text), bytes) << text;
  }
  EXPECT_EQ(encode_hash_text(bytes_of({0xFF, 0xFF, 0xF0, 0x00, 0x00})), "///wAAA");
  EXPECT_EQ(encode_hash_text(bytes_of({0xFB, 0xEF, 0xBE, 0x3F, 0xFF})), "++++P/8");

  struct Bad {
    const char* text;
    const char* why;
  };
  for (Bad bad : {Bad{"FAILED", "non-zero spare bits in the last character"}, Bad{"AAAAAAA=", "padding"},
                  Bad{"AAAA====", "padding"}, Bad{"AAAAA", "length 4k + 1"}, Bad{"A", "length 4k + 1"},
                  Bad{"AAA-AAA", "URL-safe alphabet"}, Bad{"AAA_AAA", "URL-safe alphabet"},
                  Bad{"AAA AAA", "blank"}, Bad{"AAAAAA\n", "line break"}, Bad{"AAAAAAB", "spare bits"}}) {
    EXPECT_EQ(decode_perceptual_hash(bad.text), std::nullopt) << bad.text << ": " << bad.why;
  }
  // The decoded length is not checked.
  EXPECT_EQ(decode_perceptual_hash("AA"), bytes_of({0}));
  EXPECT_EQ(decode_perceptual_hash(""), bytes_of({}));
}

TEST(PerceptualHash, Distance) {
  auto a = bytes_of({0xFF, 0xFF, 0xF0, 0x00, 0x00});
  auto inverse = bytes_of({0x00, 0x00, 0x0F, 0xFF, 0xFF});
  EXPECT_EQ(hash_distance(a, a), 0u);
  EXPECT_EQ(hash_distance(a, inverse), 40u);
  EXPECT_EQ(hash_distance(a, bytes_of({0xFE, 0xFF, 0xF0, 0x00, 0x01})), 2u);
  // Only the common bytes count.
  EXPECT_EQ(hash_distance(a, bytes_of({0x00})), 8u);
  EXPECT_EQ(hash_distance(bytes_of({}), a), 0u);
  EXPECT_EQ(hash_distance(bytes_of({0x0F, 0x00, 0xFF}), bytes_of({0x00, 0x00})), 4u);
}
