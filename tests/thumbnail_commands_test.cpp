/*
 * Drives the thumbnail and preview commands by name and checks their replies, the rows they change
 * and the files they leave. A test prepares state on two sides that can disagree: flags in the
 * `media` table, set by SQL, and files in the cache folders, written directly. Items outside a
 * shared root have cache files named by their id, those under one by their relative path.
 * Reconcile replies at once and reports its result through an event, so its tests wait for that
 * event before they read rows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "db/settings.h"
#include "services/thumbnails/cache_paths.h"
#include "services/thumbnails/thumbnail.h"
#include "support/exif_fixtures.h"
#include "support/temp_dir.h"
#include "support/media_catalogue.h"

using namespace velvio;
using velvio::test::MediaCatalogue;
namespace fs = std::filesystem;

namespace {

// `dir / "Velvio"` holds the caches of items outside a shared root; tests with a shared root build
// the `.velvio` paths below that root themselves.
struct ThumbnailCatalogue : MediaCatalogue {
  fs::path thumbnails() { return dir / "Velvio" / "thumbnails"; }
  fs::path previews() { return dir / "Velvio" / "previews"; }

  // Replaces what the path held, making its folders first. The stream is a temporary, so it is
  // closed before the call returns and a command run next sees the full contents; a failed write
  // is not reported here.
  void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Both strings go into the SQL as they are. The default condition `1` is true for each row, so a
  // call without `where` changes the whole table, deleted rows included.
  void set(const std::string& sql_assignments, const std::string& where = "1") {
    execute("UPDATE media SET " + sql_assignments + " WHERE " + where);
  }
  int64_t count(const std::string& where) {
    // Deleted rows count too unless `where` excludes them. A query that yields no value gives -1,
    // so it cannot pass for an expected count of zero.
    return state.db->lock_read()->query_int("SELECT COUNT(*) FROM media WHERE " + where).value_or(-1);
  }
};

std::string read_all(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so this is of use only for comparing
  // with text that is not empty.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ThumbnailCommands, LocateThumbnailsAndPreviews) {
  ThumbnailCatalogue c;
  int64_t id = c.add_media("a.jpg");
  Json args = {{"mediaId", id}};
  // An id without a row is reported as missing media, ahead of the question whether a file exists;
  // further down the row is there and the message names the missing file instead.
  EXPECT_EQ(c.error("get_thumbnail_path", {{"mediaId", 999}}), "Media not found");
  EXPECT_EQ(c.error("get_preview_path_cmd", {{"mediaId", 999}}), "Media not found");
  EXPECT_EQ(c.error("get_thumbnail_data", {{"mediaId", 999}}), "Media not found");
  EXPECT_EQ(c.error("get_thumbnail_path", args), "Thumbnail not found");
  EXPECT_EQ(c.error("get_thumbnail_data", args), "Thumbnail not found");
  EXPECT_EQ(c.error("get_preview_path_cmd", args), "Preview not found");
  EXPECT_THAT(c.error("get_thumbnail_path", Json::object()), testing::HasSubstr("invalid args `mediaId`"));

  fs::path thumbnail = c.thumbnails() / (std::to_string(id) + ".jpg");
  c.write(thumbnail, "abcd");  // 4 bytes: two padding characters; the type is always image/jpeg
  c.write(c.previews() / (std::to_string(id) + ".jpg"), "");
  EXPECT_EQ(c.ok("get_thumbnail_path", args), thumbnail.string());
  EXPECT_EQ(c.ok("get_thumbnail_data", args), "data:image/jpeg;base64,YWJjZA==");
  EXPECT_EQ(c.ok("get_preview_path_cmd", args), (c.previews() / (std::to_string(id) + ".jpg")).string());
  // Five bytes make one full group of three and a rest of two, hence one padding character. The
  // new reply also shows that the data comes from the file as it is now, not from the earlier
  // call.
  c.write(thumbnail, "abcde");
  EXPECT_EQ(c.ok("get_thumbnail_data", args), "data:image/jpeg;base64,YWJjZGU=");

  // Under a shared root the files live in its .velvio folder, named by the relative path.
  fs::path root = c.dir / "Shared";
  int64_t shared = c.add_media("Shared/2019/IMG_1.HEIC");
  // The cache name appends `.jpg` to the whole file name and keeps `.HEIC`, so pictures that
  // differ only in their extension get separate cache files.
  fs::path shared_thumbnail = root / ".velvio" / "thumbnails" / "2019" / "IMG_1.HEIC.jpg";
  c.write(shared_thumbnail, "x");
  // The write lock is a temporary that ends with the statement, so the command below does not run
  // while this thread holds it.
  db::set_setting(*c.state.db->lock_write(), "sync_shared_root", root.string());
  EXPECT_EQ(c.ok("get_thumbnail_path", {{"mediaId", shared}}), shared_thumbnail.string());
  db::set_setting(*c.state.db->lock_write(), "sync_shared_root", "");
  EXPECT_EQ(c.error("get_thumbnail_path", {{"mediaId", shared}}), "Thumbnail not found");
}

// Anyone who can write to the shared folder can plant a file at a thumbnail's place: the thumbnail is
// read from its real cache folder without following a link, and a file larger than any thumbnail or
// preview the program makes is refused without being read.
TEST(ThumbnailCommands, APlantedThumbnailIsNotRead) {
  ThumbnailCatalogue c;
  const fs::path root = c.dir / "Shared";
  // This item lies outside the shared root, so its thumbnail is looked up by id in the catalogue's
  // own folder although a shared root is set. The cases thus cover both kinds of cache.
  const int64_t local = c.add_media("a.jpg");
  const int64_t shared = c.add_media("Shared/2019/IMG_1.HEIC");
  db::set_setting(*c.state.db->lock_write(), "sync_shared_root", root.string());
  const fs::path local_thumbnail = c.thumbnails() / fmt::format("{}.jpg", local);
  const fs::path cache = root / ".velvio" / "thumbnails";
  const fs::path shared_thumbnail = cache / "2019" / "IMG_1.HEIC.jpg";
  // Ends in the same `2019/IMG_1.HEIC.jpg` as the real thumbnail, so that a link in place of the
  // file, of its folder or of the whole cache would lead to it if it were followed.
  const fs::path secret = c.dir / "elsewhere" / "2019" / "IMG_1.HEIC.jpg";
  c.write(secret, "secret");

  // Growing the file by `resize_file` writes no data, so even the 256 MiB case takes next to no
  // room where the file system supports holes.
  auto sparse = [&](const fs::path& path, uint64_t size) {
    c.write(path, "");
    fs::resize_file(path, size);
  };
  struct Case {
    const char* name;
    int64_t id;
    // Runs after the loop has emptied and remade both cache folders, so it has to put only its own
    // file or link in place.
    std::function<void()> plant;
    std::string error;  // what the reply says after "Failed to read thumbnail: "; empty: it is read
  } cases[] = {
      {"a sparse 256 MiB file", shared, [&] { sparse(shared_thumbnail, 256u << 20); }, "is larger than any cache file"},
      {"a file one byte too large", local, [&] { sparse(local_thumbnail, services::kMaxCacheFileBytes + 1); },
       "is larger than any cache file"},
      {"a file of the largest size", local, [&] { sparse(local_thumbnail, services::kMaxCacheFileBytes); }, ""},
      {"a link at the file's place", shared,
       [&] {
         // The loop makes only the cache folder, and a link needs its parent to exist. The
         // expected text is that of ELOOP, which an open that must not follow links gives when the
         // last part of the path is one.
         fs::create_directories(shared_thumbnail.parent_path());
         fs::create_symlink(secret, shared_thumbnail);
       },
       "Too many levels of symbolic links"},
      {"a link on the way", shared, [&] { fs::create_directory_symlink(secret.parent_path(), cache / "2019"); },
       "Not a directory"},
      {"the cache folder a link", shared,
       [&] {
         // The link needs the name to be free. `remove` deletes only an empty folder, which the
         // cache is at this point.
         fs::remove(cache);
         fs::create_directory_symlink(secret.parent_path().parent_path(), cache);
       },
       "is not a real folder under"},
  };
  for (const Case& t : cases) {
    // `remove_all` deletes a link itself and not what it leads to, so the file under `elsewhere`
    // is still there for the next case.
    fs::remove_all(root / ".velvio");
    fs::remove_all(c.thumbnails());
    fs::create_directories(cache);
    fs::create_directories(c.thumbnails());
    t.plant();
    if (t.error.empty()) {
      // Base64 turns each started group of three bytes into four characters, and adding 2 before
      // the division rounds up: 4 bytes give 4 * (6 / 3) = 8, the length of "YWJjZA==" in the test
      // above.
      EXPECT_EQ(c.ok("get_thumbnail_data", {{"mediaId", t.id}}).get<std::string>().size(),
                std::string("data:image/jpeg;base64,").size() + 4 * ((services::kMaxCacheFileBytes + 2) / 3))
          << t.name;
      continue;
    }
    const std::string error = c.error("get_thumbnail_data", {{"mediaId", t.id}});
    EXPECT_THAT(error, testing::StartsWith("Failed to read thumbnail: ")) << t.name;
    EXPECT_THAT(error, testing::HasSubstr(t.error)) << t.name;
  }
}

TEST(ThumbnailCommands, PendingCountsAndTheOneTimeFailureReset) {
  ThumbnailCatalogue c;
  int64_t failed_photo = c.add_media("f.jpg");
  int64_t failed_video = c.add_media("f.mp4", "video");
  int64_t deleted = c.add_media("d.jpg");
  int64_t with_thumb = c.add_media("t.jpg");
  int64_t video_done = c.add_media("v.mp4", "video");
  c.add_media("empty.jpg", "photo", 0);
  // Of the six rows, three stay pending: d.jpg is deleted, v.mp4 has its thumbnail and its
  // metadata mark, and empty.jpg, added with 0 as its third argument, is not counted.
  c.set("thumbnail_failed = TRUE", fmt::format("id IN ({}, {}, {})", failed_photo, failed_video, deleted));
  c.set("is_deleted = TRUE", fmt::format("id = {}", deleted));
  c.set("thumbnail_generated = TRUE", fmt::format("id IN ({}, {})", with_thumb, video_done));
  c.set("metadata_extracted = TRUE", fmt::format("id = {}", video_done));

  // First call: the failure marks of items without a thumbnail are cleared (deleted rows too).
  EXPECT_EQ(c.ok("get_thumbnail_pending_count"), 3);  // f.jpg, f.mp4 and t.jpg (EXIF not read)
  // This count does not filter on `is_deleted`, so zero also proves that d.jpg lost its mark.
  EXPECT_EQ(c.count("thumbnail_failed = TRUE"), 0);
  EXPECT_EQ(db::get_setting(*c.state.db->lock_read(), "reset_failed_for_placeholder_v1"), "done");
  // Both flags are needed to take f.jpg out of the count: a failed photo whose metadata is still
  // to be read stays pending. That leaves f.mp4 and t.jpg.
  c.set("thumbnail_failed = TRUE, metadata_extracted = TRUE", fmt::format("id = {}", failed_photo));
  EXPECT_EQ(c.ok("get_thumbnail_pending_count"), 2);  // no second reset
  EXPECT_EQ(c.count("thumbnail_failed = TRUE"), 1);

  EXPECT_EQ(c.ok("get_preview_pending_count"), 1);  // photos that have a thumbnail: t.jpg
  // The only mark at this point is on a photo, and the command counts and clears those of videos
  // alone.
  EXPECT_EQ(c.ok("reset_video_thumbnail_failures"), 0);
  c.set("thumbnail_failed = TRUE", fmt::format("id = {}", failed_video));
  EXPECT_EQ(c.ok("reset_video_thumbnail_failures"), 1);
  EXPECT_EQ(c.count("thumbnail_failed = TRUE"), 1);  // the photo keeps its mark
}

TEST(ThumbnailCommands, AnyOtherMarkerValueNeverResets) {
  ThumbnailCatalogue c;
  c.set("thumbnail_failed = TRUE", fmt::format("id = {}", c.add_media("f.jpg")));
  // The marker holds the reset back by being present, whatever its text: "later" works just as
  // "done" does.
  db::set_setting(*c.state.db->lock_write(), "reset_failed_for_placeholder_v1", "later");
  EXPECT_EQ(c.ok("get_thumbnail_pending_count"), 1);  // EXIF still pending
  EXPECT_EQ(c.count("thumbnail_failed = TRUE"), 1);
}

// Thumbnails made or removed behind the catalogue's back: reconcile marks the ones on disk.
TEST(ThumbnailCommands, ReconcileMarksThumbnailsFoundOnDisk) {
  ThumbnailCatalogue c;
  EXPECT_EQ(c.ok("reconcile_thumbnails"), nullptr);  // no candidates: no thread, no event
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(c.add_media(fmt::format("{}.jpg", i)));
  EXPECT_EQ(c.ok("reconcile_thumbnails"), nullptr);
  // The command has already replied, so the rows may be read only after this event.
  auto complete = c.events->wait_for("reconcile-thumbnails-complete");
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->dump(), R"({"fixed":0,"total":3})");

  c.write(c.thumbnails() / fmt::format("{}.jpg", ids[1]), "x");
  c.ok("reconcile_thumbnails");
  // The first run's event is still recorded, so the wait is for a second one, found at index 1
  // below. The total is again 3 because the first run marked nothing.
  ASSERT_TRUE(c.events->wait_for_count("reconcile-thumbnails-complete", 2));
  EXPECT_EQ(c.events->payloads("reconcile-thumbnails-complete")[1].dump(), R"({"fixed":1,"total":3})");
  EXPECT_EQ(c.row(ids[1], "thumbnail_generated, thumbnail_failed"), Json::parse("[1, 0]"));
  EXPECT_EQ(c.row(ids[0], "thumbnail_generated")[0], 0);
}

TEST(ThumbnailCommands, ReconcileMarksInBatchesAndStopsAtAFailedOne) {
  ThumbnailCatalogue c;
  {
    // One transaction spares a commit for each of the 1201 rows. The block ends it and gives the
    // connection back before the trigger is made and the command runs.
    auto conn = c.state.db->lock_write();
    db::Transaction tx(*conn);
    for (int i = 0; i < 1201; ++i) {
      int64_t id = db::insert_media(*conn, {c.source, (c.dir / fmt::format("p{}.jpg", i)).string(), "p.jpg", 10,
                                            std::nullopt, "photo", std::nullopt});
      c.write(c.thumbnails() / fmt::format("{}.jpg", id), "");
    }
    tx.commit();
  }
  // The 700th row refuses the change: the second batch of 500 fails, the third is not tried.
  c.execute(
      "CREATE TRIGGER refuse BEFORE UPDATE OF thumbnail_generated ON media WHEN NEW.id = 700 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  c.ok("reconcile_thumbnails");
  auto complete = c.events->wait_for("reconcile-thumbnails-complete");
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->dump(), R"({"fixed":1201,"total":1201})");
  // 1201 rows make batches of 500, 500 and 201. Rows 501 to 699 come before the refused one but
  // are undone with their batch, so only ids 1 to 500 stay marked. `fixed` in the event counts the
  // thumbnails found on disk, not the rows changed.
  EXPECT_EQ(c.count("thumbnail_generated = TRUE"), 500);
  EXPECT_EQ(c.count("thumbnail_generated = TRUE AND id <= 500"), 500);
}

TEST(ThumbnailCommands, ResetThumbnailsDeletesCacheFilesAndResetsRows) {
  ThumbnailCatalogue c;
  int64_t a = c.add_media("a.jpg"), b = c.add_media("b.jpg"), v = c.add_media("v.mp4", "video");
  int64_t trashed = c.add_media("t.jpg");
  c.add_media("untouched.jpg");
  c.set("thumbnail_generated = TRUE", fmt::format("id IN ({}, {}, {})", a, b, trashed));
  c.set("thumbnail_failed = TRUE, preview_generated = TRUE", fmt::format("id = {}", v));
  c.set("is_deleted = TRUE", fmt::format("id = {}", trashed));
  // b's thumbnail was already removed behind the catalogue's back.
  c.write(c.thumbnails() / fmt::format("{}.jpg", a), "x");
  // The three files from here on must survive: only names ending in lower-case `.jpg` directly in
  // the folder are deleted, not in its subfolders.
  c.write(c.thumbnails() / "7.JPG", "x");
  c.write(c.thumbnails() / "notes.txt", "x");
  c.write(c.thumbnails() / "sub" / "8.jpg", "x");
  c.write(c.previews() / fmt::format("{}.jpg", a), "x");
  fs::path root = c.dir / "Shared";
  // In the shared root both cache folders go as a whole, previews included, while other files in
  // `.velvio` stay. The catalogue's own previews are kept.
  c.write(root / ".velvio" / "thumbnails" / "2019" / "x.jpg.jpg", "x");
  c.write(root / ".velvio" / "previews" / "x.jpg.jpg", "x");
  c.write(root / ".velvio" / "keep.txt", "x");
  db::set_setting(*c.state.db->lock_write(), "sync_shared_root", root.string());

  EXPECT_EQ(c.ok("reset_thumbnails"), 3);  // a, b and v; not the trashed row
  EXPECT_FALSE(fs::exists(c.thumbnails() / fmt::format("{}.jpg", a)));
  for (const char* kept : {"7.JPG", "notes.txt", "sub/8.jpg"}) EXPECT_TRUE(fs::exists(c.thumbnails() / kept)) << kept;
  EXPECT_TRUE(fs::exists(c.previews() / fmt::format("{}.jpg", a)));
  EXPECT_FALSE(fs::exists(root / ".velvio" / "thumbnails"));
  EXPECT_FALSE(fs::exists(root / ".velvio" / "previews"));
  EXPECT_TRUE(fs::exists(root / ".velvio" / "keep.txt"));
  // The failure mark is cleared as well, but the preview flag keeps its value.
  EXPECT_EQ(c.row(v, "thumbnail_generated, thumbnail_failed, preview_generated"), Json::parse("[0, 0, 1]"));
  EXPECT_EQ(c.row(trashed, "thumbnail_generated")[0], 1);
  // These are a, b, v and untouched.jpg; the trashed row keeps its flag and is not counted.
  EXPECT_EQ(c.ok("get_thumbnail_pending_count"), 4);  // the reset items are pending again
}

TEST(ThumbnailCommands, EnsurePreviewMakesAMissingPreview) {
  ThumbnailCatalogue c;
  EXPECT_EQ(c.error("ensure_preview", {{"mediaId", 42}}), "Media not found: 42");
  test::write_plain_jpeg(c.dir / "a.jpg", 64, 32);
  int64_t id = c.add_media("a.jpg");
  fs::path preview = c.previews() / fmt::format("{}.jpg", id);
  EXPECT_EQ(c.ok("ensure_preview", {{"mediaId", id}}), preview.string());
  EXPECT_GT(fs::file_size(preview), 100u);
  // Text that no encoder would write shows whether the second call makes the preview anew or
  // leaves the file it finds.
  c.write(preview, "already here");
  EXPECT_EQ(c.ok("ensure_preview", {{"mediaId", id}}), preview.string());
  EXPECT_EQ(read_all(preview), "already here");
  // The command makes the file without touching the row's preview flags, so both are still 0 after
  // a success.
  EXPECT_EQ(c.row(id, "preview_generated, preview_failed"), Json::parse("[0, 0]"));

  int64_t gone = c.add_media("gone.jpg");
  EXPECT_THAT(c.error("ensure_preview", {{"mediaId", gone}}),
              testing::StartsWith("Preview generation failed: Source file does not exist: "));
}

// A picture that none of our decoders reads goes to ffmpeg, which a crafted file can keep busy for
// minutes: the run is stopped at its time limit, decodes a bounded number of pixels, and the
// failure is remembered until the file changes, so showing the picture again costs nothing.
TEST(ThumbnailCommands, APictureOnlyFfmpegCouldReadCostsOneBoundedRunUntilItChanges) {
  ThumbnailCatalogue c;
  test::TempDir bin;
  const fs::path calls = bin / "calls.txt";
  // Each run appends its arguments as one line. `exec` puts `sleep` in the shell's own process, so
  // ending that process at the time limit leaves no child behind.
  c.write(bin / "ffmpeg", "#!/bin/sh\necho \"$@\" >> \"" + calls.string() + "\"\nexec sleep 600\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  c.state.ffmpeg_bin_dir = bin.path();
  // Long enough for the stand-in to start and note its call on a busy machine.
  services::ScopedPhotoFfmpegTimeLimit limit(std::chrono::seconds(2));

  // The signature makes the file look like a PNG, while the zeros after it hold no picture to
  // decode.
  const std::string png_signature = "\x89PNG\r\n\x1a\n";
  c.write(c.dir / "broken.png", png_signature + std::string(4096, '\0'));
  const int64_t id = c.add_media("broken.png");
  // Before the first run there is no file, which gives an empty list, so the size is the number of
  // runs so far.
  auto runs = [&] {
    std::ifstream in(calls);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  EXPECT_THAT(c.error("ensure_preview", {{"mediaId", id}}), testing::StartsWith("Preview generation failed: "));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_THAT(runs()[0], testing::HasSubstr("-max_pixels"));
  EXPECT_THAT(c.error("ensure_preview", {{"mediaId", id}}), testing::StartsWith("Preview generation failed: "));
  EXPECT_EQ(runs().size(), 1u) << "the failure was not remembered";

  // Size and contents both change, from 8 + 4096 = 4104 bytes to 8 + 8192 = 8200, so the
  // remembered failure no longer applies.
  c.write(c.dir / "broken.png", png_signature + std::string(8192, '\0'));
  EXPECT_THAT(c.error("ensure_preview", {{"mediaId", id}}), testing::StartsWith("Preview generation failed: "));
  EXPECT_EQ(runs().size(), 2u) << "a changed file is tried again";
}
