#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "db/settings.h"
#include "services/gps_backfill.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/thumbnail.h"
#include "services/thumbnails/thumbnail_job.h"
#include "support/exif_fixtures.h"
#include "support/faulty_system.h"
#include "support/files.h"
#include "support/full_catalogue.h"
#include "support/image_fixtures.h"
#include "support/media_catalogue.h"
#include "support/process.h"
#include "platform/cloud_files.h"
#include "platform/file_io.h"
#include "utils/shared_root.h"

using namespace velvio;
using namespace velvio::services;
using velvio::test::ascii_tag;
using velvio::test::MediaCatalogue;
using velvio::test::ScopedEnv;
using velvio::test::TempDir;
using velvio::test::write_text;
namespace fs = std::filesystem;

namespace {

// The two path helpers only compute where a cache file belongs and do not check that it exists.
// They hold for items outside a shared root.
struct JobCatalogue : MediaCatalogue {
  fs::path thumbnail_of(int64_t id) { return dir / "Velvio" / "thumbnails" / (std::to_string(id) + ".jpg"); }
  fs::path preview_of(int64_t id) { return dir / "Velvio" / "previews" / (std::to_string(id) + ".jpg"); }

  // Ties a local row to its number on the server. Queued changes name the item by that number, so
  // a test that expects outbox rows must call this before the batch.
  void set_remote_id(int64_t id, int64_t remote) {
    execute(fmt::format("INSERT INTO sync_id_map (entity_type, local_id, remote_id) VALUES ('media', {}, {})", id,
                        remote));
  }
  void set_setting(const std::string& key, const std::string& value) {
    db::set_setting(*state.db->lock_write(), key, value);
  }

  // Starts a batch through the command and waits for its completion event.
  Json run_batch(const Json& args = Json::object()) {
    // Counted before the start: a short batch may complete before `invoke` returns, and a count
    // taken later would then wait for an event that never comes. Earlier batches of the same
    // catalogue are left out in the same way.
    size_t before = events->payloads("thumbnail-complete").size();
    auto reply = invoke("generate_thumbnails", args);
    // The helper returns a value, so it cannot use the ASSERT macros; the exception ends the test
    // as a failure instead.
    if (!reply.ok) throw std::runtime_error(reply.error);
    if (!events->wait_for_count("thumbnail-complete", before + 1)) throw std::runtime_error("no thumbnail-complete");
    return events->payloads("thumbnail-complete").back();
  }

