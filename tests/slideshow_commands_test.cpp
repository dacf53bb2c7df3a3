// Slideshows through the command registry: saved profiles with their defaults and the strict
// reading of stored rows, the folder walk (links followed, cycles passed over, the slideshow's own
// extension lists, the order by lower-cased name, trashed items left out by exact path), an album's
// playable rows, and the folder picker with scripted answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "services/slideshow.h"
#include "support/app_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"

using namespace velvio;
using test::AppFixture;
namespace fs = std::filesystem;

namespace {

// Runs the slideshow commands through the registry, while execute and text reach the catalogue
// directly. That way a test can plant rows that create_slideshow would not write, and can see the
// stored form behind a reply.
struct Slideshows : AppFixture {
  int64_t create(const Json& profile) { return ok("create_slideshow", {{"profile", profile}}).get<int64_t>(); }
  Json get(int64_t id) { return ok("get_slideshow", {{"id", id}}); }
  void execute(const std::string& sql) { state.db->lock_write()->execute_batch(sql); }
  // A missing value turns into "<null>", so a failed comparison shows it as text.
  std::string text(const std::string& sql) { return state.db->lock_read()->query_text(sql).value_or("<null>"); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : ok("get_slideshows")) out.push_back(p["name"].get<std::string>());
    return out;
  }
  // The argument is includeVideos here, while the stored profile setting is include_videos.
  Json scan(const std::vector<std::string>& folders, bool include_videos = true) {
    return ok("scan_slideshow_folders", {{"folders", folders}, {"includeVideos", include_videos}});
  }
};

// Keeps the order of the reply, so comparing the result with a list checks sorting and repeated
// entries as well as content.
std::vector<std::string> field(const Json& files, const char* key) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f[key].get<std::string>());
  return out;
}

TEST(SlideshowProfiles, ProfileWithOnlyNameAndFoldersReadsBackWithTheCodeDefaults) {
  Slideshows lib;
  const int64_t id = lib.create({{"name", "Trip"}, {"folders", {"/p/a", "C:\\Photos\\b", "album:7"}}});
  const Json p = lib.get(id);
  std::vector<std::string> keys;
  // The expected keys are not alphabetical, so this comparison also fixes the order in which the
  // reply lists them.
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "folders", "interval_seconds", "transition_type", "shuffle",
                                            "include_videos", "video_mute", "created_at", "updated_at"}));
  EXPECT_EQ(p["id"], id);
  EXPECT_EQ(p["folders"], Json({"/p/a", "C:\\Photos\\b", "album:7"}));
  EXPECT_EQ(p["interval_seconds"], 5);
  EXPECT_EQ(p["transition_type"], "fade");
  EXPECT_EQ(p["shuffle"], true);
  EXPECT_EQ(p["include_videos"], true);
  EXPECT_EQ(p["video_mute"], false);
  EXPECT_EQ(p["created_at"], p["updated_at"]);
  // 19 characters is the length of the form "2001-01-01 00:00:00": whole seconds and no zone.
  EXPECT_EQ(p["created_at"].get<std::string>().size(), 19u);
  // Compact JSON, each backslash written as two; the row is a 'folder' profile.
  EXPECT_EQ(lib.text("SELECT source_path FROM slideshows"), R"(["/p/a","C:\\Photos\\b","album:7"])");
  EXPECT_EQ(lib.text("SELECT source_type FROM slideshows"), "folder");

  // Every setting given, 0 seconds and empty texts included, is stored unchanged; unknown keys are ignored.
  const int64_t full = lib.create({{"name", ""}, {"folders", Json::array()}, {"interval_seconds", 0},
                                   {"transition_type", ""}, {"shuffle", false}, {"include_videos", false},
                                   {"video_mute", true}, {"colour", "red"}});
  const Json f = lib.get(full);
  EXPECT_EQ(f["folders"], Json::array());
  EXPECT_EQ(f["interval_seconds"], 0);
  EXPECT_EQ(f["transition_type"], "");
  EXPECT_EQ(f["shuffle"], false);
  EXPECT_EQ(f["include_videos"], false);
  EXPECT_EQ(f["video_mute"], true);
  // An unknown id is answered with null and is not an error.
  EXPECT_EQ(lib.ok("get_slideshow", {{"id", 999}}), nullptr);
}

