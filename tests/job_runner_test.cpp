// The job runner: one run per kind, the flag released and the completion sent once on every path,
// stopping between items, joining at shutdown, and the connection taken from the given Database.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "services/duplicates.h"
#include "services/gps_backfill.h"
#include "services/jobs/job_runner.h"
#include "services/jobs/pool.h"
#include "services/phash_job.h"
#include "services/thumbnails/thumbnail_job.h"
#include "support/app_fixture.h"

using namespace velvio;
using namespace velvio::services;

namespace {

// The completion calls of the jobs made by it: their failure texts, and whether the flag of
// `kind` was still held at that moment.
struct Completions {
  std::mutex mutex;
  std::vector<std::optional<std::string>> failures;
  bool flag_held_at_completion = false;

  Job job(std::string name, std::optional<JobKind> kind, std::function<void(JobContext&)> work) {
    return Job{std::move(name), kind, std::move(work),
               [this, kind](const AppState& app, const std::optional<std::string>& failure) {
                 std::lock_guard lock(mutex);
                 failures.push_back(failure);
                 if (kind && app_runner && app_runner->running(*kind)) flag_held_at_completion = true;
               }};
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return failures.size();
  }
  JobRunner* app_runner = nullptr;
};

// Blocks the calling job until the runner asks it to stop.
void wait_for_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace

// A second start of a running kind is refused; whatever the work throws, the flag is free again
// before the one completion call, which carries the failure's text.
TEST(JobRunner, OneRunPerKindAndAThrowingRunReleasesItsFlagAndCompletesOnce) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string failure;
  } cases[] = {{"a std::exception", [] { throw std::runtime_error("boom"); }, "boom"},
               {"anything else", [] { throw 42; }, "Thrown job stopped by an unexpected failure"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::AppFixture app;
    JobRunner runner;
    Completions done;
    done.app_runner = &runner;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(runner.start(app.state, done.job("Thrown job", JobKind::HashGeneration, [&, released](JobContext&) {
      released.wait();
      c.fail();
    })));
    EXPECT_TRUE(runner.running(JobKind::HashGeneration));
    EXPECT_FALSE(runner.start(app.state, done.job("Second", JobKind::HashGeneration, [](JobContext&) {})));
    EXPECT_FALSE(runner.run_here(app.state, done.job("Second", JobKind::HashGeneration, [](JobContext&) {})));
    EXPECT_FALSE(runner.running(JobKind::DuplicateScan));  // other kinds are free

    release.set_value();
    runner.stop_all();  // joins
    EXPECT_FALSE(runner.running(JobKind::HashGeneration));
    EXPECT_FALSE(done.flag_held_at_completion);
    ASSERT_EQ(done.failures, (std::vector<std::optional<std::string>>{c.failure}));
    EXPECT_TRUE(runner.run_here(app.state, done.job("Again", JobKind::HashGeneration, [](JobContext&) {})));
    EXPECT_EQ(done.count(), 2u);
  }
}

// A stop request reaches a running job's token: a long job ends at its next item, releases its
// flag and completes normally.
TEST(JobRunner, AStopEndsALongJobBetweenItems) {
  test::AppFixture app;
  JobRunner runner;
  Completions done;
  done.app_runner = &runner;
  constexpr int kItems = 1'000'000;
  std::atomic<int> begun{0};
  std::promise<void> started;
  ASSERT_TRUE(runner.start(app.state, done.job("Long job", JobKind::GpsExtraction, [&](JobContext& job) {
    for (int i = 0; i < kItems && !job.stop_requested(); ++i) {
      if (++begun == 10) {
        started.set_value();
        wait_for_stop(job.stop);  // the tenth item lasts until the stop
      }
    }
  })));
  started.get_future().wait();
  runner.stop_all();
  EXPECT_EQ(begun.load(), 10);
  EXPECT_FALSE(runner.running(JobKind::GpsExtraction));
  EXPECT_EQ(done.failures, (std::vector<std::optional<std::string>>{std::nullopt}));
}

// The pool skips the items not begun once a stop is requested.
TEST(JobRunner, ThePoolSkipsTheItemsLeftAfterAStop) {
  constexpr size_t kItems = 100'000;
  constexpr size_t kStopAt = 10;
  std::stop_source stop;
  std::atomic<size_t> begun{0};
  for_each_on_pool(kItems, stop.get_token(), [&](size_t) {
    if (++begun == kStopAt) stop.request_stop();
  });
  // Only the items some worker had already begun when the stop came may follow it.
  EXPECT_GE(begun.load(), kStopAt);
  EXPECT_LE(begun.load(), kStopAt + 2 * std::max(2u, std::thread::hardware_concurrency()));
}