  // A multiset leaves the order of the rows open but still tells one queued change from two equal
  // ones.
  std::multiset<std::string> outbox() {
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare("SELECT action_type || ' ' || payload_json FROM sync_outbox");
    std::multiset<std::string> out;
    while (stmt.step()) out.insert(stmt.get_text(0));
    return out;
  }
};

// Marks a file as an online-only placeholder; false where the file system has no user attributes.
bool make_online_only(const fs::path& path) {
  // The file has to exist before an attribute can be set on it.
  write_text(path, "placeholder");
  // 6 is the length of the text without its terminating zero, and the flags value 0 creates the
  // attribute or replaces it.
  return setxattr(path.c_str(), platform::kCloudAttributesXattr, "0x1000", 6, 0) == 0;
}

// Sorted, so that a comparison does not depend on the order in which the events came; repeated
// values are kept and would show up.
std::vector<int64_t> completed_values(const std::vector<Json>& progress) {
  std::vector<int64_t> out;
  for (const auto& p : progress) out.push_back(p["completed"].get<int64_t>());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ThumbnailJob, MixedFolderFillsEveryProcessingColumn) {
  JobCatalogue c;
  c.set_setting("sync_enabled", "true");
  test::write_jpeg_with_exif(c.dir / "exif.jpg",
                             {ascii_tag("Exif.Image.Make", "Canon"), ascii_tag("Exif.Photo.DateTimeOriginal", "2021:07:04 09:15:00")});
  int64_t exif = c.add_media("exif.jpg");
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=40x20", "-frames:v", "1", (c.dir / "plain.png").string()}));
  int64_t png = c.add_media("plain.png");
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=64x48:rate=5", "-pix_fmt", "yuv420p",
                                (c.dir / "clip.mp4").string()}));
  int64_t video = c.add_media("clip.mp4", "video");
  // Text under a picture's name still ends with a thumbnail and counts as generated; only the
  // missing file below counts as failed.
  write_text(c.dir / "broken.jpg", "this is no picture");
  int64_t broken = c.add_media("broken.jpg");
  int64_t gone = c.add_media("gone.jpg");
  test::write_plain_jpeg(c.dir / "done.jpg");
  int64_t done = c.add_media("done.jpg");
  // The row says the thumbnail exists although no file does. The item is still in the batch, for
  // its EXIF data and its preview, and the missing thumbnail file is later proof that it was not
  // made again.
  c.execute(fmt::format("UPDATE media SET thumbnail_generated = TRUE WHERE id = {}", done));
  test::write_plain_jpeg(c.dir / "existing.jpg");
  int64_t existing = c.add_media("existing.jpg");
  // The opposite case: the file is there but the row is not marked. The job must take it over
  // without writing to it.
  write_text(c.thumbnail_of(existing), "kept as it is");
  fs::create_directories(c.dir / "OneDrive");
  test::write_plain_jpeg(c.dir / "OneDrive" / "od.jpg");
  int64_t onedrive = c.add_media("OneDrive/od.jpg");
  bool have_cloud = make_online_only(c.dir / "cloud.jpg");
  int64_t cloud = c.add_media("cloud.jpg");
  // Without user attributes the file would be an ordinary unreadable one, so its row is removed
  // and the expected numbers below drop by one.
  if (!have_cloud) c.execute(fmt::format("DELETE FROM media WHERE id = {}", cloud));
  c.set_remote_id(exif, 501);
  c.set_remote_id(done, 502);
  // The missing file gets a server number too, so that the absence of a queued change for it is
  // due to its failure and not to a missing mapping.
  c.set_remote_id(gone, 503);

  Json summary = c.run_batch();
  // Nine rows with the online-only file: 7 generated, 1 failed and 1 skipped. The 7 include the
  // item already marked and the one whose file was found on disk.
  const int64_t n = have_cloud ? 9 : 8;
  EXPECT_EQ(summary["total"], n);
  EXPECT_EQ(summary["generated"], 7);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_EQ(summary["skipped_cloud"], have_cloud ? 1 : 0);
  const std::string gone_path = (c.dir / "gone.jpg").string();
  EXPECT_EQ(summary["errors"], Json::array({gone_path + ": Source file does not exist: " + gone_path}));

  auto progress = c.events->payloads("thumbnail-progress");
  EXPECT_THAT(progress, testing::Contains(Json{{"total", n}, {"completed", 0}, {"failed", 0}, {"current_file", ""}}));
  // `completed` reaches the full total, so it counts failed and skipped items as well as generated
  // ones.
  EXPECT_THAT(progress, testing::Contains(Json{{"total", n}, {"completed", n}, {"failed", 1}, {"current_file", ""}}));
  // The OneDrive file the batch read is handed back afterwards.
  EXPECT_THAT(progress, testing::Contains(Json{
                            {"total", n}, {"completed", n}, {"failed", 1}, {"current_file", "Dehydrating OneDrive files..."}}));

  const std::string columns = "thumbnail_generated, thumbnail_failed, metadata_extracted";
  // The EXIF date is stored with dashes in its date part: "2021:07:04" becomes "2021-07-04".
  EXPECT_EQ(c.row(exif, columns + ", camera_make, date_taken"),
            Json::parse(R"([1, 0, 1, "Canon", "2021-07-04 09:15:00"])"));
  for (int64_t id : {png, broken, done, existing, onedrive}) EXPECT_EQ(c.row(id, columns), Json::parse("[1, 0, 1]")) << id;
  EXPECT_EQ(c.row(video, columns), Json::parse("[1, 0, 0]"));  // videos get no EXIF reading
  // The metadata mark is set even though there was nothing to read; otherwise the missing file
  // would stay pending for its EXIF data.
  EXPECT_EQ(c.row(gone, columns), Json::parse("[0, 1, 1]"));
  if (have_cloud) {
    EXPECT_EQ(c.row(cloud, columns), Json::parse("[0, 0, 0]"));  // stays pending
  }

  for (int64_t id : {exif, png, video, broken, onedrive}) EXPECT_GT(fs::file_size(c.thumbnail_of(id)), 100u) << id;
  EXPECT_FALSE(fs::exists(c.thumbnail_of(done)));  // already made: not redone
  std::ifstream kept(c.thumbnail_of(existing));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept as it is");
  // The item already marked gets its preview here although its thumbnail is left alone, so the two
  // are decided separately.
  for (int64_t id : {exif, png, done, existing}) EXPECT_TRUE(fs::exists(c.preview_of(id))) << id;
  EXPECT_FALSE(fs::exists(c.preview_of(video)));

  // The first picture queues two changes, one for its EXIF fields and one for its thumbnail.
  // Generated items without a server number queue nothing.
  EXPECT_EQ(c.outbox(), (std::multiset<std::string>{
                            R"(media_update {"fields":{"camera_make":"Canon","date_taken":"2021-07-04 09:15:00"},"remote_id":501})",
                            R"(media_update {"fields":{"thumbnail_regenerated":true},"remote_id":501})",
                            R"(media_update {"fields":{"thumbnail_regenerated":true},"remote_id":502})"}));
}