TEST(SlideshowProfiles, UnreadableArgumentsWriteNothing) {
  Slideshows lib;
  // Each profile breaks one rule. 1.5 is not an integer, 4294967296 is 2^32 and does not fit in 32
  // bits, and the number 1 is not accepted as a boolean, although a stored integer flag is.
  const std::vector<Json> bad = {
      {{"folders", Json::array()}},                                     // no name
      {{"name", "x"}},                                                  // no folders
      {{"name", "x"}, {"folders", {"/a", 3}}},                          // a folder that is no text
      {{"name", "x"}, {"folders", Json::array()}, {"interval_seconds", 1.5}},
      {{"name", "x"}, {"folders", Json::array()}, {"interval_seconds", 4294967296}},
      {{"name", "x"}, {"folders", Json::array()}, {"shuffle", 1}},
  };
  for (const auto& profile : bad) {
    // Only the start of the message is compared, because the reason after it differs from case to
    // case.
    EXPECT_EQ(lib.error("create_slideshow", {{"profile", profile}}).rfind("invalid args `profile` for command `create_slideshow`", 0), 0u)
        << profile.dump();
  }
  // The bad arguments are refused before any insert, so no half-filled profile is left behind.
  EXPECT_EQ(lib.text("SELECT COUNT(*) FROM slideshows"), "0");
}

TEST(SlideshowProfiles, StoredFolderListsThatAreNotArraysOfTextsReadAsEmpty) {
  Slideshows lib;
  // The first member is an SQL literal that is spliced into the UPDATE, hence its own single
  // quotes. One wrong element empties the whole list: ["/a",1] does not read as ["/a"]. Blanks
  // around a valid array are accepted, other text after it is not.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"NULL", Json::array()},
      {"''", Json::array()},
      {"'not json'", Json::array()},
      {"'[\"/a\",1]'", Json::array()},
      {"'[\"/a\"] x'", Json::array()},
      {"'{\"a\":\"/a\"}'", Json::array()},
      {"'\"/a\"'", Json::array()},
      {"' [ \"/a\" , \"/b\" ] '", Json({"/a", "/b"})},
  };
  for (const auto& [stored, expected] : cases) {
    const int64_t id = lib.create({{"name", "p"}, {"folders", {"/x"}}});
    lib.execute("UPDATE slideshows SET source_path = " + stored + " WHERE id = " + std::to_string(id));
    EXPECT_EQ(lib.get(id)["folders"], expected) << stored;
  }
  // A malformed folder text does not make its row unreadable, so all the profiles are still
  // listed.
  EXPECT_EQ(lib.ok("get_slideshows").size(), cases.size());
}

TEST(SlideshowProfiles, ListHoldsReadableFolderRowsOnlyInByteOrderOfNames) {
  Slideshows lib;
  for (const char* name : {"beach", "Zoo", "apple", "Äpfel", "Beach"}) lib.create({{"name", name}, {"folders", {"/x"}}});
  lib.execute("INSERT INTO slideshows (name, source_type) VALUES ('album row', 'album'), ('all row', 'all')");
  // Bytes decide the order: "B" (0x42) and "Z" (0x5A) come before "a" (0x61), and "Ä" starts with
  // 0xC3 in UTF-8, after every ASCII letter. The rows of type 'album' and 'all' are not listed.
  EXPECT_EQ(lib.names(), (std::vector<std::string>{"Beach", "Zoo", "apple", "beach", "Äpfel"}));

  // A row the profile reader cannot read is left out of the list, while fetching it fails.
  const std::vector<std::string> breakers = {
      "transition_type = NULL", "interval_seconds = 'ten'", "interval_seconds = 2147483648",
      "shuffle = 0.5", "video_mute = NULL", "source_path = x'5b5d'", "updated_at = NULL"};
  // Each fault gets a fresh row that is deleted again, so the list must stay at the five good
  // names. 2147483648 is one more than a signed 32-bit integer holds. A blob in source_path makes
  // the row unreadable, whereas a malformed text there only reads as an empty list.
  for (const auto& breaker : breakers) {
    const int64_t id = lib.create({{"name", "broken"}, {"folders", {"/x"}}});
    lib.execute("UPDATE slideshows SET " + breaker + " WHERE id = " + std::to_string(id));
    EXPECT_EQ(lib.error("get_slideshow", {{"id", id}}).rfind("Failed to get slideshow: ", 0), 0u) << breaker;
    EXPECT_EQ(lib.names().size(), 5u) << breaker;
    lib.ok("delete_slideshow", {{"id", id}});
  }
  // A fetch by id ignores the source type; a flag of any non-zero integer is true.
  lib.execute("UPDATE slideshows SET shuffle = -3, include_videos = 0 WHERE name = 'album row'");
  // The row was inserted by plain SQL, so no command returned its id and it is looked up by name.
  const int64_t album_row_id = std::stoll(lib.text("SELECT id FROM slideshows WHERE name = 'album row'"));
  const Json album_row = lib.get(album_row_id);
  EXPECT_EQ(album_row["shuffle"], true);
  EXPECT_EQ(album_row["include_videos"], false);
  EXPECT_EQ(album_row["interval_seconds"], 10);  // the table's default: this row was not made by create_slideshow
}

