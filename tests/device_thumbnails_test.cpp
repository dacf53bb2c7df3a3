// Thumbnails of iPhone photos over the in-memory device: JPEG, PNG and HEIC pictures made by the
// test go through ffprobe and ffmpeg (HEIC through libheif when ffmpeg cannot read it), each
// failure gives its text, and the private temporary folder is gone after every request.
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "image/jpeg.h"
#include "services/devices/device_thumbnails.h"
#include "support/app_fixture.h"
#include "support/fake_devices.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"

namespace velvio::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPrefix = "data:image/jpeg;base64,";

// An attached iPhone whose camera roll the test fills; the system's temporary folder is the
// test's own, so that what a request leaves behind can be seen.
struct CameraRollPhone {
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  FakeIosClient client;
  CameraRollPhone() { client.attach(kUdid); }
  std::string put(const std::string& name, const Bytes& bytes) {
    const std::string path = "DCIM/100APPLE/" + name;
    client.files[path] = {std::string(bytes.begin(), bytes.end()), 0};
    return path;
  }
  bool temp_is_empty() const { return fs::is_empty(tmp.path()); }
  std::string error(const std::string& path) {
    try {
      services::get_ios_thumbnail(client, kUdid, path, std::nullopt);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
};

// The ffmpeg on the search path.
fs::path platform_ffmpeg() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (fs::exists(fs::path(dir) / "ffmpeg")) return fs::path(dir) / "ffmpeg";
  }
  return "ffmpeg";
}