TEST(ThumbnailJob, OutboxRowsOnlyWhileSyncIsEnabled) {
  // The setting is compared exactly: "True" with a capital leaves sync off, just as "false" does.
  for (const char* setting : {"true", "false", "True", ""}) {
    JobCatalogue c;
    if (*setting) c.set_setting("sync_enabled", setting);
    test::write_jpeg_with_exif(c.dir / "a.jpg", {ascii_tag("Exif.Image.Model", "X100")});
    c.set_remote_id(c.add_media("a.jpg"), 9);
    EXPECT_EQ(c.run_batch()["generated"], 1);
    // With sync on, one row carries the camera model and one announces the thumbnail.
    EXPECT_EQ(c.outbox().size(), std::string(setting) == "true" ? 2u : 0u) << setting;
  }
}

TEST(ThumbnailJob, ErrorListProgressPointsAndAnEmptySecondBatch) {
  JobCatalogue c;
  for (int i = 0; i < 25; ++i) c.add_media("missing" + std::to_string(i) + ".jpg");
  Json summary = c.run_batch();
  EXPECT_EQ(summary["failed"], 25);
  EXPECT_EQ(summary["generated"], 0);
  // The list of errors stops at ten, while `failed` goes on counting all 25.
  EXPECT_EQ(summary["errors"].size(), 10u);
  // Progress is sent at the start, after each tenth item and at the end: 25 items give 0, 10, 20
  // and 25.
  EXPECT_EQ(completed_values(c.events->payloads("thumbnail-progress")), (std::vector<int64_t>{0, 10, 20, 25}));

  // Failed items are not offered again: the next batch is empty and sends no progress.
  size_t progress_before = c.events->payloads("thumbnail-progress").size();
  // An explicit null is accepted for the batch size. An empty batch still sends its completion
  // event, without which `run_batch` would throw.
  EXPECT_EQ(c.run_batch({{"batchSize", nullptr}}).dump(),
            R"({"total":0,"generated":0,"failed":0,"skipped_cloud":0,"errors":[]})");
  EXPECT_EQ(c.events->payloads("thumbnail-progress").size(), progress_before);
  EXPECT_EQ(c.run_batch({{"batchSize", 0}})["total"], 0);
}

