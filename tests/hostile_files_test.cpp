// Library entries that are not regular files (a named pipe, a link to an endless device) must be
// that one item's error: no command, job or worker may wait on them or read them for ever.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/exif_fixtures.h"
#include "support/media_catalogue.h"

using namespace velvio;
using velvio::test::MediaCatalogue;
namespace fs = std::filesystem;

namespace {

// A catalogue with a good photo and two hostile entries that were regular files when scanned.
struct HostileCatalogue : MediaCatalogue {
  int64_t good = 0, pipe = 0, zero = 0;

  HostileCatalogue() {
    velvio::test::write_plain_jpeg(dir / "good.jpg", 64, 48);
    good = add_media("good.jpg");
    pipe = add_media("pipe.jpg");
    zero = add_media("zero.jpg");
    // Replaced after the scan: a pipe that no one writes to, and a link to a device without end.
    if (::mkfifo((dir / "pipe.jpg").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fs::create_symlink("/dev/zero", dir / "zero.jpg");
  }
};

}  // namespace

TEST(HostileFiles, CommandsOnPipesAndDevicesAnswer) {
  HostileCatalogue c;
  for (int64_t id : {c.pipe, c.zero}) {
    // Each would block the command thread (and with it every command) or read for ever.
    c.invoke("extract_exif_metadata", {{"mediaId", id}});
    EXPECT_FALSE(c.invoke("download_cloud_file", {{"filePath", (c.dir / (id == c.pipe ? "pipe.jpg" : "zero.jpg")).string()}}).ok);
  }
  EXPECT_FALSE(c.invoke("download_cloud_file", {{"filePath", "/dev/zero"}}).ok);
  EXPECT_TRUE(c.invoke("extract_exif_metadata", {{"mediaId", c.good}}).ok);
}

TEST(HostileFiles, TheThumbnailJobFinishesAndCanRunAgain) {
  HostileCatalogue c;
  ASSERT_TRUE(c.invoke("generate_thumbnails").ok);
  ASSERT_TRUE(c.events->wait_for_count("thumbnail-complete", 1, 120));
  const Json summary = c.events->payloads("thumbnail-complete").at(0);
  EXPECT_EQ(summary["generated"], 1);
  EXPECT_EQ(summary["failed"], 2);
  EXPECT_EQ(c.row(c.good, "thumbnail_generated")[0], 1);
  // The flag went down with the run: a new start is accepted.
  EXPECT_TRUE(c.invoke("generate_thumbnails").ok);
  EXPECT_TRUE(c.events->wait_for_count("thumbnail-complete", 2, 120));
}