// The picture inside a data URL.
image::Image decode_data_url(const std::string& url) {
  EXPECT_TRUE(url.starts_with(kPrefix));
  const std::string b64 = url.substr(std::string_view(kPrefix).size());
  EXPECT_EQ(b64.size() % 4, 0u);
  Bytes bytes(b64.size() / 4 * 3);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  EXPECT_GT(n, 0);
  bytes.resize(size_t(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
  return image::decode_jpeg(bytes);
}

TEST(DeviceThumbnails, ChoosesTheLargestStreamFirstOfEquals) {
  const std::vector<std::tuple<const char*, int, int64_t>> cases = {
      {"", 0, 0},
      {"0,512,512\n1,4032,3024\n2,4032,3024\n", 1, 4032LL * 3024},
      {"3,10,10\r\nnoise\n4,x,10\n5,20\n6,20,20,extra\n", 6, 400},
      {"0,0,0\n", 0, 0},
  };
  for (const auto& [text, index, pixels] : cases) {
    const auto chosen = services::choose_picture_stream(text);
    EXPECT_EQ(chosen.index, index) << text;
    EXPECT_EQ(chosen.pixels, pixels) << text;
  }
}

TEST(DeviceThumbnails, JpegPngAndHeicFitIntoTheBox) {
  CameraRollPhone phone;
  const image::Image landscape = quadrant_picture(640, 480);
  const image::Image portrait = quadrant_picture(480, 640);
  const std::vector<std::tuple<std::string, Bytes, uint32_t, uint32_t>> cases = {
      {"IMG_0001.JPG", image::encode_jpeg(landscape, 90), 300, 225},
      {"IMG_0002.png", encode_png(portrait), 225, 300},
      {"IMG_0003.HEIC", encode_heif(landscape), 300, 225},
  };
  for (const auto& [name, bytes, width, height] : cases) {
    const std::string url = services::get_ios_thumbnail(phone.client, kUdid, phone.put(name, bytes), std::nullopt);
    const image::Image thumb = decode_data_url(url);
    EXPECT_EQ(thumb.width, width) << name;
    EXPECT_EQ(thumb.height, height) << name;
    EXPECT_EQ(quadrant_names(thumb), (std::vector<std::string>{"red", "green", "blue", "white"})) << name;
    EXPECT_TRUE(phone.temp_is_empty()) << name;
  }
  EXPECT_EQ(phone.client.seen.open_files, 0);
}

TEST(DeviceThumbnails, FailuresGiveTheirTextsAndLeaveNoFiles) {
  CameraRollPhone phone;
  const Bytes jpeg = image::encode_jpeg(quadrant_picture(64, 64), 90);
  // Not a photo: refused before any connection.
  EXPECT_EQ(phone.error(phone.put("IMG_0004.MOV", jpeg)), "Thumbnails only supported for photos");
  EXPECT_EQ(phone.client.seen.connects, 0);
  // 999 bytes are too few; 1000 go on (and are no picture ffmpeg can read).
  EXPECT_EQ(phone.error(phone.put("small.JPG", Bytes(999, 0xFF))), "File too small: 999 bytes for DCIM/100APPLE/small.JPG");
  EXPECT_TRUE(phone.error(phone.put("junk.JPG", Bytes(1000, 0x41))).starts_with("ffmpeg failed: ")) ;
  EXPECT_TRUE(phone.temp_is_empty());
  // The device file cannot be opened; a path the listing never gives is not opened at all.
  const std::string path = phone.put("IMG_0005.JPG", Bytes(jpeg.begin(), jpeg.end()));
  phone.client.faults.open[path] = "AFC error 8";
  EXPECT_EQ(phone.error(path), "Failed to open file: " + path);
  EXPECT_EQ(phone.error("../../etc/passwd.jpg"), "Failed to open file: ../../etc/passwd.jpg");
  phone.client.faults.open.clear();
  phone.client.faults.read = "connection reset";
  EXPECT_EQ(phone.error(path), "Failed to read file: " + path);
  phone.client.faults.read.reset();
  phone.client.faults.connect = "refused";
  EXPECT_EQ(phone.error(path), "Cannot connect to usbmuxd");
  phone.client.faults.connect.reset();
  EXPECT_TRUE(phone.temp_is_empty());
  EXPECT_EQ(phone.client.seen.open_files, 0);

  // Without ffmpeg and ffprobe on the search path: the failure to start, and nothing left behind.
  const Bytes big = image::encode_jpeg(quadrant_picture(256, 256), 95);
  ASSERT_GE(big.size(), 1000u);
  const std::string photo = phone.put("IMG_0006.JPG", big);
  {
    // ffprobe missing, ffmpeg there: stream 0 is mapped and the thumbnail made.
    TempDir only_ffmpeg;
    fs::create_symlink(platform_ffmpeg(), only_ffmpeg / "ffmpeg");
    ScopedEnv path_env("PATH", only_ffmpeg.path().c_str());
    EXPECT_EQ(decode_data_url(services::get_ios_thumbnail(phone.client, kUdid, photo, std::nullopt)).width, 300u);  // fitted, also upwards
  }
  {
    TempDir empty;
    ScopedEnv path_env("PATH", empty.path().c_str());
    EXPECT_EQ(phone.error(photo), "Failed to execute ffmpeg");
    // A HEIC photo still gets its thumbnail through libheif.
    const std::string heic = phone.put("IMG_0007.HEIC", encode_heif(quadrant_picture(400, 200)));
    EXPECT_EQ(decode_data_url(services::get_ios_thumbnail(phone.client, kUdid, heic, std::nullopt)).height, 150u);
  }
  EXPECT_TRUE(phone.temp_is_empty());
}

TEST(DeviceThumbnails, CommandServesIPhonesOnly) {
  AppFixture app;
  const std::string not_yet =
      "Failed to get thumbnail: Device thumbnails not yet implemented - select files by name and import to see thumbnails";
  EXPECT_EQ(app.error("get_device_thumbnail", {{"deviceId", "mtp:04a9:32b4@1:7"}, {"objectId", "mtp|1|2"}}), not_yet);
  EXPECT_EQ(app.error("get_device_thumbnail", {{"deviceId", "/media/card"}, {"objectId", "/media/card/a.jpg"}, {"size", 100}}),
            not_yet);
  EXPECT_EQ(app.error("get_device_thumbnail", {{"deviceId", "ios:x"}, {"objectId", "DCIM/100APPLE/a.MOV"}}),
            "Failed to get thumbnail: Thumbnails only supported for photos");
  EXPECT_TRUE(app.error("get_device_thumbnail", {{"deviceId", "ios:x"}, {"objectId", "a.jpg"}, {"size", -1}})
                  .starts_with("invalid args `size` for command `get_device_thumbnail`"));
  EXPECT_TRUE(app.error("get_device_thumbnail", {{"deviceId", "ios:x"}})
                  .starts_with("invalid args `objectId` for command `get_device_thumbnail`"));
}

}  // namespace
}  // namespace velvio::test