TEST(SlideshowProfiles, UpdateChangesThePresentSettingsAndAlwaysTheUpdateTime) {
  Slideshows lib;
  const int64_t id = lib.create({{"name", "a"}, {"folders", {"/x"}}, {"interval_seconds", 7}});
  // Times are stored in whole seconds, so an update right after the creation could write the same
  // text again. Moving both back to 2001 makes the change of updated_at visible.
  lib.execute("UPDATE slideshows SET created_at = '2001-01-01 00:00:00', updated_at = '2001-01-01 00:00:00'");

  // Even an empty set of updates writes the row: updated_at moves while the settings and
  // created_at stay.
  EXPECT_EQ(lib.ok("update_slideshow", {{"id", id}, {"updates", Json::object()}}), nullptr);
  Json p = lib.get(id);
  EXPECT_EQ(p["name"], "a");
  EXPECT_EQ(p["interval_seconds"], 7);
  EXPECT_EQ(p["created_at"], "2001-01-01 00:00:00");
  EXPECT_NE(p["updated_at"], "2001-01-01 00:00:00");

  // A null counts as not given, so name and video_mute keep their values, as does include_videos,
  // which is absent. The negative interval is stored without a range check, and the unknown key x
  // is ignored.
  lib.ok("update_slideshow", {{"id", id},
                              {"updates",
                               {{"name", nullptr}, {"folders", {"/y", "album:2"}}, {"interval_seconds", -4},
                                {"transition_type", "slide"}, {"shuffle", false}, {"video_mute", nullptr}, {"x", 1}}}});
  p = lib.get(id);
  EXPECT_EQ(p["name"], "a");
  EXPECT_EQ(p["folders"], Json({"/y", "album:2"}));
  EXPECT_EQ(p["interval_seconds"], -4);
  EXPECT_EQ(p["transition_type"], "slide");
  EXPECT_EQ(p["shuffle"], false);
  EXPECT_EQ(p["include_videos"], true);
  EXPECT_EQ(p["video_mute"], false);

  // An id that no row has changes nothing and succeeds; so does its deletion.
  EXPECT_EQ(lib.ok("update_slideshow", {{"id", 404}, {"updates", {{"name", "ghost"}}}}), nullptr);
  EXPECT_EQ(lib.ok("delete_slideshow", {{"id", 404}}), nullptr);
  EXPECT_EQ(lib.names(), std::vector<std::string>{"a"});
  EXPECT_EQ(lib.ok("delete_slideshow", {{"id", id}}), nullptr);
  // Fetching the deleted profile gives null, the same answer as for an id that never existed.
  EXPECT_EQ(lib.ok("get_slideshow", {{"id", id}}), nullptr);
  // Ids are not reused after a deletion.
  EXPECT_GT(lib.create({{"name", "b"}, {"folders", Json::array()}}), id);
}

// --- The folder walk -------------------------------------------------------------------------

void touch(const fs::path& path) { test::write_file(path, 3); }

