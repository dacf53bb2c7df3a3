#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <signal.h>
#include <sys/stat.h>

#include "app/startup.h"
#include "platform/process.h"
#include "services/app_state.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace velvio;
using namespace velvio::platform;
using velvio::test::TempDir;

TEST(Process, ProgramResolution) {
  TempDir bin;
  { std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n"; }
  const std::optional<std::filesystem::path> filled = bin.path(), empty_bin = bin.path() / "nothing-here";
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> dir;
    std::string expected;
  } cases[] = {
      {"ffmpeg", filled, (bin / "ffmpeg").string()},
      {"ffprobe", filled, "ffprobe"},  // not installed there
      {"ffmpeg", empty_bin, "ffmpeg"},
      {"ffmpeg", std::nullopt, "ffmpeg"},
      {"attrib", filled, "attrib"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_program(c.name, c.dir), c.expected) << c.name;
}

// Start-up sets the state's ffmpeg folder from LOCALAPPDATA alone, and hidden commands of that
// state use an ffmpeg installed there before the one on PATH; a state started without the variable
// has no folder, whatever another state holds.
TEST(Process, StartUpPointsHiddenCommandsAtTheBinFolder) {
  TempDir local;
  const auto bin = local / "Velvio" / "bin";
  std::filesystem::create_directories(bin);
  { std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n"; }
  ::chmod((bin / "ffmpeg").c_str(), 0755);
  AppState state, other;
  {
    test::ScopedEnv set("LOCALAPPDATA", local.path().c_str());
    app::fill_ffmpeg_bin_dir(state);
  }
  {
    test::ScopedEnv unset("LOCALAPPDATA", nullptr);
    app::fill_ffmpeg_bin_dir(other);
  }
  EXPECT_EQ(state.ffmpeg_bin_dir, bin);
  EXPECT_EQ(new_hidden_command("ffmpeg", state.ffmpeg_bin_dir).program(), (bin / "ffmpeg").string());
  EXPECT_EQ(new_hidden_command("ffprobe", state.ffmpeg_bin_dir).program(), "ffprobe");  // not installed there
  EXPECT_EQ(other.ffmpeg_bin_dir, std::nullopt);
  EXPECT_EQ(new_hidden_command("ffmpeg", other.ffmpeg_bin_dir).program(), "ffmpeg");
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  auto result = Command("sh").args({"-c", "echo out; echo err >&2; exit 3"}).output();
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.success());
  EXPECT_EQ(result.standard_output, "out\n");
  EXPECT_EQ(result.standard_error, "err\n");

  // Arguments reach the program unchanged, with no shell in between.
  result = Command("printf").args({"%s|", "a b", "$HOME", "'q'"}).output();
  EXPECT_EQ(result.standard_output, "a b|$HOME|'q'|");
  EXPECT_TRUE(result.success());
}

TEST(Process, StandardInputIsEmptyAndLargeOutputDoesNotBlock) {
  EXPECT_EQ(Command("cat").output().standard_output, "");
  auto result = Command("sh").args({"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}).output();
  EXPECT_EQ(result.standard_output.size(), 3000000u);
  EXPECT_EQ(result.standard_error.size(), 3000000u);
}

TEST(Process, ErrorsAndSignals) {
  EXPECT_THROW(Command("velvio-no-such-program").output(), SpawnError);
  auto killed = Command("sh").args({"-c", "kill -9 $$"}).output();
  EXPECT_FALSE(killed.exit_code.has_value());
  auto invalid = Command("sh").args({"-c", "printf 'a\\377b' >&2"}).output();
  EXPECT_EQ(invalid.error_text(), "a\xEF\xBF\xBD" "b");
}

TEST(Process, StreamsOutputLinesAsTheyCome) {
  std::vector<std::string> lines;
  auto result = Command("sh")
                    .args({"-c", "printf 'a=1\\r\\nb=2\\n\\nlast'; echo err >&2; exit 4"})
                    .stream_lines([&](std::string_view line) { lines.emplace_back(line); }, std::nullopt);
  EXPECT_EQ(lines, (std::vector<std::string>{"a=1", "b=2", "", "last"}));
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.standard_error, "err\n");
  EXPECT_TRUE(result.standard_output.empty());
  EXPECT_FALSE(result.timed_out);
}

// A program that outlives its time limit is killed and reported as timed out, not as a success.
TEST(Process, StopsAProgramPastItsTimeLimit) {
  auto result = Command("sh").args({"-c", "echo started; exec sleep 600"}).stream_lines(
      [](std::string_view) {}, std::chrono::milliseconds(100));
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_FALSE(result.success());
}

// Standard error's lines reach their own callback (and the result) ahead of the output lines
// written after them, and a callback may move the time limit: here, a line brings it down from
// ten minutes to a tenth of a second.
TEST(Process, StreamsErrorLinesWhoseCallbackMayMoveTheTimeLimit) {
  std::vector<std::string> lines;
  std::optional<std::chrono::milliseconds> limit = std::chrono::minutes(10);
  auto result = Command("sh")
                    .args({"-c", "echo out; printf 'one\\ntwo\\nstop' >&2; exec sleep 600"})
                    .stream_lines([&](std::string_view line) { lines.push_back("out: " + std::string(line)); },
                                  [&](std::string_view line) {
                                    lines.push_back("err: " + std::string(line));
                                    if (line == "two") limit = std::chrono::milliseconds(100);
                                  },
                                  limit);
  EXPECT_TRUE(result.timed_out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"err: one", "err: two", "out: out"}));
  EXPECT_EQ(result.standard_error, "one\ntwo\nstop");

  lines.clear();
  result = Command("sh").args({"-c", "echo a >&2; echo b; printf c >&2"}).stream_lines(
      [&](std::string_view line) { lines.push_back("out: " + std::string(line)); },
      [&](std::string_view line) { lines.push_back("err: " + std::string(line)); }, std::nullopt);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"err: a", "out: b", "err: c"}));
}

