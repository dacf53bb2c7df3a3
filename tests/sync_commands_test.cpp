// start_sync, stop_sync and get_sync_status with the sync task they start and stop, and the sync
// events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "db/settings.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "sync/events.h"
#include "sync/task.h"

using namespace velvio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The destructor body runs before the AppFixture base is torn down, so the sync task is told to
// stop and is waited for, up to 10 seconds, while the state it works on still exists.
struct SyncFixture : test::AppFixture {
  ~SyncFixture() {
    sync::stop_sync_task(*state.sync_state);
    sync::wait_for_sync_task_end(*state.sync_state, 10s);
  }
  void set(const char* key, const char* value) {
    auto conn = state.db->lock_write();
    db::set_setting(*conn, key, value);
  }
  std::optional<std::string> setting(const char* key) {
    auto conn = state.db->lock_read();
    return db::get_setting(*conn, key);
  }
  SyncState::Task& task() { return *state.sync_state->task; }
  // Stays at 1 however many start_sync calls a test makes, so it is not a count of starts. The
  // task's mutex is held for the read.
  int most_tasks() {
    std::lock_guard lock(task().mutex);
    return task().most;
  }
  bool alive() {
    std::lock_guard lock(task().mutex);
    return task().alive;
  }
};

// Throws from emit, so that the tests can check that the sync event functions keep a sink's
// exception from reaching their caller.
class ThrowingSink : public EventSink {
 public:
  void emit(const std::string&, const Json&) override { throw std::runtime_error("window gone"); }
};

}  // namespace

TEST(SyncCommands, StatusBeforeSyncWasEverStarted) {
  SyncFixture f;
  EXPECT_EQ(f.ok("get_sync_status").dump(),
            R"({"running":false,"connected":false,"last_error":null,"last_change_id":0,"sync_enabled":false})");

  // Only text that is wholly a decimal number within int64 counts. A sign is accepted ("+12" gives
  // 12), while a leading space, a fraction or twenty digits read as 0 instead of failing the
  // command.
  struct Case {
    const char* stored;
    int64_t change_id;
  } cases[] = {{"abc", 0}, {"", 0}, {" 12", 0}, {"12345678901234567890", 0}, {"+12", 12}, {"-3", -3}, {"1.5", 0}};
  for (const auto& tc : cases) {
    f.set("sync_last_change_id", tc.stored);
    EXPECT_EQ(f.ok("get_sync_status")["last_change_id"], tc.change_id) << tc.stored;
  }
  // The flag is compared with the exact text "true"; other spellings of yes count as off.
  for (const char* flag : {"True", "1", "yes"}) {
    f.set("sync_enabled", flag);
    EXPECT_EQ(f.ok("get_sync_status")["sync_enabled"], false) << flag;
  }
  f.set("sync_enabled", "true");
  EXPECT_EQ(f.ok("get_sync_status")["sync_enabled"], true);
}

TEST(SyncCommands, StartTwiceStartsOneTaskAndStopEndsIt) {
  SyncFixture f;
  test::LogCapture log;
  EXPECT_EQ(f.ok("start_sync"), nullptr);
  EXPECT_EQ(f.setting("sync_enabled"), "true");
  EXPECT_TRUE(f.ok("get_sync_status")["running"]);
  EXPECT_TRUE(f.alive());

  EXPECT_EQ(f.ok("start_sync"), nullptr);
  EXPECT_EQ(f.most_tasks(), 1);
  std::string text = log.text();
  // A second message would make the searches from the front and from the back end at different
  // positions.
  EXPECT_EQ(text.find("Sync started"), text.rfind("Sync started"));  // logged once

  EXPECT_EQ(f.ok("stop_sync"), nullptr);
  EXPECT_EQ(f.setting("sync_enabled"), "false");
  EXPECT_FALSE(f.ok("get_sync_status")["running"]);
  // The status already says not running as soon as stop_sync returns, but the task ends in its own
  // time, hence the wait.
  EXPECT_TRUE(sync::wait_for_sync_task_end(*f.state.sync_state, 10s));
  EXPECT_THAT(log.text(), HasSubstr("Sync stopped"));

  // Started again from off: a new task.
  f.ok("start_sync");
  EXPECT_TRUE(f.alive());
}

