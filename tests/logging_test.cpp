/*
 * Checks a logger from three sides: the text of a formatted line, the filter that decides which
 * level and target pass, and what ends up in the log file. The file tests direct the output into a
 * temporary folder, log a few lines and read the whole file back as one string. The configuration
 * outlives a single call, so the tests that change it hold a guard that restores the default at
 * scope end. The last test joins this to database start-up, whose messages must reach the same
 * file in order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/logging.h"
#include "core/error.h"
#include "db/database.h"
#include "support/temp_dir.h"
#include "core/log_targets.h"

using namespace velvio;
using velvio::test::ScopedEnv;
using velvio::test::TempDir;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Puts the logger back to its default (info, standard error only) after a test.
struct LoggerReset {
  // As a destructor this also runs when a failed ASSERT leaves the test early, so one failure does
  // not carry its filter or file over into the next test.
  ~LoggerReset() { log::configure({}); }
};

// timegm reads the fields as UTC, so the result does not depend on the machine's time zone. The
// extra 731 ms show that a line cuts the fraction off and does not round it: 09:15:02.731 has to
// print as 09:15:02Z.
std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(731);
}

}  // namespace

TEST(Logging, LineFormat) {
  struct Case {
    log::Level level;
    const char* message;
    const char* expected;
  } cases[] = {
      {log::Level::Info, "Opening database at: /x/velvio.db",
       "[2025-03-01T09:15:02Z INFO  velvio_lib::db] Opening database at: /x/velvio.db\n"},
      {log::Level::Warn, "w", "[2025-03-01T09:15:02Z WARN  velvio_lib::db] w\n"},
      {log::Level::Error, "e", "[2025-03-01T09:15:02Z ERROR velvio_lib::db] e\n"},
      {log::Level::Debug, "d", "[2025-03-01T09:15:02Z DEBUG velvio_lib::db] d\n"},
      {log::Level::Trace, "t", "[2025-03-01T09:15:02Z TRACE velvio_lib::db] t\n"},
      {log::Level::Info, "first\nsecond", "[2025-03-01T09:15:02Z INFO  velvio_lib::db] first\n    second\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::format_line(at(2025, 3, 1, 9, 15, 2), c.level, log::target::kDb, c.message), c.expected);
  }
  // Only the presence of an escape sequence is checked, so the choice of colours can change
  // without touching this test.
  auto coloured = log::format_line(at(2025, 3, 1, 9, 15, 2), log::Level::Info, "t", "m", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

TEST(Logging, FilterLevelsAndTargets) {
  LoggerReset reset;
  log::configure({"info", false, std::nullopt, false});
  EXPECT_TRUE(log::enabled(log::Level::Info, log::target::kDb));
  EXPECT_FALSE(log::enabled(log::Level::Debug, log::target::kDb));
  // The entry for a target beats the general level: the scanner logs under velvio_lib::services
  // and passes at debug, while the database target stays at warn and loses its info lines.
  log::configure({"warn,velvio_lib::services=debug", false, std::nullopt, false});
  EXPECT_FALSE(log::enabled(log::Level::Info, log::target::kDb));
  EXPECT_TRUE(log::enabled(log::Level::Debug, log::target::kScanner));
  EXPECT_FALSE(log::enabled(log::Level::Trace, log::target::kScanner));
  log::configure({"off", false, std::nullopt, false});
  EXPECT_FALSE(log::enabled(log::Level::Error, "x"));
}

TEST(Logging, LogFileIsEmptiedAtEveryStartAndGetsEveryLine) {
  LoggerReset reset;
  TempDir dir;
  ScopedEnv appdata("LOCALAPPDATA", dir.path().c_str());
  ScopedEnv filter(log::kFilterVariable, "debug");
  auto file = dir / "Velvio" / "velvio.log";

  // Both environment variables must be set before this call, which takes the folder and the filter
  // from them. The second call below empties the file, which is why "first start" must not be
  // found.
  log::init_logging();
  log::info("velvio_lib::test", "first start");
  log::init_logging();
  log::debug("velvio_lib::test", "second start\nwith two lines");
  log::trace("velvio_lib::test", "not written");

  std::string text = read_file(file);
  EXPECT_EQ(text.find("first start"), std::string::npos);
  EXPECT_NE(text.find(" DEBUG velvio_lib::test] second start\n    with two lines\n"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
}

// A deliberately dropped error leaves its reason and its own text at debug level, and nothing above it.
TEST(Logging, LetGoWritesTheReasonAndTheCaughtErrorAtDebugLevel) {
  LoggerReset reset;
  TempDir dir;
  // let_go receives only the reason, so the error's own text has to come from the exception being
  // handled. That is why the call sits inside the catch block.
  auto drop = [](auto error) {
    try {
      throw error;
    } catch (...) {
      let_go("the folder may be gone");
    }
  };
  const auto file = dir / "let_go.log";
  log::configure({"debug", false, file, false});
  drop(Error("Cannot open", {"no such folder"}));
  drop(42);
  let_go("outside any catch");
  std::string text = read_file(file);
  EXPECT_NE(text.find(" DEBUG velvio_lib] Let go: the folder may be gone: Cannot open: no such folder\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] Let go: the folder may be gone: an error of unknown type\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] Let go: outside any catch: no error\n"), std::string::npos) << text;

  // Configuring the same path again drops the earlier lines, and let_go's debug line does not pass
  // at info, so the file must end up empty.
  log::configure({"info", false, file, false});
  drop(Error("Cannot open"));
  EXPECT_EQ(read_file(file), "");
}

TEST(Logging, DatabaseStartWritesItsTwoLines) {
  LoggerReset reset;
  TempDir dir;
  ScopedEnv appdata("LOCALAPPDATA", dir.path().c_str());
  log::init_logging();
  auto db = db::init_database();
  std::string text = read_file(dir / "Velvio" / "velvio.log");
  auto opening = text.find("INFO  velvio_lib::db] Opening database at: " + (dir / "Velvio" / "velvio.db").string());
  auto done = text.find("INFO  velvio_lib::db] Database initialized successfully with read/write connections");
  // npos is the largest size_t, so without these two checks a second line that never came would
  // still satisfy the order test below.
  ASSERT_NE(opening, std::string::npos);
  ASSERT_NE(done, std::string::npos);
  EXPECT_LT(opening, done);
  EXPECT_NE(text.find("Database migrated to version 15"), std::string::npos);
}
