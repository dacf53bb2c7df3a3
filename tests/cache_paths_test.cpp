/*
 * Pins down how a media file's path becomes the place of its thumbnail and preview. The path is
 * made relative to the shared root, and the result is mirrored under .velvio in that root. Without
 * a root, or for a file outside it, the cache lies under LOCALAPPDATA and is named by the item's
 * id, so the local tests first point that variable at a temporary folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "services/thumbnails/cache_paths.h"
#include "support/temp_dir.h"
#include "core/error.h"

using namespace velvio;
using namespace velvio::services;
using velvio::test::ScopedEnv;
using velvio::test::TempDir;

// Expected values use backslashes whichever slash the input had. A path with no name in it, such
// as "/" without a root, gives nullopt, while the root itself gives an empty string.
TEST(CachePaths, RelativePathTable) {
  struct Case {
    const char* file;
    std::optional<std::string> root;
    std::optional<std::string> expected;
  } cases[] = {
      {"/lib/2019/A.jpg", "\\lib", "2019\\A.jpg"},
      {"/LIB/2019/Trip/IMG_0001.HEIC", "/lib/", "2019\\Trip\\IMG_0001.HEIC"},  // letter case ignored, kept
      {"\\\\?\\/lib/A.jpg", "\\lib\\", "A.jpg"},  // long-path prefix on either side
      {"/lib/B.jpg", "\\\\?\\\\lib\\", "B.jpg"},
      {"/lib/sub/C.jpg", "\\\\?\\\\lib\\", "sub\\C.jpg"},
      {"/libold/A.jpg", "\\lib", "A.jpg"},  // not under the root: the file name
      {"/x/IMG_1.PNG", std::nullopt, "IMG_1.PNG"},
      {"/lib/", "\\lib", ""},  // the root itself with its separator
      {"/", std::nullopt, std::nullopt},
      {"/a/b/", std::nullopt, "b"},
      {"/a/caf\xC3\xA9\xFF.jpg", std::nullopt, "caf\xC3\xA9\xEF\xBF\xBD.jpg"},  // invalid UTF-8 replaced
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shared_relative_path(c.file, c.root), c.expected) << c.file << " under " << c.root.value_or("(none)");
  }
}

TEST(CachePaths, SharedRootLocations) {
  const std::optional<std::string> root = "\\lib\\";
  for (const char* stored_root : {"\\lib\\", "\\lib", "/lib"})
    EXPECT_EQ(shared_cache_dir(stored_root), "/lib/.velvio") << stored_root;
  // The .jpg is added to the whole name instead of replacing its extension, so A.jpg and A.HEIC in
  // one folder get different cache files. The id 7 plays no part here.
  EXPECT_EQ(thumbnail_path("2019\\A.jpg", root, 7), "/lib/.velvio/thumbnails/2019/A.jpg.jpg");
  EXPECT_EQ(preview_path("2019\\Trip\\IMG_0001.HEIC", root, 7), "/lib/.velvio/previews/2019/Trip/IMG_0001.HEIC.jpg");
  EXPECT_EQ(thumbnail_path("A.jpg", std::string("/lib"), 7), "/lib/.velvio/thumbnails/A.jpg.jpg");
  // A relative path that would leave the .velvio folder is refused.
  for (const char* bad : {"..\\..\\etc\\passwd", "2019\\..\\..\\x.jpg", "\\etc\\x", "/etc/x", "C:\\x.jpg"}) {
    EXPECT_THROW(thumbnail_path(bad, root, 1), Error) << bad;
    EXPECT_THROW(preview_path(bad, root, 1), Error) << bad;
  }
  // Two dots inside a name are no step to the parent, so the refusal cannot be a plain search for
  // "..".
  EXPECT_NO_THROW(thumbnail_path("a..b\\c..jpg", root, 1));
}

TEST(CachePaths, LocalCacheByIdAndItsFolder) {
  TempDir dir;
  ScopedEnv data("LOCALAPPDATA", dir.path().c_str());
  EXPECT_EQ(thumbnail_path("/x/IMG_1.PNG", std::nullopt, 42), dir.path() / "Velvio" / "thumbnails" / "42.jpg");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Velvio/thumbnails"));
  EXPECT_EQ(preview_path("/x/IMG_1.PNG", std::nullopt, 42), dir.path() / "Velvio" / "previews" / "42.jpg");
  EXPECT_FALSE(std::filesystem::exists(dir / "Velvio/previews"));  // made by the preview writer

  // A file where the Velvio folder should be: the cache folder cannot be created.
  TempDir blocked;
  ScopedEnv blocked_data("LOCALAPPDATA", blocked.path().c_str());
  { std::ofstream(blocked / "Velvio") << "x"; }
  try {
    thumbnail_path("a.jpg", std::nullopt, 1);
    // Reached only when nothing is thrown; without it a missing error would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Failed to create thumbnail cache directory");
  }
}

TEST(CachePaths, FilesOutsideTheRootUseTheLocalCache) {
  TempDir dir;
  ScopedEnv data("LOCALAPPDATA", dir.path().c_str());
  const std::optional<std::string> root = "\\lib\\";
  auto inside = cache_location("/lib/2019/IMG_0001.JPG", root);
  EXPECT_EQ(inside.relative_path, "2019\\IMG_0001.JPG");
  EXPECT_EQ(inside.shared_root, root);
  EXPECT_EQ(thumbnail_path(inside, 3), "/lib/.velvio/thumbnails/2019/IMG_0001.JPG.jpg");

  // Two different files of the same name outside the root keep apart, by id.
  auto a = cache_location("/cam1/IMG_0001.JPG", root), b = cache_location("/cam2/IMG_0001.JPG", root);
  // Both paths reduce to the name IMG_0001.JPG, so under the shared root they would get one
  // thumbnail. Dropping the root sends them to 1.jpg and 2.jpg.
  EXPECT_EQ(a.shared_root, std::nullopt);
  EXPECT_NE(thumbnail_path(a, 1), thumbnail_path(b, 2));
  EXPECT_EQ(preview_path(a, 1), dir.path() / "Velvio/previews/1.jpg");
  EXPECT_EQ(cache_location("/x/a.jpg", std::nullopt).shared_root, std::nullopt);
}