// A stopped job handles no item and still ends with its one completion event.
TEST(JobRunner, StoppedJobsLeaveTheirItemsPendingAndComplete) {
  struct Case {
    const char* complete_event;
    std::function<Job()> make;
    const char* pending_count;
  } cases[] = {{"thumbnail-complete", [] { return media_processing_job(500); }, "get_thumbnail_pending_count"},
               {"hash-complete", [] { return hash_generation_job(kUnlimitedHashBatch); }, "get_phash_pending_count"},
               {"gps-extraction-complete", [] { return gps_backfill_job(1000); }, "get_gps_pending_count"},
               {"duplicate-scan-complete", [] { return duplicate_scan_job(5); }, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complete_event);
    test::AppFixture app;
    // Ten photos waiting for a thumbnail, ten waiting for a hash and a position, all with one hash.
    app.state.db->lock_write()->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
        "INSERT INTO media (file_path, file_name, file_size, media_type, thumbnail_generated, metadata_extracted, "
        "perceptual_hash) SELECT '/p/' || i || '.jpg', i || '.jpg', 10, 'photo', i > 10, i > 10, "
        "CASE WHEN i > 10 THEN NULL ELSE 'AAAAAAAAAAA' END FROM n");
    const Json pending_before = c.pending_count ? app.ok(c.pending_count) : Json();
    std::stop_source stop;
    stop.request_stop();
    ASSERT_TRUE(app.state.jobs->run_here(app.state, c.make(), stop.get_token()));
    if (c.pending_count) {
      EXPECT_EQ(app.ok(c.pending_count), pending_before);
    }
    EXPECT_EQ(app.ok("get_duplicate_stats")["total_groups"], 0);
    EXPECT_EQ(app.events->payloads(c.complete_event).size(), 1u);
  }
}

// stop_all, and the runner going with the last state that holds it, stop and join every run: jobs,
// plain runs, and a run that one of them spawns while it is being stopped.
TEST(JobRunner, ShutdownStopsAndJoinsRunningJobs) {
  test::AppFixture app;
  Completions done;
  std::atomic<int> ended{0};
  auto blocking = [&](JobContext& job) {
    wait_for_stop(job.stop);
    ++ended;
  };
  {
    JobRunner runner;
    ASSERT_TRUE(runner.start(app.state, done.job("Flagged", JobKind::DuplicateScan, blocking)));
    ASSERT_TRUE(runner.start(app.state, done.job("Unflagged", std::nullopt, blocking)));
    ASSERT_TRUE(runner.start(app.state, done.job("Unflagged", std::nullopt, blocking)));
    runner.spawn([&](std::stop_token stop) {
      wait_for_stop(stop);
      runner.spawn([&](std::stop_token later) {
        wait_for_stop(later);
        ++ended;
      });
      ++ended;
    });
    runner.stop_all();
    EXPECT_EQ(ended.load(), 5);
    EXPECT_EQ(done.count(), 3u);
    EXPECT_FALSE(runner.running(JobKind::DuplicateScan));
  }
  {
    AppState state = app.state;
    state.jobs = std::make_shared<JobRunner>();
    ASSERT_TRUE(state.jobs->start(state, done.job("Owned", JobKind::DuplicateScan, blocking)));
  }  // the state, the runner's only holder, goes
  EXPECT_EQ(ended.load(), 6);
  EXPECT_EQ(done.count(), 4u);
}

// A job's connection opens on the file of the Database it was given, with no data folder to find.
TEST(JobRunner, AJobConnectsToTheDatabaseItWasGiven) {
  test::TempDir dir;
  std::ofstream(dir / "a-file") << "x";
  test::ScopedEnv no_data_folder("LOCALAPPDATA", (dir / "a-file").c_str());  // get_db_path() would fail
  AppState state;
  const std::filesystem::path file = dir / "elsewhere.db";
  state.db = db::init_database_at(file);
  state.db->lock_write()->execute_batch("INSERT INTO settings (key, value) VALUES ('marker', 'here')");
  JobRunner runner;
  std::optional<std::string> seen;
  std::string opened_file;
  bool same_connection = false;
  Job job{"Reader", std::nullopt,
          [&](JobContext& job) {
            db::Connection& conn = job.connection();
            opened_file = sqlite3_db_filename(conn.handle(), "main");
            seen = conn.query_text("SELECT value FROM settings WHERE key = 'marker'");
            same_connection = &job.connection() == &conn;
          },
          [](const AppState&, const std::optional<std::string>& failure) { EXPECT_EQ(failure, std::nullopt); }};
  ASSERT_TRUE(runner.start(state, std::move(job)));
  runner.stop_all();
  EXPECT_EQ(opened_file, file.string());
  EXPECT_EQ(seen, "here");
  EXPECT_TRUE(same_connection);
}