TEST(SlideshowFolders, FollowsLinksAndListsEachFileOfALinkCycleOnce) {
  Slideshows lib;
  const fs::path root = lib.dir / "walk";
  touch(root / "a.jpg");
  touch(root / "sub" / "b.png");
  fs::create_directory_symlink(root, root / "sub" / "loop");     // leads back into its own ancestors
  fs::create_directory_symlink(root / "sub", root / "sub-link");  // a second way into sub: walked once
  touch(lib.dir / "elsewhere" / "c.gif");
  fs::create_symlink(lib.dir / "elsewhere" / "c.gif", root / "c-link.gif");
  fs::create_symlink(lib.dir / "nothing.jpg", root / "broken.jpg");

  const Json files = lib.scan({root.string()});
  std::vector<std::string> paths = field(files, "path");
  // The file b.png can be reached as sub/b.png, as sub-link/b.png and again through sub/loop, but
  // counts once. The dangling broken.jpg is left out without failing the scan. This has to be an
  // ASSERT because the lines below index into the list.
  ASSERT_EQ(paths.size(), 3u) << files.dump(1);
  // Which way into sub comes first is the disk's order.
  EXPECT_TRUE(paths[1] == (root / "sub-link" / "b.png").string() || paths[1] == (root / "sub" / "b.png").string())
      << paths[1];
  // Either path is right, so a fixed text replaces it and the rest of the list can be compared in
  // one go.
  paths[1] = "b.png";
  EXPECT_EQ(paths, (std::vector<std::string>{(root / "a.jpg").string(), "b.png", (root / "c-link.gif").string()}))
      << files.dump(1);
  // A symbolic link's own size would be the length of the path it holds, not the 3 bytes of the
  // file.
  EXPECT_EQ(files[2]["file_size"], 3);  // the link's target
}

// Links that fan out (two links from each of 14 folders into the next) would make 16,384 ways
// into the last folder: each real folder is walked once.
TEST(SlideshowFolders, WalksEachRealFolderOnce) {
  Slideshows lib;
  const fs::path root = lib.dir / "fan";
  constexpr int kLevels = 14;
  // Folder i gets two links to folder i + 1, which does not exist yet. A symbolic link may point
  // at nothing, and the next round creates the target.
  for (int i = 0; i < kLevels; ++i) {
    fs::create_directories(root / std::to_string(i));
    for (const char* name : {"a", "b"}) {
      fs::create_directory_symlink(root / std::to_string(i + 1), root / std::to_string(i) / name);
    }
  }
  // The loop stops at folder 13, so folder 14 comes into being only here, together with its file.
  // With two choices at each of 14 steps, a walk that did not remember real folders would list
  // end.jpg 2^14 = 16,384 times.
  touch(root / std::to_string(kLevels) / "end.jpg");
  EXPECT_EQ(field(lib.scan({(root / "0").string()}), "file_name"), std::vector<std::string>{"end.jpg"});
}

// Folders of the system (process and kernel tables, devices) are no folders of pictures: given,
// they fail the scan with a message; met through a link, they are passed over.
TEST(SlideshowFolders, RefusesSystemFolders) {
  Slideshows lib;
  for (const char* system : {"/proc/sys/kernel/random", "/sys/kernel/mm", "/dev"}) {
    // A system without one of these folders skips that case, since a missing folder is not refused
    // but merely passed over.
    if (!fs::is_directory(system)) continue;
    EXPECT_EQ(lib.error("scan_slideshow_folders", {{"folders", {system}}, {"includeVideos", true}}),
              fmt::format("Failed to scan folders: \"{}\" is a system folder, not a folder of pictures", system));
  }
  const fs::path root = lib.dir / "pictures";
  touch(root / "a.jpg");
  // The scan of the ordinary folder succeeds despite this link; only a system folder that is named
  // directly makes it fail.
  fs::create_directory_symlink("/proc/sys/kernel/random", root / "random");
  touch(root / "random.jpg");  // named like the link, and still listed
  EXPECT_EQ(field(lib.scan({root.string()}), "file_name"), (std::vector<std::string>{"a.jpg", "random.jpg"}));
}

// The depth and the number of entries walked are capped; past a cap the scan fails with a message
// that names the folder.
TEST(SlideshowFolders, DepthAndEntriesAreCapped) {
  test::TempDir dir;
  const fs::path deep = dir / "deep";
  fs::path at = deep;
  // The file ends up five folders below deep, two more than the limit of 3 set below.
  for (int i = 0; i < 5; ++i) at /= "d";
  touch(at / "a.jpg");
  const services::SlideshowWalkLimits limits{.max_depth = 3, .max_entries = 10};
  // Calls the service directly in order to pass small limits. A scan that does not throw gives
  // "scanned", so a cap that fails to act shows up as a wrong text.
  auto failure = [&](const fs::path& folder) {
    try {
      services::scan_slideshow_folders({folder.string()}, true, limits);
      return std::string("scanned");
    } catch (const Error& e) {
      return e.chain();
    }
  };
  EXPECT_EQ(failure(deep), fmt::format("Stopped walking \"{}\": folders nest deeper than 3 levels", deep.string()));
  const fs::path wide = dir / "wide";
  // Eleven files are one more than max_entries allows.
  for (int i = 0; i < 11; ++i) touch(wide / fmt::format("{}.jpg", i));
  EXPECT_EQ(failure(wide), fmt::format("Stopped walking \"{}\": more than 10 entries", wide.string()));
  // Exactly ten entries remain and the scan succeeds, so the cap itself is still allowed.
  fs::remove(wide / "0.jpg");
  EXPECT_EQ(services::scan_slideshow_folders({wide.string()}, true, limits).size(), 10u);  // the root is no entry
}