TEST(ThumbnailJob, SecondStartIsRefusedWhileARunIsGoing) {
  JobCatalogue c;
  test::write_plain_jpeg(c.dir / "a.jpg");
  c.add_media("a.jpg");
  std::mutex gate;
  // While the test holds this mutex, the hook stops the job inside its first progress event, so
  // the second start surely meets a running job.
  std::unique_lock held(gate);
  c.events->set_hook([&](const std::string& event) {
    // The lock is taken and released at once: it serves only to wait until the test lets go, and
    // later progress events pass straight through.
    if (event == "thumbnail-progress") std::lock_guard wait(gate);
  });
  ASSERT_TRUE(c.invoke("generate_thumbnails").ok);
  // This can succeed with the job held only because the event is recorded before the hook runs.
  ASSERT_TRUE(c.events->wait_for("thumbnail-progress"));
  EXPECT_EQ(c.invoke("generate_thumbnails", {{"batchSize", 5}}).error, "Media processing already in progress");
  // Must come before the wait for completion, as the job cannot go on while the mutex is held.
  held.unlock();
  ASSERT_TRUE(c.events->wait_for_count("thumbnail-complete", 1));
  EXPECT_EQ(c.events->payloads("thumbnail-complete")[0]["generated"], 1);
  EXPECT_EQ(c.run_batch()["total"], 0);  // the flag is down once the completion event is out
}

// Online-only files at the lowest ids must not hold the job up: a batch made only of them is
// followed, in the same run, by the items after them.
TEST(ThumbnailJob, ABatchOfSkippedItemsGoesOnById) {
  JobCatalogue c;
  if (!make_online_only(c.dir / "cloud1.jpg") || !make_online_only(c.dir / "cloud2.jpg")) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  // Added first, so these two have the lowest ids and fill a batch of two by themselves. They stay
  // pending, so a search that began again at the lowest id would find the same pair each time.
  c.add_media("cloud1.jpg");
  c.add_media("cloud2.jpg");
  test::write_plain_jpeg(c.dir / "local.jpg");
  int64_t local = c.add_media("local.jpg");
  Json summary = c.run_batch({{"batchSize", 2}});
  // The summary covers the whole run and not one batch: two skipped in the first, one generated in
  // the second, three in total.
  EXPECT_EQ(summary.dump(), R"({"total":3,"generated":1,"failed":0,"skipped_cloud":2,"errors":[]})");
  EXPECT_EQ(c.row(local, "thumbnail_generated")[0], 1);
}

TEST(ThumbnailJob, AnExceptionInOneItemIsThatItemsFailure) {
  JobCatalogue c;
  for (const char* name : {"ok.jpg", "throws.jpg", "odd.jpg"}) {
    test::write_plain_jpeg(c.dir / name);
    c.add_media(name);
  }
  // Starts from the ordinary workers and replaces only the one under test, so previews and EXIF
  // reading go on as usual.
  MediaWorkers workers = media_workers(std::nullopt);
  workers.thumbnail = [](const fs::path& source, const fs::path& destination, bool force, SharedDecode*) {
    if (source.filename() == "throws.jpg") throw std::runtime_error("boom");
    // Only a catch-all handler stops this one. Having no message of its own, it is reported below
    // as "unexpected failure".
    if (source.filename() == "odd.jpg") throw 42;  // not even a std::exception
    generate_thumbnail(source, destination, force, std::nullopt);
  };
  // The job is over when `run_here` returns, so the flag and the event can be checked without
  // waiting.
  ASSERT_TRUE(c.state.jobs->run_here(c.state, media_processing_job(500, workers)));
  EXPECT_FALSE(c.state.jobs->running(JobKind::MediaProcessing));
  Json summary = c.events->payloads("thumbnail-complete").at(0);
  EXPECT_EQ(summary["generated"], 1);
  EXPECT_EQ(summary["failed"], 2);
  EXPECT_THAT(summary["errors"].get<std::vector<std::string>>(),
              testing::UnorderedElementsAre((c.dir / "throws.jpg").string() + ": boom",
                                            (c.dir / "odd.jpg").string() + ": unexpected failure"));
}

// A full thumbnail disk (or one that fails to write) is no fault of the items: they stay pending,
// and the next batch, once there is room, makes their thumbnails.
TEST(ThumbnailJob, AFullThumbnailDiskLeavesTheItemsPending) {
  JobCatalogue c;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    test::write_plain_jpeg(c.dir / name);
    c.add_media(name);
  }
  Json summary;
  {
    test::FaultySystem full(test::FaultySystem::disk_full(c.dir / "Velvio" / "thumbnails"));
    summary = c.run_batch();
  }
  EXPECT_EQ(summary["failed"], 2);
  EXPECT_EQ(summary["errors"].size(), 2u);
  summary = c.run_batch();
  // Both items are offered again, unlike those whose source file is missing, which are marked as
  // failed and drop out.
  EXPECT_EQ(summary["total"], 2);
  EXPECT_EQ(summary["generated"], 2);
  EXPECT_TRUE(fs::exists(c.thumbnail_of(1)));
}

