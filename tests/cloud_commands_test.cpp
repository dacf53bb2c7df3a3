/*
 * Runs the cloud status and download commands on temporary files and checks their results, error
 * texts and progress events. A cloud file is imitated by an extended attribute holding an
 * attribute word as text, which the status is worked out from. A download reads the file through,
 * reports each chunk, then answers whether the file is now local. Where the file system refuses
 * such attributes, the checks that depend on them are skipped.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fstream>

#include "support/app_fixture.h"
#include "support/files.h"
#include "platform/cloud_files.h"
#include "utils/shared_root.h"

using namespace velvio;
using velvio::test::AppFixture;
using velvio::test::write_file;

namespace {
// The word is stored without its terminating NUL, as strlen leaves it out. Flags of 0 let the call
// create the attribute or replace one already there.
bool set_attributes(const std::string& path, const char* word) {
  return setxattr(path.c_str(), platform::kCloudAttributesXattr, word, strlen(word), 0) == 0;
}
}  // namespace

TEST(CloudCommands, StatusOfLocalPlaceholderAndMissingFiles) {
  AppFixture app;
  auto local = write_file(app.dir / "a.jpg", 10);
  EXPECT_EQ(app.ok("get_cloud_status", {{"filePath", local}}).dump(),
            R"({"is_cloud":false,"is_available":true,"status":"Local"})");
  EXPECT_EQ(app.error("get_cloud_status", {{"filePath", (app.dir / "none.jpg").string()}}), "File does not exist");
  EXPECT_EQ(app.error("download_cloud_file", {{"filePath", (app.dir / "none.jpg").string()}}), "File does not exist");

  auto cloud = write_file(app.dir / "b.jpg", 10);
  if (!set_attributes(cloud, "0x400000")) GTEST_SKIP() << "no user extended attributes here";
  EXPECT_EQ(app.ok("get_cloud_status", {{"filePath", cloud}}).dump(),
            R"({"is_cloud":true,"is_available":false,"status":"CloudOnly"})");
}

TEST(CloudCommands, DownloadReportsEveryChunk) {
  AppFixture app;
  // 3.5 MiB is read in chunks of 1 MiB, the last one half full: a start event, four chunks and a
  // completion make six. After the first chunk 1048576 of 3670016 bytes are read, hence 28.6%.
  auto path = write_file(app.dir / "big.mov", 3 * 1024 * 1024 + 512 * 1024);
  EXPECT_EQ(app.ok("download_cloud_file", {{"filePath", path}}), true);
  auto events = app.events->payloads("cloud-download-progress");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0]["status"], "Starting download...");
  EXPECT_EQ(events[0]["percent"], 0.0);
  EXPECT_EQ(events[1]["bytes_downloaded"], 1024 * 1024);
  EXPECT_EQ(events[1]["status"], "Downloading... 28.6%");
  EXPECT_EQ(events[4]["status"], "Downloading... 100.0%");
  EXPECT_EQ(events[5]["status"], "Download complete");
  EXPECT_EQ(events[5]["percent"], 100.0);
  EXPECT_EQ(events[5]["total_bytes"], 3 * 1024 * 1024 + 512 * 1024);
  std::vector<std::string> keys;
  for (auto& [k, v] : events[5].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes_downloaded", "total_bytes", "percent", "status"}));
}

TEST(CloudCommands, EmptyFileAndFileStillOnline) {
  AppFixture app;
  auto empty = write_file(app.dir / "empty.jpg", 0);
  EXPECT_EQ(app.ok("download_cloud_file", {{"filePath", empty}}), true);
  auto events = app.events->payloads("cloud-download-progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["bytes_downloaded"], 0);
  EXPECT_EQ(events[1]["status"], "Download complete");

  auto online = write_file(app.dir / "online.jpg", 100);
  // Reading the file does not clear the attribute, so it still counts as online afterwards and the
  // command returns false without an error.
  if (!set_attributes(online, "0x1000")) GTEST_SKIP() << "no user extended attributes here";
  EXPECT_EQ(app.ok("download_cloud_file", {{"filePath", online}}), false);
  EXPECT_EQ(app.events->payloads("cloud-download-progress").back()["status"], "Download may still be in progress");
}

TEST(CloudCommands, UnreadableFileFailsWithTheSystemMessage) {
  AppFixture app;
  auto folder = app.dir / "folder.jpg";
  std::filesystem::create_directory(folder);  // opens, but reading a folder fails
  auto error = app.error("download_cloud_file", {{"filePath", folder.string()}});
  // Only the prefix is compared, because the rest is the system's own wording.
  EXPECT_EQ(error.rfind("Failed to read file: ", 0), 0u) << error;
}

TEST(CloudCommands, StatusFollowsTheAttributeWord) {
  AppFixture app;
  struct Case {
    const char* name;
    size_t size;
    const char* attributes;  // none: no attribute at all
    const char* status;
  };
  // 262144 is 0x40000 in decimal, so the word must be understood in both bases. With 0x400 the
  // size decides: an empty file is CloudOnly, one with 10 bytes is Local.
  for (const Case& c : {Case{"plain.jpg", 10, nullptr, "Local"}, Case{"zero-word.jpg", 10, "0", "Local"},
                        Case{"offline.jpg", 10, "0x1000", "CloudOnly"}, Case{"recall.jpg", 10, "262144", "CloudOnly"},
                        Case{"reparse-empty.jpg", 0, "0x400", "CloudOnly"}, Case{"reparse-data.jpg", 10, "0x400", "Local"}}) {
    auto path = write_file(app.dir / c.name, c.size);
    if (c.attributes && !set_attributes(path, c.attributes)) GTEST_SKIP() << "no user extended attributes here";
    Json status = app.ok("get_cloud_status", {{"filePath", path}});
    EXPECT_EQ(status["status"], c.status) << c.name;
    EXPECT_EQ(status["is_available"], std::string(c.status) != "CloudOnly") << c.name;
  }
}

TEST(CloudCommands, PathWithANulByteNamesNoFile) {
  AppFixture app;
  // The part before the NUL names a real file. A path cut there, as C file calls would do, would
  // find a.jpg and succeed, so the whole string has to be refused.
  auto path = write_file(app.dir / "a.jpg", 10) + std::string(1, '\0') + "b.jpg";
  EXPECT_EQ(app.error("get_cloud_status", {{"filePath", path}}), "File does not exist");
  EXPECT_EQ(app.error("download_cloud_file", {{"filePath", path}}), "File does not exist");
  EXPECT_TRUE(app.events->payloads("cloud-download-progress").empty());
}