TEST(SlideshowFolders, SortsByFullyLowerCasedNameAcrossFoldersKeepingTheWalkOrderOfEqualNames) {
  Slideshows lib;
  const fs::path one = lib.dir / "one", two = lib.dir / "two";
  touch(one / "img_2.png");
  touch(one / "A.jpg");
  touch(two / "IMG_1.JPG");
  touch(two / "img_0.jpg");
  touch(two / "a.jpg");
  touch(two / "\u00C9t\u00E9.jpg");  // É lower-cases to é, after every ASCII letter
  touch(two / "zebra.jpg");
  // A.jpg and a.jpg are equal once lower-cased, so the folder given first decides between them.
  // IMG_1.JPG falls between img_0.jpg and img_2.png, although by plain bytes its capitals would
  // put it before both.
  EXPECT_EQ(field(lib.scan({one.string(), two.string()}), "file_name"),
            (std::vector<std::string>{"A.jpg", "a.jpg", "img_0.jpg", "IMG_1.JPG", "img_2.png", "zebra.jpg",
                                      "\u00C9t\u00E9.jpg"}));
  // With the folders swapped, the other of the two equal names leads, which shows that the sort is
  // stable.
  EXPECT_EQ(field(lib.scan({two.string(), one.string()}), "file_name")[0], "a.jpg");
}

TEST(SlideshowFolders, KeepsTheSlideshowsOwnPictureAndVideoLists) {
  Slideshows lib;
  const fs::path root = lib.dir / "media";
  // Extensions match in either case, as p.TIF and v.MKV show. The r.* files, v.3gp and v.mts are
  // on neither list, and a name that is only ".jpg" is left out just like one without an
  // extension.
  for (const char* name : {"p.jpeg", "p.TIF", "p.heic", "p.webp", "p.bmp", "v.m4v", "v.MKV", "v.wmv", "r.cr2",
                           "r.dng", "r.nef", "v.3gp", "v.mts", "noext", ".jpg", "trailing.", "notes.txt"}) {
    touch(root / name);
  }
  // A hidden folder is walked like any other. Both t.jpg files are left out, and each lies below a
  // folder whose name begins with "Temp".
  touch(root / ".hidden" / "h.png");
  touch(root / "TempParent" / "t.jpg");
  touch(root / "x" / "Temporary Folder" / "t.jpg");

  const Json all = lib.scan({root.string()});
  EXPECT_EQ(field(all, "file_name"), (std::vector<std::string>{"h.png", "p.bmp", "p.heic", "p.jpeg", "p.TIF",
                                                               "p.webp", "v.m4v", "v.MKV", "v.wmv"}));
  // The expected type can be read from the first letter because the video files above were given
  // names starting with "v".
  for (const auto& f : all) {
    EXPECT_EQ(f["media_type"], f["file_name"].get<std::string>()[0] == 'v' ? "video" : "photo") << f.dump();
  }
  EXPECT_EQ(field(lib.scan({root.string()}, false), "file_name"),
            (std::vector<std::string>{"h.png", "p.bmp", "p.heic", "p.jpeg", "p.TIF", "p.webp"}));

  // A folder with nothing but videos gives an empty list, not an error, when videos are not
  // wanted.
  touch(lib.dir / "videos" / "only.mp4");
  EXPECT_TRUE(lib.scan({(lib.dir / "videos").string()}, false).empty());
}