// On a full disk every item is generated, failed or skipped, once; and each failure says why, also
// when the thumbnail folder cannot be made in a catalogue folder that is read-only.
TEST(ThumbnailJob, OnAFullDiskTheCountsAddUpAndEachErrorSaysWhy) {
  enum class Full { ThumbnailDisk, CatalogueDisk, ReadOnlyFolder };
  for (const Full full : {Full::ThumbnailDisk, Full::CatalogueDisk, Full::ReadOnlyFolder}) {
    SCOPED_TRACE(full == Full::ThumbnailDisk ? "thumbnail disk" : full == Full::CatalogueDisk ? "catalogue disk" : "read-only folder");
    // Each kind of fault gets its own catalogue, so no row or cache file of one case is left to
    // affect the next.
    JobCatalogue c;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
      test::write_plain_jpeg(c.dir / name);
      c.add_media(name);
    }
    Json summary;
    if (full == Full::ThumbnailDisk) {
      // Declared inside the branch, the fault covers the batch alone and is gone before the
      // checks.
      test::FaultySystem disk(test::FaultySystem::disk_full(c.dir / "Velvio" / "thumbnails"));
      summary = c.run_batch();
    } else if (full == Full::CatalogueDisk) {
      test::FullCatalogueDisk disk;
      summary = c.run_batch();
    } else {
      // The folder has to be gone first: the fault strikes when a folder is made, and with the
      // folder in place there would be no such call to refuse.
      fs::remove_all(c.dir / "Velvio" / "thumbnails");
      // An injected EACCES also works when the tests run as root, whom read-only permission bits
      // would not stop.
      test::FaultySystem read_only({test::FaultySystem::Call::MakeFolder, c.dir / "Velvio" / "thumbnails", EACCES});
      summary = c.run_batch();
    }
    // The counts must add up to the total: 0 generated and 3 failed, with no item counted twice or
    // left out.
    EXPECT_EQ(summary["total"], 3);
    EXPECT_EQ(summary["generated"], 0);
    EXPECT_EQ(summary["failed"], 3);
    ASSERT_EQ(summary["errors"].size(), 3u);
    // Two of the reasons are the system's texts for ENOSPC and EACCES; the one in the middle is
    // SQLite's own message for a full disk.
    const std::string reason = full == Full::ThumbnailDisk   ? ": No space left on device"
                               : full == Full::CatalogueDisk ? ": database or disk is full"
                                                             : ": Permission denied";
    // Only the end is compared, because what precedes the reason differs from item to item.
    for (const auto& error : summary["errors"]) EXPECT_TRUE(error.get<std::string>().ends_with(reason)) << error;
  }
}

// The page learns of each thumbnail as it is made: the first one's event comes while the batch
// still works on the second.
TEST(ThumbnailJob, EachThumbnailIsAnnouncedBeforeTheBatchEnds) {
  JobCatalogue c;
  test::write_plain_jpeg(c.dir / "first.jpg");
  const int64_t first = c.add_media("first.jpg");
  test::write_plain_jpeg(c.dir / "second.jpg");
  const int64_t second = c.add_media("second.jpg");
  // Atomic because the worker that sets it may run on another thread than the one that reads it.
  std::atomic<bool> announced_first{false};
  MediaWorkers workers = media_workers(std::nullopt);
  workers.thumbnail = [&](const fs::path& source, const fs::path& destination, bool force, SharedDecode*) {
    if (source.filename() == "second.jpg") {
      // Holds the second item until the first is announced. If announcements waited for the end of
      // the batch, none could come while this worker blocks, and the flag would stay false.
      auto ready = c.events->wait_for("thumbnail-ready");
      announced_first = ready && (*ready)["media_ids"] == Json::array({first});
    }
    generate_thumbnail(source, destination, force, std::nullopt);
  };
  ASSERT_TRUE(c.state.jobs->run_here(c.state, media_processing_job(500, workers)));
  EXPECT_TRUE(announced_first);
  // One event may carry several ids, so they are flattened before the comparison, which fixes
  // their order and allows each only once.
  std::vector<int64_t> announced;
  for (const auto& payload : c.events->payloads("thumbnail-ready")) {
    for (const auto& id : payload["media_ids"]) announced.push_back(id.get<int64_t>());
  }
  EXPECT_THAT(announced, testing::ElementsAre(first, second));
  // Nothing may follow the completion event, as the page takes it for the end of the run.
  EXPECT_EQ(c.events->events().back().name, "thumbnail-complete");
}