namespace {

// True when no live process has this id (gone, or a zombie waiting for its reaper).
bool process_gone(pid_t pid) {
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

}  // namespace

// A program started here ends with this process, also when it is killed (SIGKILL): nothing is
// left writing its output behind the next run.
TEST(Process, AProgramEndsWhenThisProcessIsKilled) {
  TempDir dir;
  const std::filesystem::path pid_file = dir / "pid";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::optional<pid_t> program;
  {
    test::ChildProcess child(self, {"--gtest_filter=ProcessChild.RunsALongProgram"},
                             {{"VELVIO_PROCESS_CHILD_PID_FILE", pid_file.string()}}, dir / "out.txt", dir / "err.txt");
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file) || !child.running(); }));
    ASSERT_TRUE(child.running()) << test::read_text(dir / "err.txt");
    program = std::stoi(test::read_text(pid_file));
    ::kill(child.pid(), SIGKILL);
    child.wait_exit();
  }
  const bool gone = test::wait_until([&] { return process_gone(*program); }, std::chrono::seconds(10));
  if (!gone) ::kill(*program, SIGKILL);
  EXPECT_TRUE(gone);
}

// The body of the child process that the test above kills while its program runs.
TEST(ProcessChild, RunsALongProgram) {
  const char* pid_file = std::getenv("VELVIO_PROCESS_CHILD_PID_FILE");
  if (!pid_file) GTEST_SKIP() << "run only as the child process of Process.AProgramEndsWhenThisProcessIsKilled";
  const std::string path = pid_file;
  Command("sh").args({"-c", "echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 600"}).arg(path).output();
}

// A limit too far ahead for the clock (past its range when added to now) is no limit at all,
// never one that has passed already.
TEST(Process, TimeLimitsBeyondTheClocksRangeNeverStopAProgram) {
  for (auto limit : {std::chrono::milliseconds(int64_t(1) << 50), std::chrono::milliseconds::max()}) {
    auto result = Command("sh").args({"-c", "echo done"}).stream_lines([](std::string_view) {}, limit);
    EXPECT_FALSE(result.timed_out) << limit.count();
    EXPECT_EQ(result.exit_code, 0) << limit.count();
  }
}