TEST(SlideshowFolders, SkipsMissingFoldersAndFilesAndListsNestedFoldersTwice) {
  test::LogCapture log;
  Slideshows lib;
  const fs::path root = lib.dir / "outer";
  touch(root / "o.jpg");
  touch(root / "inner" / "i.jpg");
  const fs::path old_file = root / "old.jpg";
  touch(old_file);
  struct utimbuf times {};
  // One day before the epoch. The file is still listed, but its time comes back as null.
  times.actime = times.modtime = -86400;  // 1969-12-31
  ASSERT_EQ(::utime(old_file.c_str(), &times), 0);
  // 1700000000 seconds is 2023-11-14 22:13:20 in UTC, so the expected text below holds only if the
  // time is not shifted to the local zone.
  const struct utimbuf known{1700000000, 1700000000};
  ASSERT_EQ(::utime((root / "o.jpg").c_str(), &known), 0);

  // Two of the four entries are no folders and are skipped with a log line. The inner folder is
  // walked once below outer and once for itself, so i.jpg appears twice: a real folder is walked
  // once for each folder given, not once for the whole scan.
  const Json files =
      lib.scan({"no such folder", (root / "o.jpg").string(), root.string(), (root / "inner").string()});
  EXPECT_EQ(field(files, "path"), (std::vector<std::string>{(root / "inner" / "i.jpg").string(),
                                                            (root / "inner" / "i.jpg").string(),
                                                            (root / "o.jpg").string(), old_file.string()}));
  EXPECT_EQ(files[2]["modified_at"], "2023-11-14 22:13:20");
  EXPECT_EQ(files[3]["modified_at"], nullptr);
  const std::string text = log.text();
  EXPECT_NE(text.find("Slideshow folder does not exist: \"no such folder\""), std::string::npos) << text;
  EXPECT_NE(text.find("Slideshow path is not a directory: "), std::string::npos) << text;
  // The first number counts the folders asked for, the skipped ones included.
  EXPECT_NE(text.find("Scanned 4 folders, found 4 media files"), std::string::npos) << text;
}

TEST(SlideshowFolders, LeavesOutItemsInTheTrashByExactPath) {
  test::LogCapture log;
  Slideshows lib;
  const fs::path root = lib.dir / "t";
  for (const char* name : {"kept.jpg", "trashed.jpg", "purged.jpg", "Cased.jpg"}) touch(root / name);
  const std::string r = root.string();
  // One row for each outcome. Only trashed.jpg is filtered: purged.jpg is deleted too, but its
  // purged flag keeps it listed, cased.jpg differs from the file Cased.jpg in case, and kept.jpg
  // is not deleted.
  lib.execute("INSERT INTO media (file_path, file_name, file_size, media_type, is_deleted, is_purged) VALUES "
              "('" + r + "/trashed.jpg', 'trashed.jpg', 3, 'photo', TRUE, FALSE),"
              "('" + r + "/purged.jpg', 'purged.jpg', 3, 'photo', TRUE, TRUE),"
              "('" + r + "/cased.jpg', 'cased.jpg', 3, 'photo', TRUE, FALSE),"
              "('" + r + "/kept.jpg', 'kept.jpg', 3, 'photo', FALSE, FALSE)");
  EXPECT_EQ(field(lib.scan({r}), "file_name"), (std::vector<std::string>{"Cased.jpg", "kept.jpg", "purged.jpg"}));
  EXPECT_NE(log.text().find("Filtered 1 trashed items from slideshow"), std::string::npos) << log.text();
}

// --- An album's files ------------------------------------------------------------------------