// Each job releases its flag before its completion event on every path, also when it cannot open
// its catalogue connection.
TEST(BackgroundJobs, AConnectionThatCannotOpenStillReleasesTheFlagAndCompletes) {
  struct Case {
    const char* complete_event;
    JobKind kind;
    // A function and not a finished job, since each pass of the loop builds its job only when it
    // starts it.
    std::function<Job()> make;
  } cases[] = {{"thumbnail-complete", JobKind::MediaProcessing, [] { return media_processing_job(500); }},
               {"gps-extraction-complete", JobKind::GpsExtraction, [] { return gps_backfill_job(1000); }}};
  for (const Case& job : cases) {
    JobCatalogue c;
    // The catalogue's file is replaced by a folder: the open connections go on, a new one fails.
    const fs::path file = c.dir / "elsewhere" / "velvio.db";
    fs::create_directories(file.parent_path());
    // The database must be opened while the path is still a file; this connection keeps working on
    // it after its name is removed.
    c.state.db = db::init_database_at(file);
    fs::remove(file);
    fs::create_directories(file);
    // Set before the start, so that the flag is looked at in the very moment the completion event
    // is sent and not some time after.
    c.events->set_hook([&](const std::string& event) {
      if (event == job.complete_event) {
        EXPECT_FALSE(c.state.jobs->running(job.kind));
      }
    });
    ASSERT_TRUE(c.state.jobs->start(c.state, job.make()));
    ASSERT_TRUE(c.events->wait_for_count(job.complete_event, 1));
    c.state.jobs->stop_all();  // joined: nothing more can be sent
    auto complete = c.events->payloads(job.complete_event);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["total"], 0);
    EXPECT_FALSE(c.state.jobs->running(job.kind));
    // Only the thumbnail summary is checked for its error text here; the other job is held to the
    // single event, the total of 0 and the released flag.
    if (std::string(job.complete_event) == "thumbnail-complete") {
      ASSERT_EQ(complete[0]["errors"].size(), 1u);
      EXPECT_THAT(complete[0]["errors"][0].get<std::string>(),
                  testing::StartsWith("Failed to create database connection: "));
    }
  }
}

namespace {

// Workers that write a stand-in thumbnail for each video without reading it; `before_each` runs
// first, with how many thumbnails were asked for so far (this one included).
MediaWorkers stand_in_video_workers(std::function<void(size_t)> before_each = {}) {
  // The workers are copied into the job, and this function has returned by the time they run. The
  // shared pointer gives all copies one counter and keeps it alive.
  auto calls = std::make_shared<std::atomic<size_t>>(0);
  MediaWorkers workers = media_workers(std::nullopt);
  workers.video_thumbnail = [calls, before_each](const fs::path&, const fs::path& destination) {
    // The increment returns the new value in one atomic step, so each call has its own number,
    // starting at 1, even with several threads.
    const size_t call = ++*calls;
    // The default argument is an empty function, and calling that would throw.
    if (before_each) before_each(call);
    write_text(destination, "thumbnail");
  };
  return workers;
}

}  // namespace

