// Edit records through the commands, edited copies, prints through a stand-in `lp`, and the
// exclusive creation of output files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>

#include "db/settings.h"
#include "image/decode.h"
#include "image/edits.h"
#include "image/jpeg.h"
#include "image/orientation.h"
#include "services/exif.h"
#include "support/exif_fixtures.h"
#include "platform/output_file.h"
#include "platform/printer.h"
#include "support/app_fixture.h"
#include "support/faulty_system.h"
#include "support/files.h"
#include "support/folder_swap.h"
#include "support/image_fixtures.h"
#include "support/media_rows.h"
#include "support/wait.h"

namespace velvio {
namespace {
namespace fs = std::filesystem;

const std::string kFlip =
    R"({"version":1,"rotate":0,"flip_h":true,"flip_v":false,"brightness":0,"contrast":0,"saturation":0,"sharpen":0})";
const std::string kTurn =
    R"({ "rotate": 90, "version": 1, "flip_h": false, "flip_v": false, "crop": null, "brightness": 0,)"
    R"( "contrast": 0, "saturation": 0, "sharpen": 0, "note": "kept" })";
const std::string kIdentity =
    R"({"version":3,"rotate":0,"flip_h":false,"flip_v":false,"brightness":0,"contrast":0,"saturation":0,"sharpen":0})";

struct EditFixture : test::AppFixture {
  int64_t source = 0;
  EditFixture() {
    // The pictures lie in the source folder: copies are written only inside one.
    auto conn = state.db->lock_write();
    conn->prepare("INSERT INTO sources (id, path, source_type) VALUES (1, ?1, 'local')").bind(1, dir.path().string()).execute();
    source = 1;
  }
  // A catalogued 40 x 20 JPEG (quadrants) with camera data, at dir/name.
  int64_t add_picture(const std::string& name, std::optional<std::string> edits = std::nullopt) {
    const fs::path path = dir / name;
    image::save_jpeg(test::quadrant_picture(40, 20), 90, path);
    auto conn = state.db->lock_write();
    const int64_t id = test::add_media_row(*conn, {.path = path.string(), .size = int64_t(fs::file_size(path)),
                                                   .taken = "2020-05-06 07:08:09", .source = source});
    conn->prepare("UPDATE media SET camera_make = 'Maker', gps_latitude = 1.5, edits_json = ?2 WHERE id = ?1")
        .bind_all(id, edits)
        .execute();
    return id;
  }
  std::vector<std::pair<std::string, std::string>> outbox() {
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare("SELECT action_type, payload_json FROM sync_outbox ORDER BY id");
    std::vector<std::pair<std::string, std::string>> out;
    while (stmt.step()) out.emplace_back(stmt.get_text(0), stmt.get_text(1));
    return out;
  }
};

TEST(EditCommands, SaveGetAndClearKeepTheTextAsSent) {
  EditFixture f;
  const int64_t id = f.add_picture("a.jpg");
  EXPECT_TRUE(f.ok("get_edits", {{"mediaId", id}}).is_null());
  f.ok("save_edits", {{"mediaId", id}, {"editsJson", kTurn}});
  EXPECT_EQ(f.ok("get_edits", {{"mediaId", id}}), kTurn);
  f.ok("clear_edits", {{"mediaId", id}});
  EXPECT_TRUE(f.ok("get_edits", {{"mediaId", id}}).is_null());
  EXPECT_TRUE(f.ok("get_edits", {{"mediaId", 999}}).is_null());
  f.ok("save_edits", {{"mediaId", 999}, {"editsJson", kFlip}});  // no row: nothing changes, no error
  EXPECT_TRUE(f.outbox().empty()) << "sync is off";

  f.ok("save_edits", {{"mediaId", id}, {"editsJson", kFlip}});
  std::string missing = kFlip;
  missing.erase(missing.find(",\"sharpen\":0"), 12);
  const std::string refusal = f.error("save_edits", {{"mediaId", id}, {"editsJson", missing}});
  EXPECT_EQ(refusal.rfind("Invalid edit instructions: ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("missing field `sharpen`"), std::string::npos) << refusal;
  EXPECT_NE(f.error("save_edits", {{"mediaId", id}, {"editsJson", R"({"rotate":1,"rotate":2})"}}).find("duplicate field `rotate`"),
            std::string::npos);
  EXPECT_EQ(f.ok("get_edits", {{"mediaId", id}}), kFlip) << "a refused record leaves the stored one";
}

TEST(EditCommands, ChangesAreQueuedWithTheServerIdOrWaitForTheUpload) {
  EditFixture f;
  const int64_t id = f.add_picture("a.jpg");
  const int64_t local_only = f.add_picture("b.jpg");
  {
    auto conn = f.state.db->lock_write();
    db::set_setting(*conn, "sync_enabled", "true");
    db::set_remote_id(*conn, RecordKind::media, id, 42);
  }
  f.ok("save_edits", {{"mediaId", id}, {"editsJson", kFlip}});
  f.ok("save_edits", {{"mediaId", local_only}, {"editsJson", kFlip}});
  f.ok("clear_edits", {{"mediaId", id}});
  const auto queued = f.outbox();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].first, "media_edits");
  EXPECT_EQ(queued[0].second, Json({{"edits_json", kFlip}, {"remote_id", 42}}).dump());
  EXPECT_EQ(queued[0].second.find(R"({"edits_json":"{\"version\":1,)"), 0u) << queued[0].second;
  // The item not uploaded yet: its own id, until the upload pairs it.
  EXPECT_EQ(queued[1].second, Json({{"edits_json", kFlip}, {"local_id", local_only}}).dump());
  EXPECT_EQ(queued[2].second, R"({"edits_json":null,"remote_id":42})");
}

TEST(EditedCopies, TransparentPngStaysTransparent) {
  EditFixture f;
  const std::string kSaturate =
      R"({"version":1,"rotate":0,"flip_h":true,"flip_v":false,"brightness":10,"contrast":10,"saturation":30,"sharpen":0.5})";
  test::write_bytes(f.dir / "logo.png", test::encode_png(test::transparent_quadrants(40, 20)));
  int64_t id = 0;
  {
    auto conn = f.state.db->lock_write();
    id = test::add_media_row(*conn, {.path = (f.dir / "logo.png").string(), .source = f.source});
    conn->prepare("UPDATE media SET edits_json = ?2 WHERE id = ?1").bind_all(id, kSaturate).execute();
  }
  const image::Image copy = image::decode_image_file(f.ok("export_edited", {{"mediaId", id}}).get<std::string>());
  ASSERT_EQ(copy.channels, 4u);
  // Turned left to right; the adjustments leave every alpha sample as it was.
  const image::Image flipped = image::apply_edits(test::transparent_quadrants(40, 20),
                                                  image::parse_edit_instructions(kFlip));
  for (size_t i = 3; i < copy.pixels.size(); i += 4) ASSERT_EQ(copy.pixels[i], flipped.pixels[i]) << "sample " << i;
}

// The copy carries the original's metadata, so added back it sorts by its date; its pixels are
// upright and its orientation tag says so.
TEST(EditedCopies, CopyKeepsTheMetadataUpright) {
  EditFixture f;
  const fs::path path = f.dir / "phone.jpg";
  image::save_jpeg(test::quadrant_picture(40, 20), 90, path);
  std::vector<test::ExifTag> tags = test::gps_tags("48/1 51/1 2964/100", "N", "2/1 17/1 4000/100", "E");
  tags.push_back(test::ascii_tag("Exif.Photo.DateTimeOriginal", "2019:04:05 06:07:08"));
  tags.push_back(test::ascii_tag("Exif.Image.Make", "Maker"));
  tags.push_back(test::short_tag("Exif.Image.Orientation", 6));
  test::write_exif(path, tags);
  int64_t id = 0;
  {
    auto conn = f.state.db->lock_write();
    id = test::add_media_row(*conn, {.path = path.string(), .source = f.source});
    conn->prepare("UPDATE media SET edits_json = ?2 WHERE id = ?1").bind_all(id, kFlip).execute();
  }
  const std::string copy = f.ok("export_edited", {{"mediaId", id}});
  EXPECT_EQ(image::read_exif_orientation(copy), 1);
  // Turned upright (clockwise), then left to right.
  EXPECT_EQ(test::quadrant_names(image::load_picture_for_render(copy)),
            (std::vector<std::string>{"red", "blue", "green", "white"}));
  const db::ExifData exif = services::read_exif(copy);
  EXPECT_EQ(exif.date_taken, "2019-04-05 06:07:08");
  EXPECT_EQ(exif.camera_make, "Maker");
  ASSERT_TRUE(exif.gps_latitude);
  EXPECT_NEAR(*exif.gps_latitude, 48.8582, 0.001);
}

TEST(EditedCopies, TwoExportsGiveNumberedCopiesWithTheRotatedSize) {
  EditFixture f;
  const int64_t id = f.add_picture("IMG_0001.JPG", kTurn);
  const std::string first = f.ok("export_edited", {{"mediaId", id}});
  const std::string second = f.ok("export_edited", {{"mediaId", id}});
  EXPECT_EQ(first, (f.dir / "IMG_0001_edited.JPG").string());
  EXPECT_EQ(second, (f.dir / "IMG_0001_edited_1.JPG").string());

  const image::Image copy = image::decode_image_file(first);
  EXPECT_EQ(copy.width, 20u);
  EXPECT_EQ(copy.height, 40u);
  // Turned clockwise: the bottom-left blue quadrant is now top-left.
  EXPECT_EQ(test::quadrant_names(copy), (std::vector<std::string>{"blue", "red", "white", "green"}));

  auto conn = f.state.db->lock_read();
  auto stmt = conn->prepare(
      "SELECT width, height, camera_make, gps_latitude, date_taken, metadata_extracted, hash_computed, media_type, "
      "source_id, edits_json, file_size FROM media WHERE file_path = ?1");
  stmt.bind(1, second);
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.get_int(0), 20);
  EXPECT_EQ(stmt.get_int(1), 40);
  EXPECT_EQ(stmt.get_text(2), "Maker");
  EXPECT_DOUBLE_EQ(stmt.get_double(3), 1.5);
  EXPECT_EQ(stmt.get_text(4), "2020-05-06 07:08:09");
  EXPECT_TRUE(stmt.get_bool(5));
  EXPECT_FALSE(stmt.get_bool(6));
  EXPECT_EQ(stmt.get_text(7), "photo");
  EXPECT_EQ(stmt.get_int(8), 1);
  EXPECT_TRUE(stmt.is_null(9));
  EXPECT_EQ(stmt.get_int(10), int64_t(fs::file_size(second)));
}

// A folder that fills up, or fails to write or to flush the copy to the disk, while the copy is
// written: the command says why and nothing of the copy stays beside the picture; once the disk is
// well, the copy takes the first name.
TEST(EditedCopies, ADiskThatFailsLeavesNoTornCopy) {
  using Call = test::FaultySystem::Call;
  for (const auto& [call, error] : {std::pair{Call::Write, ENOSPC}, {Call::Write, EIO}, {Call::Sync, EIO}}) {
    SCOPED_TRACE(fmt::format("{} {}", int(call), std::strerror(error)));
    EditFixture f;
    const int64_t id = f.add_picture("IMG_0001.JPG", kTurn);
    {
      test::FaultySystem faults({call, f.dir.path(), error, 100});
      EXPECT_EQ(f.error("export_edited", {{"mediaId", id}}),
                fmt::format("Failed to save edited image: {}", std::strerror(error)));
    }
    for (const auto& entry : fs::directory_iterator(f.dir.path())) {
      EXPECT_EQ(entry.path().string().find("IMG_0001_"), std::string::npos) << entry.path();
      EXPECT_EQ(entry.path().string().find(".velvio-edit"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(f.ok("export_edited", {{"mediaId", id}}), (f.dir / "IMG_0001_edited.JPG").string());
  }
}

// A kill while the copy is written leaves no torn picture under a copy's name, where a rescan would
// catalogue it: the copy is under a temporary name until it is whole, and the next copy into the
// folder removes what a killed run left.
TEST(EditedCopies, ACopyTakesItsNameOnlyWhenWhole) {
  EditFixture f;
  const int64_t id = f.add_picture("IMG_0001.JPG", kTurn);
  const fs::path left = f.dir / ".velvio-edit.2147483646-0.part";  // of a process that has ended
  test::write_file(left, 1000);
  {
    test::FaultySystem held({test::FaultySystem::Call::Write, f.dir.path(), 0, 0, {}, false, true});
    auto copy = std::async(std::launch::async, [&] { return f.ok("export_edited", {{"mediaId", id}}); });
    ASSERT_TRUE(test::wait_until([&] { return held.hits() > 0; }));
    EXPECT_FALSE(fs::exists(f.dir / "IMG_0001_edited.JPG")) << "a copy being written under its own name";
    held.release();
    EXPECT_EQ(copy.get(), (f.dir / "IMG_0001_edited.JPG").string());
  }
  EXPECT_FALSE(fs::exists(left));
  const image::Image whole = image::decode_image_file(f.dir / "IMG_0001_edited.JPG");
  EXPECT_EQ(whole.width, 20u);
}

TEST(EditedCopies, AnItemReachedThroughALinkGetsItsCopyBesideTheLink) {
  // A link in the source to a picture outside every source (another PC's link in the shared
  // folder): the picture is read through the link, and its copy goes beside the link, inside the
  // source. A row that an older scan stored at a link's target outside the sources gets no copy.
  EditFixture f;
  test::TempDir outside;
  image::save_jpeg(test::quadrant_picture(40, 20), 90, outside / "private.jpg");
  image::save_jpeg(test::quadrant_picture(40, 20), 90, outside / "older.jpg");
  fs::create_symlink(outside / "private.jpg", f.dir / "link.jpg");
  f.ok("scan_source", {{"sourceId", f.source}});
  int64_t linked = 0, older = 0;
  {
    auto conn = f.state.db->lock_write();
    linked = conn->query_int("SELECT id FROM media WHERE file_name = 'link.jpg'").value_or(0);
    older = test::add_media_row(*conn, {.path = (outside / "older.jpg").string(), .source = f.source});
    conn->prepare("UPDATE media SET edits_json = ?1").bind(1, kFlip).execute();
  }
  ASSERT_NE(linked, 0);
  EXPECT_EQ(f.ok("export_edited", {{"mediaId", linked}}), (fs::canonical(f.dir.path()) / "link_edited.jpg").string());
  EXPECT_EQ(f.error("export_edited", {{"mediaId", older}}),
            "Failed to save edited image: File is outside the library's source folders");
  std::vector<std::string> beside_the_targets;
  for (const auto& entry : fs::directory_iterator(outside.path())) beside_the_targets.push_back(entry.path().filename());
  std::sort(beside_the_targets.begin(), beside_the_targets.end());
  EXPECT_EQ(beside_the_targets, (std::vector<std::string>{"older.jpg", "private.jpg"}));
}

// Inside the shared folder, a link whose target lies outside it is not followed: an item that a pull
// (or an older version) catalogued at such a link gets no edited copy, so nothing of the private
// picture is written into the shared folder.
TEST(EditedCopies, ALinkLeadingOutOfTheSharedFolderGetsNoCopy) {
  EditFixture f;
  test::TempDir outside;
  image::save_jpeg(test::quadrant_picture(40, 20), 90, outside / "private.jpg");
  fs::create_symlink(outside / "private.jpg", f.dir / "link.jpg");
  int64_t linked = 0;
  {
    auto conn = f.state.db->lock_write();
    db::set_setting(*conn, "sync_shared_root", f.dir.path().string());
    linked = test::add_media_row(*conn, {.path = (f.dir / "link.jpg").string(), .source = f.source});
    conn->prepare("UPDATE media SET edits_json = ?1").bind(1, kFlip).execute();
  }
  EXPECT_EQ(f.error("export_edited", {{"mediaId", linked}}),
            "Failed to save edited image: Link leads outside the shared folder");
  for (const auto& entry : fs::directory_iterator(f.dir.path())) {
    const std::string name = entry.path().filename();
    EXPECT_EQ(name.find("edit"), std::string::npos) << name;
  }
}

TEST(EditedCopies, RefusalsInTheirOrder) {
  EditFixture f;
  const int64_t plain = f.add_picture("plain.jpg");
  const int64_t identity = f.add_picture("identity.jpg", kIdentity);
  const int64_t broken = f.add_picture("broken.jpg", "{not json");
  const int64_t orphan = f.add_picture("orphan.jpg", kFlip);
  const int64_t unreadable = f.add_picture("unreadable.jpg", kFlip);
  test::write_bytes(f.dir / "unreadable.jpg", std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3});
  const int64_t gone = f.add_picture("gone.jpg", kFlip);
  fs::remove(f.dir / "gone.jpg");
  {
    auto conn = f.state.db->lock_write();
    conn->prepare("UPDATE media SET source_id = NULL WHERE id = ?1").bind(1, orphan).execute();
  }
  EXPECT_EQ(f.error("export_edited", {{"mediaId", 999}}), "Media not found: 999");
  EXPECT_EQ(f.error("export_edited", {{"mediaId", plain}}), "No edits to apply");
  EXPECT_EQ(f.error("export_edited", {{"mediaId", identity}}), "No edits to apply");
  EXPECT_EQ(f.error("export_edited", {{"mediaId", broken}}).rfind("Invalid edit instructions: ", 0), 0u);
  EXPECT_EQ(f.error("export_edited", {{"mediaId", orphan}}).rfind("Failed to get source_id: ", 0), 0u);
  EXPECT_EQ(f.error("export_edited", {{"mediaId", unreadable}}).rfind("Failed to decode image: ", 0), 0u);
  EXPECT_EQ(f.error("export_edited", {{"mediaId", gone}}), "Failed to open image: No such file or directory");

  // A row that already holds the chosen path: the file is written, the insert refused.
  const int64_t clash = f.add_picture("clash.jpg", kFlip);
  {
    auto conn = f.state.db->lock_write();
    test::add_media_row(*conn, {.path = (f.dir / "clash_edited.jpg").string(), .source = 1});
  }
  EXPECT_EQ(f.error("export_edited", {{"mediaId", clash}}), "Failed to add edited file to library: Failed to insert media");
  EXPECT_TRUE(fs::exists(f.dir / "clash_edited.jpg"));
}

TEST(EditedCopies, WrittenOnlyIntoTheItemsRealFolder) {
  // The folder of the catalogued file replaced by a link: no copy goes where the link leads.
  EditFixture f;
  fs::create_directories(f.dir / "sub");
  const int64_t id = f.add_picture("sub/a.jpg", kFlip);
  const fs::path elsewhere = f.dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(f.dir / "sub", f.dir / "old");
  fs::copy_file(f.dir / "old" / "a.jpg", elsewhere / "a.jpg");
  fs::create_directory_symlink(elsewhere, f.dir / "sub");
  const std::string refusal = f.error("export_edited", {{"mediaId", id}});
  EXPECT_EQ(refusal.rfind("Failed to save edited image: ", 0), 0u) << refusal;
  EXPECT_FALSE(fs::exists(elsewhere / "a_edited.jpg"));
}

TEST(EditedCopies, AFolderSwappedForALinkAfterItsCheckGetsNothing) {
  // The item's folder is replaced by a link to a folder outside the library right after it was
  // checked: the copy, its temporary file and the clean-up all stay in the folder that was checked,
  // and the answer names the copy where the folder stands again once it is back.
  EditFixture f;
  fs::create_directories(f.dir / "sub");
  const int64_t id = f.add_picture("sub/a.jpg", kFlip);
  const fs::path outside = f.dir / "outside";
  fs::create_directories(outside);
  test::write_file(outside / ".velvio-edit.2147483646-0.part", 10);  // not the library's to clean
  test::write_file(f.dir / "sub" / ".velvio-edit.2147483646-1.part", 10);  // a killed run's
  std::string copy;
  {
    test::FolderSwap swap(f.dir / "sub", outside, f.dir / "aside", test::FolderSwap::When::after_checking_the_folder);
    copy = f.ok("export_edited", {{"mediaId", id}});
    EXPECT_TRUE(swap.swapped());
    swap.restore();
  }
  std::vector<std::string> in_outside, in_folder;
  for (const auto& entry : fs::directory_iterator(outside)) in_outside.push_back(entry.path().filename());
  for (const auto& entry : fs::directory_iterator(f.dir / "sub")) in_folder.push_back(entry.path().filename());
  std::sort(in_folder.begin(), in_folder.end());
  EXPECT_EQ(in_outside, std::vector<std::string>{".velvio-edit.2147483646-0.part"});
  EXPECT_EQ(in_folder, (std::vector<std::string>{"a.jpg", "a_edited.jpg"}));
  EXPECT_EQ(copy, (f.dir / "sub" / "a_edited.jpg").string());
  auto conn = f.state.db->lock_read();
  EXPECT_EQ(conn->query_int(fmt::format("SELECT file_size FROM media WHERE file_path = '{}'", copy)),
            int64_t(fs::file_size(copy)));
}

TEST(OutputFiles, NamesMoveOnAndNothingIsOverwritten) {
  test::TempDir dir;
  const platform::RealFolder folder = platform::RealFolder::open(dir.path(), {}, false);
  auto make = [&](const std::string& name) {
    platform::OutputFile file = platform::unique_output_path(folder, name);
    const std::string written = file.path().filename().string();
    EXPECT_EQ(::write(file.fd(), written.data(), written.size()), ssize_t(written.size()));
    return written;
  };
  EXPECT_EQ(make("a.jpg"), "a.jpg");
  EXPECT_EQ(make("a.jpg"), "a_1.jpg");
  EXPECT_EQ(make("a.jpg"), "a_2.jpg");
  EXPECT_EQ(make("README"), "README");
  EXPECT_EQ(make("README"), "README_1");
  EXPECT_EQ(make(".hidden"), ".hidden");
  EXPECT_EQ(make(".hidden"), ".hidden_1");
  // A dangling link is an entry too: it is never followed to create a file elsewhere.
  fs::create_symlink(dir / "elsewhere.jpg", dir / "b.jpg");
  EXPECT_EQ(make("b.jpg"), "b_1.jpg");
  EXPECT_FALSE(fs::exists(dir / "elsewhere.jpg"));

  // With every numbered name taken, the millisecond name is created, still exclusively.
  for (int n = 1; n <= 9999; ++n) std::ofstream(dir / ("c_" + std::to_string(n) + ".png")) << "old";
  std::ofstream(dir / "c.png") << "old";
  const std::string last = make("c.png");
  EXPECT_EQ(last.rfind("c_", 0), 0u);
  EXPECT_GT(last.size(), std::string("c_9999.png").size());
  EXPECT_EQ(test::read_bytes(dir / "c_1.png").size(), 3u);
  EXPECT_THROW(platform::RealFolder::open(dir / "missing", {}, false), Error);
}

TEST(EditedCopies, ACopyReachesTheDiskBeforeItTakesItsName) {
  // After a power cut the copy's name never holds a torn or empty file: the copy is flushed before
  // the rename, and the folder's new name after it.
  struct Recording : platform::System {
    fs::path folder;
    std::vector<std::string> calls;
    int fsync(int fd) override {
      const fs::path path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd));
      if (path == folder) calls.push_back("flush the folder");
      else if (path.filename().string().starts_with(".velvio-edit")) calls.push_back("flush the copy");
      return platform::System::fsync(fd);
    }
    int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) override {
      if (fs::path(to).filename() == "IMG_0001_edited.JPG") calls.push_back("rename the copy");
      return platform::System::renameat2(from_folder, from, to_folder, to, flags);
    }
  };
  EditFixture f;
  const int64_t id = f.add_picture("IMG_0001.JPG", kTurn);
  Recording recording;
  recording.folder = fs::canonical(f.dir.path());
  {
    platform::InstalledSystem installed(recording);
    f.ok("export_edited", {{"mediaId", id}});
  }
  EXPECT_EQ(recording.calls, (std::vector<std::string>{"flush the copy", "rename the copy", "flush the folder"}));
}

// A stand-in `lp` on PATH that records its arguments and the bytes of the file it is given.
struct FakeLp {
  test::TempDir bin;
  std::unique_ptr<test::ScopedEnv> path;
  explicit FakeLp(const std::string& body) {
    const fs::path script = bin / "lp";
    std::ofstream(script) << "#!/bin/sh\n" << body;
    fs::permissions(script, fs::perms::owner_all);
    path = std::make_unique<test::ScopedEnv>("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  }
};

TEST(Printing, RenderedJpegGoesToLp) {
  EditFixture f;
  FakeLp lp("for a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args\"\ncat \"$2\" > \"$(dirname \"$0\")/bytes\"\n"
            "readlink /proc/$$/fd/0 > \"$(dirname \"$0\")/stdin\"\n");
  const int64_t id = f.add_picture("p.jpg", kTurn);
  f.ok("print_media", {{"mediaId", id}});
  std::ifstream args(lp.bin / "args");
  std::string dashes, file;
  std::getline(args, dashes);
  std::getline(args, file);
  EXPECT_EQ(dashes, "--");
  std::string input;
  std::getline(std::ifstream(lp.bin / "stdin"), input);
  EXPECT_EQ(input, "/dev/null");
  EXPECT_EQ(fs::path(file).filename(), "velvio-print.jpg");
  EXPECT_FALSE(fs::exists(file)) << "removed once lp has spooled it";
  struct stat st{};
  ASSERT_EQ(::stat(fs::path(file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const image::Image printed = image::decode_image(test::read_bytes(lp.bin / "bytes"), image::Format::Jpeg);
  EXPECT_EQ(printed.width, 20u);  // the edits were rendered
  EXPECT_EQ(printed.height, 40u);

  // Without edits, and with a record that does not read, the picture prints as it is.
  const int64_t broken = f.add_picture("q.jpg", "{oops");
  f.ok("print_media", {{"mediaId", broken}});
  EXPECT_EQ(image::decode_image(test::read_bytes(lp.bin / "bytes"), image::Format::Jpeg).width, 40u);
  EXPECT_EQ(f.error("print_media", {{"mediaId", 999}}), "Media not found: 999");
}

TEST(Printing, LpFailureIsReportedWithItsMessage) {
  EditFixture f;
  FakeLp lp("echo 'lp: Error - No default destination.' >&2\nexit 1\n");
  const int64_t id = f.add_picture("p.jpg");
  EXPECT_EQ(f.error("print_media", {{"mediaId", id}}), "Print failed: lp: Error - No default destination.");
}

// An lp that never returns is stopped at the time limit, and the failure says so.
TEST(Printing, HangingLpIsStoppedAtItsTimeLimit) {
  test::TempDir dir;
  FakeLp lp("while true; do sleep 0.05; done\n");
  std::ofstream(dir / "p.jpg") << "jpeg";
  try {
    platform::lp_printer(std::chrono::seconds(2))->print_file(dir / "p.jpg");
    FAIL() << "a hanging lp passed as printed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "lp did not finish within 2 seconds and was stopped");
  }
}

}  // namespace
}  // namespace velvio