TEST(SlideshowAlbums, ListsLiveItemsWithBytesInTheAlbumsOrder) {
  Slideshows lib;
  lib.execute(
      "INSERT INTO media (id, file_path, file_name, file_size, media_type, date_taken, date_modified, is_deleted) VALUES "
      "(1, '/a/1.jpg', '1.jpg', 10, 'photo', '2020-01-01', '2020-01-02 03:04:05', FALSE),"
      "(2, '/a/2.mp4', '2.mp4', 20, 'video', '2021-01-01', NULL, FALSE),"
      "(3, '/a/3.jpg', '3.jpg', 30, 'photo', NULL, NULL, FALSE),"
      "(4, '/a/4.jpg', '4.jpg', 40, 'photo', '2019-01-01', NULL, FALSE),"
      "(5, '/a/5.jpg', '5.jpg', 0, 'photo', NULL, NULL, FALSE),"
      "(6, '/a/6.jpg', '6.jpg', 60, 'photo', NULL, NULL, TRUE);"
      "INSERT INTO albums (id, name) VALUES (1, 'A');"
      "INSERT INTO album_media (album_id, media_id, sort_order) VALUES "
      "(1, 1, 0), (1, 2, 0), (1, 3, 0), (1, 4, -1), (1, 5, 0), (1, 6, 0)");
  const Json all = lib.ok("get_album_slideshow_media", {{"albumId", 1}, {"includeVideos", true}});
  // Item 4 leads with sort_order -1. The others share 0 and follow by date_taken, newest first:
  // item 2 (2021), item 1 (2020), then item 3, which has no date. Item 5 has a size of 0 and item
  // 6 is in the trash, so neither is listed.
  EXPECT_EQ(field(all, "path"), (std::vector<std::string>{"/a/4.jpg", "/a/2.mp4", "/a/1.jpg", "/a/3.jpg"}));
  // Compares the whole object, so an extra key would fail too. modified_at comes from
  // date_modified, not from date_taken.
  EXPECT_EQ(all[2], Json::parse(R"({"path":"/a/1.jpg","file_name":"1.jpg","media_type":"photo","file_size":10,
                                   "modified_at":"2020-01-02 03:04:05"})"));
  EXPECT_EQ(field(lib.ok("get_album_slideshow_media", {{"albumId", 1}, {"includeVideos", false}}), "file_name"),
            (std::vector<std::string>{"4.jpg", "1.jpg", "3.jpg"}));
  // An album that does not exist gives an empty list, the same as one with nothing to play.
  EXPECT_TRUE(lib.ok("get_album_slideshow_media", {{"albumId", 9}, {"includeVideos", true}}).empty());

  // A number in date_modified cannot be read as a text. One such row fails the whole command,
  // unlike get_slideshows, which leaves unreadable rows out.
  lib.execute("UPDATE media SET date_modified = 20200101 WHERE id = 3");
  EXPECT_EQ(lib.error("get_album_slideshow_media", {{"albumId", 1}, {"includeVideos", true}})
                .rfind("Failed to get album media: ", 0),
            0u);
}

// --- The folder picker -----------------------------------------------------------------------

struct ThrowingDialogs : platform::DialogProvider {
  // Stands for a dialog that breaks down. The text of this exception does not appear in the
  // command's reply.
  Json open(const platform::DialogOptions&) override { throw std::runtime_error("broken promise"); }
};

// Gives a fixed answer and keeps the options of the latest request, so a test can check what the
// command asked for.
struct RecordingDialogs : platform::DialogProvider {
  Json answer;
  platform::DialogOptions asked;
  Json open(const platform::DialogOptions& options) override {
    asked = options;
    return answer;
  }
};

TEST(SlideshowPicker, ReturnsTheChosenFoldersAndAnEmptyListWhenClosed) {
  Slideshows lib;
  const fs::path answers = lib.dir / "answers.txt";
  // Each line answers one request in turn. The last is a bare text rather than an array, and the
  // command still returns it as a list of one folder.
  std::ofstream(answers) << "[\"/p/one\",\"/p/two\"]\nnull\n\"/p/three\"\n";
  lib.state.dialogs = std::make_shared<platform::ScriptedDialogs>(answers);
  EXPECT_EQ(lib.ok("pick_slideshow_folders"), Json({"/p/one", "/p/two"}));
  EXPECT_EQ(lib.ok("pick_slideshow_folders"), Json::array());  // closed without a choice: no error
  EXPECT_EQ(lib.ok("pick_slideshow_folders"), Json({"/p/three"}));
  EXPECT_EQ(lib.ok("pick_slideshow_folders"), Json::array());  // answers used up

  auto recording = std::make_shared<RecordingDialogs>();
  recording->answer = {"/p/a", "file:///p/b", 3};
  lib.state.dialogs = recording;
  // The file URL and the number are dropped, and the usable path beside them is still returned.
  EXPECT_EQ(lib.ok("pick_slideshow_folders"), Json({"/p/a"}));
  EXPECT_TRUE(recording->asked.directory);
  EXPECT_TRUE(recording->asked.multiple);
  EXPECT_EQ(recording->asked.title, "Select folders for slideshow");
  EXPECT_FALSE(recording->asked.default_path);

  // A failing dialog is an error, while closing it without a choice, as above, gives an empty
  // list.
  lib.state.dialogs = std::make_shared<ThrowingDialogs>();
  EXPECT_EQ(lib.error("pick_slideshow_folders"), "Dialog cancelled");
  EXPECT_TRUE(lib.registry.find("pick_slideshow_folders")->async);
}

}  // namespace