// A run killed (SIGKILL, in a child process) as it begins its second chunk keeps the whole first
// chunk in the catalogue, and the next run makes only the rest.
TEST(ThumbnailJob, AKilledRunKeepsTheChunksItStored) {
  JobCatalogue c;
  // One and a half chunks: if a chunk were 100 items, there would be 150, the kill would come at
  // the 101st and 50 would be left for the second run.
  const size_t count = kThumbnailStoreBatch + kThumbnailStoreBatch / 2;
  for (size_t i = 0; i < count; ++i) c.add_media(fmt::format("clip{:04}.mp4", i), "video");
  // The child is this same test program, started again with a filter that picks the one test
  // below.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  test::ChildProcess child(self, {"--gtest_filter=ThumbnailJobChild.MakesThumbnailsUntilKilled"},
                           {{"VELVIO_THUMBNAIL_CHILD_DIR", c.dir.path().string()}}, c.dir / "child-out.txt",
                           c.dir / "child-err.txt");
  // -1 stands for an end without an exit code. A child that was skipped or ran to its end would
  // return a code of its own, and its output is then shown.
  EXPECT_EQ(child.wait_exit(std::chrono::minutes(5)), -1) << "not killed: " << test::read_text(c.dir / "child-out.txt");
  EXPECT_FALSE(child.running());
  const auto made = [&] { return c.state.db->lock_read()->query_int("SELECT COUNT(*) FROM media WHERE thumbnail_generated"); };
  // Exactly one chunk: the kill comes before the second has stored anything, so a smaller number
  // would mean lost work and a larger one a different chunk size.
  EXPECT_EQ(made(), int64_t(kThumbnailStoreBatch));

  // With -1 as the batch size the run takes all that is pending, here the half chunk the child did
  // not reach.
  ASSERT_TRUE(c.state.jobs->run_here(c.state, media_processing_job(-1, stand_in_video_workers())));
  const Json summary = c.events->payloads("thumbnail-complete").back();
  EXPECT_EQ(summary["total"], int64_t(count - kThumbnailStoreBatch));
  EXPECT_EQ(summary["generated"], int64_t(count - kThumbnailStoreBatch));
  EXPECT_EQ(made(), int64_t(count));
}

// The body of the child process that the test above kills.
TEST(ThumbnailJobChild, MakesThumbnailsUntilKilled) {
  const char* dir = std::getenv("VELVIO_THUMBNAIL_CHILD_DIR");
  // In an ordinary run of the whole suite the variable is not set, and the test must not go on to
  // kill the program.
  if (!dir) GTEST_SKIP() << "run only as the child process of ThumbnailJob.AKilledRunKeepsTheChunksItStored";
  ScopedEnv appdata("LOCALAPPDATA", dir);
  AppState state;
  // Opens the parent's catalogue by its path, so what this process commits is what the parent
  // counts afterwards.
  state.db = db::init_database_at(fs::path(dir) / "velvio.db");
  state.sync_state = std::make_shared<SyncState>();
  state.events = std::make_shared<test::RecordingEventSink>();
  state.jobs->run_here(state, media_processing_job(-1, stand_in_video_workers([](size_t call) {
                         // Fires on the first call after a full chunk. SIGKILL cannot be handled,
                         // so no destructor or flush runs and only what is already committed
                         // remains.
                         if (call == kThumbnailStoreBatch + 1) ::raise(SIGKILL);
                       })));
}

TEST(ThumbnailJob, NothingIsWrittenThroughLinksInTheCacheFolders) {
  // A shared `thumbnails` folder that is a link, and a link in place of a subfolder of `previews`:
  // no new file appears where they lead. The job still ends, with the items' failures.
  JobCatalogue c;
  const fs::path root = c.dir / "share";
  c.set_setting("sync_shared_root", root.string());
  fs::create_directories(root / "sub");
  test::write_plain_jpeg(root / "a.jpg");
  test::write_plain_jpeg(root / "sub" / "b.jpg");
  c.add_media("share/a.jpg");
  c.add_media("share/sub/b.jpg");
  const fs::path elsewhere = c.dir / "elsewhere";
  // This folder is the target of the second link and has to exist, which makes it the one entry
  // the check below expects to find.
  fs::create_directories(elsewhere / "previews");
  // A real folder here, so that the link lies one level deeper; the `thumbnails` folder in the
  // next step is itself the link.
  fs::create_directories(root / ".velvio" / "previews");
  fs::create_directory_symlink(elsewhere, root / ".velvio" / "thumbnails");
  fs::create_directory_symlink(elsewhere / "previews", root / ".velvio" / "previews" / "sub");

  // The summary is not looked at, but `run_batch` throws without a completion event, so returning
  // at all shows that the job ended.
  c.run_batch();
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) found.push_back(entry.path().string());
  EXPECT_EQ(found, std::vector<std::string>{(elsewhere / "previews").string()});
  // The way to this preview has no link in it, so it is made as usual: only the linked subfolder
  // is refused, not the whole cache.
  EXPECT_TRUE(fs::exists(root / ".velvio" / "previews" / "a.jpg.jpg"));
}

