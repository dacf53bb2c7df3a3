// Thumbnails made again on another PC: found or made where this PC looks, the catalogue marked
// once at the end, and concurrent runs on the same items never leaving a torn file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "image/jpeg.h"
#include "support/app_fixture.h"
#include "support/image_fixtures.h"
#include "support/log_capture.h"
#include "support/media_rows.h"
#include "sync/thumbnail_regen.h"

using namespace velvio;
using namespace velvio::sync;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// A catalogue whose items lie under a shared root inside the fixture's temporary directory, so
// thumbnails made there vanish with it.
struct RegenFixture : test::AppFixture {
  std::string root = (dir / "Shared").string();

  // Adds the catalogue row in either case. With make_file false neither the photo nor its folder
  // exists, as for an item whose photo has not arrived on this PC.
  db::MediaFile add(const std::string& relative, bool make_file = true) {
    const std::string path = root + "/" + relative;
    if (make_file) {
      fs::create_directories(fs::path(path).parent_path());
      test::write_bytes(path, image::encode_jpeg(test::quadrant_picture(640, 480), 90));
    }
    auto conn = state.db->lock_write();
    return {test::add_media_row(*conn, {.path = path}), path, "photo"};
  }
  int64_t marked() {
    return *state.db->lock_read()->query_int("SELECT COUNT(*) FROM media WHERE thumbnail_generated = TRUE");
  }
  // Thumbnails mirror the item's path below the root and append ".jpg" to the full file name:
  // a/made.jpg becomes a/made.jpg.jpg.
  fs::path thumbs() { return fs::path(root) / ".velvio" / "thumbnails"; }
};

}  // namespace

TEST(SyncThumbnailRegen, FindsOrMakesEachThumbnailAndMarksTheItems) {
  test::LogCapture log;
  RegenFixture f;
  // One item for each outcome: a photo to make the thumbnail from, a thumbnail that is already
  // there, and neither of the two.
  RegenerationList entries{f.add("a/made.jpg"), f.add("arrived.jpg", false), f.add("missing.jpg", false)};
  // The cloud client has already brought one thumbnail: no image work for it (its photo is absent).
  fs::create_directories(f.thumbs());
  test::write_bytes(f.thumbs() / "arrived.jpg.jpg", image::encode_jpeg(test::quadrant_picture(30, 20), 80));

  // The result counts the items that have a thumbnail afterwards, found or made, so it is 2
  // although only one image was encoded.
  EXPECT_EQ(regenerate_synced_thumbnails(*f.events, entries, f.root, 3, *f.state.db, std::nullopt), 2);
  auto made = image::decode_jpeg(test::read_bytes(f.thumbs() / "a" / "made.jpg.jpg"));
  EXPECT_EQ(made.width, 300u);
  EXPECT_EQ(f.marked(), 2);
  // The item that fails is logged by its id and stays unmarked, while the batch still completes
  // and reports the other two.
  EXPECT_THAT(log.text(), HasSubstr(fmt::format("Failed to regenerate thumbnail for media {}", entries[2].id)));
  EXPECT_THAT(log.text(), HasSubstr("Batch thumbnail regen complete: 2/3 succeeded"));
  auto updates = f.events->payloads("sync-update");
  // One event stands for the whole run, and it carries the successes, not the length of the list.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], (Json{{"thumbnails_regenerated", 2}}));
}

// With no root there is no relative path to mirror, so the file is named by the row's id in the
// application's own folder.
TEST(SyncThumbnailRegen, WithoutASharedRootUsesTheLocalCacheByMediaId) {
  RegenFixture f;
  RegenerationList entries{f.add("p.jpg")};
  EXPECT_EQ(regenerate_synced_thumbnails(*f.events, entries, std::nullopt, 1, *f.state.db, std::nullopt), 1);
  EXPECT_TRUE(fs::exists(f.dir / "Velvio" / "thumbnails" / (std::to_string(entries[0].id) + ".jpg")));
}

TEST(SyncThumbnailRegen, ConcurrentRunsOnTheSameItemsLeaveWholeFiles) {
  RegenFixture f;
  RegenerationList entries;
  for (int i = 0; i < 12; ++i) entries.push_back(f.add("c/" + std::to_string(i) + ".jpg"));
  std::vector<std::thread> runs;
  for (int r = 0; r < 4; ++r) {
    // Each of the four runs walks the full list, 48 attempts at 12 files. The threads share
    // entries and the fixture by reference, so neither may change or go away before the joins
    // below.
    runs.emplace_back([&] { regenerate_synced_thumbnails(*f.events, entries, f.root, 12, *f.state.db, std::nullopt); });
  }
  for (auto& t : runs) t.join();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(f.thumbs() / "c")) {
    ++files;
    EXPECT_THAT(entry.path().filename().string(), ::testing::EndsWith(".jpg.jpg"));  // no temporary left over
    // Decoding each file proves it whole: a file cut short or mixed from two writers would fail
    // here or give another width.
    EXPECT_EQ(image::decode_jpeg(test::read_bytes(entry.path())).width, 300u);
  }
  EXPECT_EQ(files, 12);
  EXPECT_EQ(f.marked(), 12);
  // A run counts an item as done even when another run made its file, so each event says 12.
  for (const auto& update : f.events->payloads("sync-update")) EXPECT_EQ(update["thumbnails_regenerated"], 12);
}
