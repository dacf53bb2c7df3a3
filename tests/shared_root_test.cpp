/*
 * Follows the shared root from its stored setting to the answers built on it for single files. The
 * setting is read into a text with backslashes and one closing separator, and a root of that shape
 * is what the status and relative-path functions are given. Both are pure text functions here, so
 * the paths in their tables need not exist on disk. The last test is separate: it writes an
 * attribute word as text into an extended attribute of a temporary file and checks which cloud
 * state is read back.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fstream>

#include "db/database.h"
#include "db/settings.h"
#include "support/temp_dir.h"
#include "platform/cloud_files.h"
#include "utils/shared_root.h"

using namespace velvio;
using velvio::test::TempDir;

TEST(SharedRoot, RootIsReadFromTheSettingAndNormalised) {
  TempDir dir;
  auto db = db::init_database_at(dir / "velvio.db");
  auto conn = db->lock_write();
  EXPECT_EQ(db::read_shared_root(*conn), std::nullopt);
  db::set_setting(*conn, "sync_shared_root", "/home/u/Share");
  EXPECT_EQ(db::read_shared_root(*conn), "\\home\\u\\Share\\");
  // A slash already at the end is not doubled, so both spellings of the folder give one root.
  db::set_setting(*conn, "sync_shared_root", "/home/u/Share/");
  EXPECT_EQ(db::read_shared_root(*conn), "\\home\\u\\Share\\");
  db::set_setting(*conn, "sync_shared_root", "");
  EXPECT_EQ(db::read_shared_root(*conn), std::nullopt);  // an empty value is no root
}

TEST(SharedRoot, StatusAndRelativePathTable) {
  const std::optional<std::string> root = "\\home\\u\\Share\\";
  struct Case {
    const char* path;
    std::optional<std::string> root;
    std::optional<std::string> status;
    std::optional<std::string> relative;
  } cases[] = {
      {"/home/u/Share/2024/a.jpg", root, "shared", "2024\\a.jpg"},
      {"\\home\\u\\Share\\2024\\a.jpg", root, "shared", "2024\\a.jpg"},
      {"/home/u/share/a.jpg", root, "local", "a.jpg"},  // case-sensitive status, case-blind relative path
      {"/home/u/Share", root, "local", std::nullopt},   // the folder itself
      {"/home/u/Shared/a.jpg", root, "local", std::nullopt},
      {"/other/a.jpg", root, "local", std::nullopt},
      {"/home/u/Share/a.jpg", std::nullopt, std::nullopt, std::nullopt},
      {"/home/u/ŞHARE/É.jpg", std::string("\\home\\u\\şhare\\"), "local", "É.jpg"},  // full Unicode lower-casing
      {"/home/u/Sh", root, "local", std::nullopt},
      {"\\\\?\\home\\u\\Share\\a.jpg", root, "local", std::nullopt},  // a long-path prefix is not under the root
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_status_for_path(c.path, c.root), c.status) << c.path;
    EXPECT_EQ(relative_path_under_root(c.path, c.root), c.relative) << c.path;
  }
}

TEST(SharedRoot, RelativePathCutsOnACharacterBoundaryWhenLowerCasingChangesLength) {
  // "İ" (2 bytes) lower-cases to "i̇" (3 bytes): the cut must still fall between characters.
  auto rel = relative_path_under_root("/İx/rest.jpg", std::string("\\i̇x\\"));
  // The lower-cased root is 6 bytes long, but the matching part of the original path is only 5.
  // Cutting the original at byte 6 would give "est.jpg".
  EXPECT_EQ(rel, "rest.jpg");
  EXPECT_EQ(relative_path_under_root("/İ", std::string("\\i̇x\\")), std::nullopt);
}

TEST(CloudPlaceholder, StatesFromTheAttributeWord) {
  TempDir dir;
  // Null attributes leave the file without the extended attribute. An empty returned name means
  // that the attribute could not be set.
  auto make = [&](const std::string& name, const std::string& content, const char* attributes) {
    auto path = (dir / name).string();
    std::ofstream(path) << content;
    if (attributes) {
      if (setxattr(path.c_str(), platform::kCloudAttributesXattr, attributes, strlen(attributes), 0) != 0) return std::string();
    }
    return path;
  };
  EXPECT_EQ(platform::is_cloud_placeholder((dir / "missing.jpg").string()), platform::CloudFileState::Unknown);
  EXPECT_EQ(platform::is_cloud_placeholder(make("empty.jpg", "", nullptr)), platform::CloudFileState::Local);
  EXPECT_EQ(platform::is_cloud_placeholder(make("plain.jpg", "data", "0")), platform::CloudFileState::Local);
  auto reparse_empty = make("reparse.jpg", "", "0x400");
  if (reparse_empty.empty()) GTEST_SKIP() << "this file system has no user extended attributes";
  EXPECT_EQ(platform::is_cloud_placeholder(reparse_empty), platform::CloudFileState::CloudOnly);
  // 1024 is 0x400 in decimal, so both number forms are read. The same bit gives CloudOnly for an
  // empty file and Local for one with content.
  EXPECT_EQ(platform::is_cloud_placeholder(make("reparse-full.jpg", "data", "1024")), platform::CloudFileState::Local);
  // Unlike 0x400, the bits from here on give CloudOnly although the file holds four bytes.
  EXPECT_EQ(platform::is_cloud_placeholder(make("offline.jpg", "data", "0x1000")), platform::CloudFileState::CloudOnly);
  EXPECT_EQ(platform::is_cloud_placeholder(make("recall.jpg", "data", "0x400000")), platform::CloudFileState::CloudOnly);
  EXPECT_EQ(platform::is_cloud_placeholder(make("recall-open.jpg", "data", "0x40000")), platform::CloudFileState::CloudOnly);
  EXPECT_STREQ(platform::cloud_file_state_name(platform::CloudFileState::CloudOnly), "CloudOnly");
}