// Another PC's link in the shared folder to a private photo, and an item the pull catalogued below
// a folder link that leads out: nothing of those files reaches the shared caches, and no EXIF value
// of theirs is queued for the server. A link that stays inside the folder is read as before.
TEST(ThumbnailJob, NothingOfAFileOutsideTheSharedFolderReachesItsCachesOrTheServer) {
  JobCatalogue c;
  const fs::path root = c.dir / "share";
  const fs::path private_folder = c.dir / "private";
  c.set_setting("sync_shared_root", root.string());
  c.set_setting("sync_enabled", "true");
  fs::create_directories(root);
  fs::create_directories(private_folder);
  // The private picture and the shared one carry the same position, so a leak is recognised by the
  // row or server number it appears under and not by its value.
  const auto gps = test::gps_tags("48/1 51/1 2964/100", "N", "2/1 17/1 4000/100", "E");
  test::write_jpeg_with_exif(private_folder / "secret.jpg", gps);
  test::write_jpeg_with_exif(root / "own.jpg", gps);
  fs::create_symlink(private_folder / "secret.jpg", root / "holiday.jpg");
  fs::create_directory_symlink(private_folder, root / "pics");
  fs::create_symlink(root / "own.jpg", root / "again.jpg");
  const int64_t holiday = c.add_media("share/holiday.jpg");
  const int64_t below = c.add_media("share/pics/secret.jpg");
  const int64_t again = c.add_media("share/again.jpg");
  // All three items could queue changes, so the check of the outbox below would notice one for
  // either of the outside files.
  c.set_remote_id(holiday, 701);
  c.set_remote_id(below, 702);
  c.set_remote_id(again, 703);

  const Json complete = c.run_batch();
  // Three rows and no more: own.jpg is in the folder but was not added to the catalogue.
  EXPECT_EQ(complete["generated"], 1);
  EXPECT_EQ(complete["failed"], 2);
  for (int64_t id : {holiday, below}) {
    // The empty latitude shows that the EXIF data was not read either, not just that no thumbnail
    // was made.
    EXPECT_EQ(c.row(id, "thumbnail_generated, thumbnail_failed, gps_latitude"), Json::array({0, 1, nullptr})) << id;
  }
  EXPECT_EQ(c.row(again, "thumbnail_generated"), Json::array({1}));
  std::set<std::string> cached;
  for (const auto& entry : fs::recursive_directory_iterator(root / ".velvio")) {
    // Only files matter; the cache folders themselves may exist.
    if (entry.is_regular_file()) cached.insert(fs::relative(entry.path(), root / ".velvio").string());
  }
  EXPECT_EQ(cached, (std::set<std::string>{"thumbnails/again.jpg.jpg", "previews/again.jpg.jpg"}));
  // Each queued change must belong to 703, the link that stays inside the folder.
  for (const std::string& queued : c.outbox()) EXPECT_NE(queued.find("\"remote_id\":703"), std::string::npos) << queued;

  // Every other maker of the shared caches is refused as well.
  const auto reply = c.invoke("ensure_preview", {{"mediaId", holiday}});
  EXPECT_FALSE(reply.ok);
  EXPECT_THAT(reply.error, testing::HasSubstr("Link leads outside the shared folder"));
  // The refusal comes before anything is written, so not even an empty preview is left behind.
  EXPECT_FALSE(fs::exists(root / ".velvio" / "previews" / "holiday.jpg.jpg"));
}