TEST(SyncCommands, StopKeepsTheLastPollOutcome) {
  SyncFixture f;
  f.ok("start_sync");
  // The task's first cycle finds sync not configured and says so; its next cycle is seconds away.
  ASSERT_TRUE(test::wait_until(
      [&] {
        // Waiting for the first cycle's own error matters: if the test wrote its text earlier,
        // that cycle could still overwrite it. The mutex guards the text against the task.
        std::lock_guard lock(f.state.sync_state->last_error->mutex);
        return f.state.sync_state->last_error->text.has_value();
      },
      10s));
  f.state.sync_state->connected->store(false);
  {
    std::lock_guard lock(f.state.sync_state->last_error->mutex);
    f.state.sync_state->last_error->text = "Network error: refused";
  }
  // Stopping must change only the running state; the error and the connected flag written above
  // have to survive it.
  f.ok("stop_sync");
  Json status = f.ok("get_sync_status");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["last_error"], "Network error: refused");
}

TEST(SyncCommands, CatalogueFailures) {
  SyncFixture f;
  {
    auto conn = f.state.db->lock_write();
    // With the table gone, each command's access to the settings fails. The inner scope gives the
    // write connection back before the commands need the database.
    conn->execute_batch("DROP TABLE settings");
  }
  EXPECT_EQ(f.error("start_sync"), "DB error: no such table: settings");
  EXPECT_FALSE(f.state.sync_state->running->load());
  EXPECT_FALSE(f.alive());  // no task was started

  // Set by hand because the failed start left it false. stop_sync reports the failed write and
  // still clears the flag, so a broken catalogue cannot keep sync marked as running.
  f.state.sync_state->running->store(true);
  EXPECT_EQ(f.error("stop_sync"), "DB error: no such table: settings");
  EXPECT_FALSE(f.state.sync_state->running->load());
  EXPECT_THAT(f.error("get_sync_status"), StartsWith("DB error: "));
}

TEST(SyncCommands, RacingStartsAndStopsNeverLeaveTwoTasks) {
  SyncFixture f;
  // A start just after a stop, while the old task has not reached its stop test yet.
  for (int i = 0; i < 50; ++i) {
    // Each pass ends with sync on and the next begins with another start, so starts meet both a
    // running task and one that was just told to stop.
    f.ok("start_sync");
    f.ok("stop_sync");
    f.ok("start_sync");
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&f, t] {
      // One call in three is a stop, and t shifts which: thread 0 stops at i = 0, 3, 6 and thread
      // 1 at i = 2, 5, 8, so stops on one thread meet starts on another.
      for (int i = 0; i < 100; ++i) f.invoke((i + t) % 3 == 0 ? "stop_sync" : "start_sync");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(f.most_tasks(), 1);
  // The race may end on either command, so a start here gives a known state before the final stop.
  f.ok("start_sync");
  EXPECT_TRUE(f.alive());
  f.ok("stop_sync");
  EXPECT_TRUE(sync::wait_for_sync_task_end(*f.state.sync_state, 10s));
  EXPECT_EQ(f.most_tasks(), 1);
}

TEST(SyncEvents, PayloadsAndUndeliverableEvents) {
  test::RecordingEventSink events;
  sync::emit_sync_progress(events, {"initial_pull", 3, 10, "Downloaded 3 / 10 items"});
  sync::emit_sync_update(events, Json{{"changes_applied", 4}});
  sync::emit_sync_error(events, "Poll changes failed: busy");
  auto all = events.events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "sync-progress");
  // Comparing the dumped text fixes the order of the keys as well as their names and values.
  EXPECT_EQ(all[0].payload.dump(), R"({"phase":"initial_pull","current":3,"total":10,"message":"Downloaded 3 / 10 items"})");
  EXPECT_EQ(all[1].name, "sync-update");
  EXPECT_EQ(all[1].payload.dump(), R"({"changes_applied":4})");
  EXPECT_EQ(all[2].name, "sync-error");
  EXPECT_EQ(all[2].payload.dump(), R"({"error":"Poll changes failed: busy"})");

  ThrowingSink gone;
  EXPECT_NO_THROW(sync::emit_sync_progress(gone, {"reconciling", 0, 0, "Reconciling file paths..."}));
  EXPECT_NO_THROW(sync::emit_sync_error(gone, "x"));
}
