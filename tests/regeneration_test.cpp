/*
 * Runs thumbnail regeneration on a catalogue in a temporary folder and checks the files, database
 * rows, events and queued sync changes it leaves. Most tests go through the
 * regenerate_selected_thumbnails command and wait for its end event before they look at anything,
 * because the work is done by a job. The failure test builds the job itself, so that it can hand
 * in workers that throw. The final test is separate and checks the count of items without a date.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <fmt/format.h>

#include "db/settings.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/regeneration.h"
#include "support/exif_fixtures.h"
#include "support/files.h"
#include "support/media_catalogue.h"
#include "support/wait.h"

using namespace velvio;
using namespace velvio::services;
using velvio::test::AppFixture;
using velvio::test::ascii_tag;
using velvio::test::MediaCatalogue;
using velvio::test::read_text;
using velvio::test::write_text;
namespace fs = std::filesystem;

namespace {

struct RegenCatalogue : MediaCatalogue {
  // The cached files are named by media id and not by the picture's name, so id 7 is "7.jpg" in
  // both folders. With a shared root set, the cache lies elsewhere, as the link test shows.
  fs::path thumbnail_of(int64_t id) { return dir / "Velvio" / "thumbnails" / (std::to_string(id) + ".jpg"); }
  fs::path preview_of(int64_t id) { return dir / "Velvio" / "previews" / (std::to_string(id) + ".jpg"); }

  // Runs a regeneration through the command and waits for its end.
  Json regenerate(const std::vector<int64_t>& ids) {
    // Counted before the command starts, because a test may run several regenerations: waiting for
    // one more than this number keeps an earlier end event from being taken for the new one.
    size_t before = events->payloads("regen-thumbnail-complete").size();
    ok("regenerate_selected_thumbnails", {{"mediaIds", ids}});
    // Throwing stops the test here. Going on would read the last payload of a list that may be
    // empty or hold an older run's result.
    if (!events->wait_for_count("regen-thumbnail-complete", before + 1)) throw std::runtime_error("no end event");
    return events->payloads("regen-thumbnail-complete").back();
  }
  // Returns the queued sync payloads in the order they were added.
  std::vector<std::string> outbox() {
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare("SELECT payload_json FROM sync_outbox ORDER BY id");
    std::vector<std::string> out;
    while (stmt.step()) out.push_back(stmt.get_text(0));
    return out;
  }
};

// JPEG data starts with these three bytes. The tests fill the old files with plain text, so
// passing this check also proves that a file was replaced.
bool is_jpeg(const fs::path& path) { return read_text(path).starts_with("\xFF\xD8\xFF"); }

}  // namespace

TEST(Regeneration, RemakesFilesRereadsExifAndGuessesDates) {
  RegenCatalogue c;
  fs::create_directories(c.dir / "2019-07-04 Party");
  test::write_jpeg_with_exif(c.dir / "dated.jpg",
                             {ascii_tag("Exif.Photo.DateTimeOriginal", "2021:03:04 05:06:07"),
                              ascii_tag("Exif.Image.Make", "Canon"),
                              {"Exif.Photo.PixelXDimension", 4, "16"}});
  test::write_plain_jpeg(c.dir / "2019-07-04 Party" / "plain.jpg");
  // Lies in the same dated folder as plain.jpg, but gets a stored date below, which the folder's
  // date must not replace.
  test::write_plain_jpeg(c.dir / "2019-07-04 Party" / "kept.jpg");
  const int64_t dated = c.add_media("dated.jpg");
  const int64_t plain = c.add_media("2019-07-04 Party/plain.jpg");
  const int64_t kept = c.add_media("2019-07-04 Party/kept.jpg");
  c.execute(fmt::format("UPDATE media SET date_taken = '2000-01-01 00:00:00' WHERE id = {}", kept));
  // Both flags start as TRUE so that the zeros expected later show that the run cleared them.
  c.execute("UPDATE media SET preview_generated = TRUE, thumbnail_failed = TRUE");
  // Only this item gets a remote id, so the outbox may hold a change for it alone, although
  // plain.jpg gets a new date as well.
  c.execute(fmt::format("INSERT INTO sync_id_map (entity_type, local_id, remote_id) VALUES ('media', {}, 500)", dated));
  // The lock is a temporary that ends with this statement, so it is not held while the job works.
  db::set_setting(*c.state.db->lock_write(), "sync_enabled", "true");
  write_text(c.thumbnail_of(dated), "old thumbnail");
  write_text(c.preview_of(dated), "old preview");

  // An id without a row counts in the total only.
  Json end = c.regenerate({dated, plain, kept, 9999});
  EXPECT_EQ(end, (Json{{"completed", 3}, {"failed", 0}, {"total", 4}}));
  auto progress = c.events->payloads("regen-thumbnail-progress");
  // One progress event for each item that has a row, and none for 9999, while the total in each
  // event still counts all four ids.
  ASSERT_EQ(progress.size(), 3u);
  for (const auto& p : progress) EXPECT_EQ(p["total"], 4);

  for (int64_t id : {dated, plain, kept}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_jpeg(c.thumbnail_of(id)));
    EXPECT_TRUE(is_jpeg(c.preview_of(id)));
    EXPECT_EQ(c.row(id, "thumbnail_generated, thumbnail_failed, metadata_extracted, preview_generated"),
              (Json{1, 0, 1, 0}));
  }
  // The EXIF date "2021:03:04 05:06:07" is stored with dashes in its date part.
  EXPECT_EQ(c.row(dated, "date_taken, camera_make"), (Json{"2021-03-04 05:06:07", "Canon"}));
  // Without EXIF the date comes from the folder name "2019-07-04 Party", at midnight.
  EXPECT_EQ(c.row(plain, "date_taken"), (Json{"2019-07-04 00:00:00"}));
  EXPECT_EQ(c.row(kept, "date_taken"), (Json{"2000-01-01 00:00:00"}));  // a stored date stays
  // Only the item the server knows is queued, without dimensions.
  EXPECT_EQ(c.outbox(), (std::vector<std::string>{
                            R"({"fields":{"camera_make":"Canon","date_taken":"2021-03-04 05:06:07",)"
                            R"("thumbnail_regenerated":true},"remote_id":500})"}));
}

TEST(Regeneration, NeverReplacesAFileThroughALinkInTheCache) {
  RegenCatalogue c;
  const fs::path root = c.dir / "share";
  // A shared root moves the cache to the .velvio folder inside it, where folders mirror those of
  // the pictures.
  db::set_setting(*c.state.db->lock_write(), "sync_shared_root", root.string());
  fs::create_directories(root / "sub");
  test::write_plain_jpeg(root / "sub" / "a.jpg");
  const int64_t a = c.add_media("share/sub/a.jpg");
  const fs::path elsewhere = c.dir / "elsewhere";
  // Named as the cache would name the thumbnail of sub/a.jpg, so following the link would hit
  // exactly this file.
  write_text(elsewhere / "a.jpg.jpg", "precious");
  fs::create_directories(root / ".velvio" / "thumbnails");
  // The two links sit at different depths: here a subfolder of the thumbnails is a link, and below
  // it is the whole previews folder.
  fs::create_directory_symlink(elsewhere, root / ".velvio" / "thumbnails" / "sub");
  fs::create_directory_symlink(elsewhere, root / ".velvio" / "previews");

  c.regenerate({a});
  EXPECT_EQ(read_text(elsewhere / "a.jpg.jpg"), "precious");
  // A preview written through its link would land in a new "sub" folder, which the text check
  // above would miss, so the entries are counted too.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

TEST(Regeneration, AFailureKeepsTheOldFilesAndFlags) {
  RegenCatalogue c;
  fs::create_directories(c.dir / "tmp");
  // Sends temporary folders to a place of the test's own, so that the last check can tell whether
  // any were left behind.
  test::ScopedEnv tmpdir("TMPDIR", (c.dir / "tmp").c_str());
  const int64_t photo = c.add_media("photo.jpg");
  const int64_t video = c.add_media("2018/clip.mp4", "video");
  c.execute("UPDATE media SET thumbnail_generated = TRUE, preview_generated = TRUE");
  write_text(c.thumbnail_of(photo), "old thumbnail");
  write_text(c.preview_of(photo), "old preview");
  write_text(c.thumbnail_of(video), "old video thumbnail");
  // The EXIF worker holds this by reference, so it has to outlive the run.
  int exif_reads = 0;
  MediaWorkers workers;
  // Both picture workers fail and the video worker succeeds, so one run shows that a failed item
  // does not stop the next.
  workers.thumbnail = [](const fs::path&, const fs::path&, bool, SharedDecode*) { throw Error("decoder gave up"); };
  workers.preview = [](const fs::path&, const fs::path&, SharedDecode*) { throw Error("no preview"); };
  workers.video_thumbnail = [](const fs::path&, const fs::path& out) { write_text(out, "new video thumbnail"); };
  workers.exif = [&](const std::string&) -> ExifData {
    ++exif_reads;
    throw Error("no EXIF");
  };

  Regeneration run;
  {
    auto conn = c.state.db->lock_read();
    // The read lock ends with this block, before the job writes its results to the same database.
    run.items = {*db::get_media_file(*conn, photo), *db::get_media_file(*conn, video)};
  }
  run.total = 2;
  c.state.jobs->run_here(c.state, regeneration_job(run, workers));

  EXPECT_EQ(c.events->payloads("regen-thumbnail-complete").back(), (Json{{"completed", 1}, {"failed", 1}, {"total", 2}}));
  EXPECT_EQ(read_text(c.thumbnail_of(photo)), "old thumbnail");
  EXPECT_EQ(read_text(c.preview_of(photo)), "old preview");
  // The flags still describe the old files, which are kept, and metadata_extracted reads 1
  // although the thumbnail failed.
  EXPECT_EQ(c.row(photo, "thumbnail_generated, preview_generated, metadata_extracted"), (Json{1, 0, 1}));
  // The video: a new frame, no preview, no EXIF, a date from its folder.
  EXPECT_EQ(read_text(c.thumbnail_of(video)), "new video thumbnail");
  EXPECT_FALSE(fs::exists(c.preview_of(video)));
  EXPECT_EQ(exif_reads, 0);  // the photo's file does not exist, the video is no photo
  // The folder name "2018" gives only a year, so the date becomes its first day.
  EXPECT_EQ(c.row(video, "date_taken, metadata_extracted"), (Json{"2018-01-01 00:00:00", 1}));
  // Nothing of the private working folders is left behind.
  EXPECT_TRUE(fs::is_empty(c.dir / "tmp"));
}

TEST(Regeneration, RefusesToOverlapARunningBatchJob) {
  RegenCatalogue c;
  test::write_plain_jpeg(c.dir / "pending.jpg");
  test::write_plain_jpeg(c.dir / "done.jpg");
  const int64_t pending = c.add_media("pending.jpg");
  const int64_t done = c.add_media("done.jpg");
  // With both flags set this item leaves the batch job nothing to do, which is why it may be
  // regenerated while that job runs.
  c.execute(fmt::format("UPDATE media SET thumbnail_generated = TRUE, metadata_extracted = TRUE WHERE id = {}", done));

  EXPECT_EQ(c.ok("regenerate_selected_thumbnails", {{"mediaIds", Json::array()}}), nullptr);
  // A batch job is running until the test lets it end.
  std::promise<void> release;
  // A shared future can be copied into the job's closure, while a plain one can only be moved. The
  // promise is destroyed before the catalogue, and that also ends the wait, so a test that stops
  // early does not leave the job blocked.
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(c.state.jobs->start(c.state, Job{"held batch", JobKind::MediaProcessing,
                                               [released](JobContext&) { released.wait(); },
                                               [](const AppState&, const std::optional<std::string>&) {}}));
  // One item that still awaits processing is enough to refuse the whole selection.
  EXPECT_EQ(c.error("regenerate_selected_thumbnails", {{"mediaIds", {done, pending}}}),
            "Media processing already in progress");
  EXPECT_EQ(c.regenerate({done})["completed"], 1);  // items the batch job cannot be working on
  release.set_value();
  // Releasing the promise only lets the job go on to its end, so the test waits until it no longer
  // counts as running.
  ASSERT_TRUE(test::wait_until([&] { return !c.state.jobs->running(JobKind::MediaProcessing); }));
  EXPECT_EQ(c.regenerate({pending})["completed"], 1);
  // One event each for done and pending: the empty and the refused call reported no progress.
  EXPECT_EQ(c.events->payloads("regen-thumbnail-progress").size(), 2u);
}

TEST(MissingDateCount, CountsLiveItemsWithoutADate) {
  AppFixture app;
  app.state.db->lock_write()->execute_batch(
      "INSERT INTO media (file_path, file_name, file_size, media_type, date_taken, is_deleted) VALUES "
      "('/p/1', '1', 10, 'photo', NULL, FALSE),"
      "('/p/2', '2', 10, 'video', NULL, FALSE),"
      "('/p/3', '3', 10, 'photo', '2020-01-01 00:00:00', FALSE),"
      "('/p/4', '4', 10, 'photo', '', FALSE),"       // an empty text is not counted
      "('/p/5', '5', 10, 'photo', NULL, TRUE),"      // in the trash
      "('/p/6', '6', 0, 'photo', NULL, FALSE);");    // an empty file
  // Only rows 1 and 2 are left, a photo and a video, so the media type plays no part.
  EXPECT_EQ(app.ok("get_missing_date_count"), 2);
  app.state.db->lock_write()->execute_batch("ALTER TABLE media RENAME TO media_gone");
  // Finding the text at position 0 is a prefix test, so the database may add more after it.
  EXPECT_EQ(app.error("get_missing_date_count").rfind("Database error: no such table: media", 0), 0u);
}
