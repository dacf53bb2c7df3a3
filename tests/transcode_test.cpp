#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "services/transcode.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "support/media_rows.h"
#include "support/process.h"

using namespace velvio;
using velvio::test::AppFixture;
namespace fs = std::filesystem;

namespace {

void write_bytes(const fs::path& path, size_t count) { std::ofstream(path, std::ios::binary) << std::string(count, 'x'); }

// ffmpeg and ffprobe stand-ins in a bin folder of their own, which becomes the state's ffmpeg
// folder: used before those on PATH.
class FakePrograms {
 public:
  explicit FakePrograms(AppState& state) { state.ffmpeg_bin_dir = folder_.path(); }
  // A shell script named `name` with `body`.
  void add(const std::string& name, const std::string& body) {
    const fs::path path = folder_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }

 private:
  test::TempDir folder_;
};

struct VideoFixture : AppFixture {
  int64_t add_video(const fs::path& path) {
    auto conn = state.db->lock_write();
    return test::add_media_row(*conn, {.path = path.string(), .type = "video"});
  }
  fs::path transcoded(int64_t id) { return dir / "Velvio" / "transcoded" / (std::to_string(id) + ".mp4"); }
  std::vector<double> percents() {
    std::vector<double> out;
    for (const auto& p : events->payloads("transcode-progress")) out.push_back(p["percent"].get<double>());
    return out;
  }
  Json id_args(int64_t id) { return {{"mediaId", id}}; }
};

// A one-second MPEG-4 Part 2 clip with sound and odd dimensions.
fs::path make_clip(const fs::path& folder) {
  const fs::path clip = folder / "clip.avi";
  auto made = platform::Command("ffmpeg")
                  .args({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=161x121:rate=25:duration=1", "-f", "lavfi",
                         "-i", "sine=frequency=440:duration=1", "-c:v", "mpeg4", "-c:a", "mp2", "-shortest"})
                  .arg(clip.string())
                  .output();
  if (!made.success()) throw std::runtime_error("test clip: " + made.error_text());
  return clip;
}

// An ffprobe stand-in that prints `source` for the source and `output` for a ".part" file.
std::string fake_probe(const std::string& source, const std::string& output) {
  return "for last; do :; done\ncase \"$last\" in *.part) echo '" + output + "';; *) echo '" + source + "';; esac\n";
}

}  // namespace

TEST(Transcode, ProgressLines) {
  const int64_t ten_seconds = 10'000'000;
  struct Case {
    std::string_view line;
    int64_t duration;
    std::optional<double> percent;
  } cases[] = {
      {"out_time_us=2500000", ten_seconds, 25},
      {"out_time_us=12000000", ten_seconds, 99},
      {"out_time_us=+2500000", ten_seconds, 25},
      {"out_time_us= 2500000 ", ten_seconds, 25},
      {"out_time_us=-500000", ten_seconds, -5},
      {"out_time_us=N/A", ten_seconds, std::nullopt},
      {"out_time_us=", ten_seconds, std::nullopt},
      {"out_time_us=12x", ten_seconds, std::nullopt},
      {"out_time_ms=2500000", ten_seconds, std::nullopt},
      {"OUT_TIME_US=2500000", ten_seconds, std::nullopt},
      {"out_time_us=2500000", 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(services::progress_percent(c.line, c.duration), c.percent) << c.line;
}

TEST(Transcode, DurationFromProbeOutput) {
  struct Case {
    std::string_view output;
    int64_t us;
  } cases[] = {
      {"1.500000\n", 1'500'000}, {"  60.04 ", 60'040'000}, {"N/A\n", 0},        {"", 0},
      {"nan", 0},                {"1e30", INT64_MAX},      {"-1e30", INT64_MIN}, {"12 s", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(services::parse_duration_us(c.output), c.us) << c.output;
}

TEST(Transcode, TimeLimitGrowsWithTheDuration) {
  using std::chrono::minutes;
  EXPECT_EQ(services::transcode_time_limit(0), minutes(10));
  EXPECT_EQ(services::transcode_time_limit(30'000'000), minutes(10));
  EXPECT_EQ(services::transcode_time_limit(3'600'000'000), minutes(600));
  EXPECT_GE(services::transcode_time_limit(INT64_MAX), minutes(600));
}

// A header may claim any duration (136 years and more): the limit stops at one week, reached at
// a 16.8-hour video, and still reads as whole seconds in the failure text.
TEST(Transcode, TimeLimitStopsAtOneWeek) {
  using std::chrono::hours;
  const int64_t hour_us = 3'600'000'000;
  EXPECT_EQ(services::transcode_time_limit(hour_us * 168 / 10 - 1'000'000), hours(168) - std::chrono::seconds(10));
  EXPECT_EQ(services::transcode_time_limit(hour_us * 168 / 10), hours(168));
  EXPECT_EQ(services::transcode_time_limit(hour_us * 168 / 10 + 1), hours(168));
  EXPECT_EQ(services::transcode_time_limit(hour_us * 24 * 365 * 136), hours(168));
  EXPECT_EQ(services::transcode_time_limit(INT64_MAX), hours(168));
}

TEST(Transcode, TranscodesToH264AndAacWithEvenDimensions) {
  VideoFixture f;
  const int64_t id = f.add_video(make_clip(f.dir.path()));
  // While ffmpeg runs (at its first progress event), another thread can use the catalogue. The
  // waiting thread is detached, so a lock held here fails the check instead of hanging the test.
  int progress_events = 0;
  bool catalogue_free = false;
  f.events->set_hook([&](const std::string& event) {
    if (event != "transcode-progress" || ++progress_events != 2) return;
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    std::thread([db = f.state.db, done] {
      { auto read = db->lock_read(); }
      { auto write = db->lock_write(); }
      done->set_value();
    }).detach();
    catalogue_free = ready.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  const std::string out = f.ok("transcode_video", f.id_args(id)).get<std::string>();
  EXPECT_EQ(out, f.transcoded(id).string());
  EXPECT_FALSE(fs::exists(out + ".part"));

  auto probe = platform::Command("ffprobe")
                   .args({"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0"})
                   .arg(out)
                   .output();
  EXPECT_NE(probe.standard_output.find("h264,162,122"), std::string::npos) << probe.standard_output;
  EXPECT_NE(probe.standard_output.find("aac"), std::string::npos) << probe.standard_output;

  const auto percents = f.percents();
  ASSERT_GE(percents.size(), 2u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  for (size_t i = 1; i + 1 < percents.size(); ++i) {
    EXPECT_LE(percents[i], 99);
    EXPECT_GE(percents[i], percents[i - 1]);
  }
  EXPECT_TRUE(catalogue_free);
  EXPECT_TRUE(f.ok("has_transcoded_video", f.id_args(id)).get<bool>());
  EXPECT_EQ(f.ok("get_transcoded_path", f.id_args(id)), out);
}

TEST(Transcode, FailuresLeaveNoFileAndNoCompletion) {
  VideoFixture f;
  const fs::path corrupt = f.dir / "corrupt.mp4";
  std::ofstream(corrupt) << std::string(5000, '\x42');
  const fs::path empty = f.dir / "empty.mp4";
  std::ofstream{empty};
  struct Case {
    fs::path source;
    std::string error_start;
  } cases[] = {
      {corrupt, "Transcode failed: ffmpeg transcode failed: "},
      {empty, "Transcode failed: Source file is empty (may be cloud-only OneDrive file): " + empty.string()},
      {f.dir / "gone.mp4", "Transcode failed: Cannot access source file: " + (f.dir / "gone.mp4").string()},
  };
  for (const Case& c : cases) {
    const int64_t id = f.add_video(c.source);
    EXPECT_TRUE(f.error("transcode_video", f.id_args(id)).starts_with(c.error_start)) << c.source;
    EXPECT_FALSE(fs::exists(f.transcoded(id))) << c.source;
    EXPECT_FALSE(fs::exists(f.transcoded(id).string() + ".part")) << c.source;
    EXPECT_TRUE(f.ok("get_transcoded_path", f.id_args(id)).is_null());
  }
  for (double percent : f.percents()) EXPECT_NE(percent, 100);
  EXPECT_EQ(f.error("transcode_video", f.id_args(9999)), "Media not found: 9999");
}

// The size rules of an existing file: transcode_video reuses more than 1000 bytes, the queries
// accept 1000 or more, and a file they refuse is deleted. The source is missing, so a transcode
// that does not reuse the file fails.
TEST(Transcode, ExistingFileSizeRules) {
  VideoFixture f;
  struct Case {
    size_t size;
    bool reused;
    bool valid;
  } cases[] = {{1001, true, true}, {1000, false, true}, {999, false, false}};
  for (const Case& c : cases) {
    const int64_t id = f.add_video(f.dir / ("missing-" + std::to_string(c.size) + ".avi"));
    fs::create_directories(f.transcoded(id).parent_path());
    write_bytes(f.transcoded(id), c.size);
    EXPECT_EQ(f.ok("has_transcoded_video", f.id_args(id)).get<bool>(), c.valid) << c.size;
    EXPECT_EQ(fs::exists(f.transcoded(id)), c.valid) << c.size;
    if (c.valid) {
      EXPECT_EQ(f.ok("get_transcoded_path", f.id_args(id)), f.transcoded(id).string());
    }
    auto reply = f.invoke("transcode_video", f.id_args(id));
    EXPECT_EQ(reply.ok, c.reused) << c.size;
    EXPECT_EQ(fs::exists(f.transcoded(id)), c.reused) << c.size;
  }
  EXPECT_TRUE(f.events->payloads("transcode-progress").empty());
}

TEST(Transcode, FakeFfmpegOutcomes) {
  VideoFixture f;
  FakePrograms fakes(f.state);
  const fs::path args_file = f.dir / "ffmpeg-args";
  // Records its arguments, reports progress, writes $SIZE bytes to the last argument.
  const std::string ffmpeg = "printf '%s\\n' \"$@\" > '" + args_file.string() +
                             "'\nfor last; do :; done\n"
                             "echo out_time_us=500000\necho out_time_us=N/A\n"
                             "head -c \"$SIZE\" /dev/zero > \"$last\"\n";
  fakes.add("ffmpeg", ffmpeg);

  struct Case {
    std::string probe;  // what ffprobe prints
    size_t size;        // bytes that ffmpeg writes
    std::optional<std::string> error;
    std::vector<double> percents;
  } cases[] = {
      {"N/A", 5000, std::nullopt, {0, 100}},
      {"1.0", 5000, std::nullopt, {0, 50, 100}},
      {"1.0", 999, "Transcode failed: Transcoding produced empty or invalid file. Source may be a cloud-only OneDrive file.",
       {0, 50}},
      {"1.0", 1000, std::nullopt, {0, 50, 100}},
  };
  fs::path source;
  for (const Case& c : cases) {
    source = f.dir / ("video-" + std::to_string(&c - cases) + ".mov");
    write_bytes(source, 10);
    fakes.add("ffprobe", fake_probe(c.probe, "1.0"));
    test::ScopedEnv size("SIZE", std::to_string(c.size).c_str());
    f.events = std::make_shared<test::RecordingEventSink>();
    f.state.events = f.events;
    const int64_t id = f.add_video("\\\\?\\" + source.string());
    auto reply = f.invoke("transcode_video", f.id_args(id));
    EXPECT_EQ(reply.ok, !c.error) << c.size;
    if (c.error) {
      EXPECT_EQ(reply.error, *c.error);
    }
    EXPECT_EQ(fs::exists(f.transcoded(id)), !c.error) << c.size;
    EXPECT_FALSE(fs::exists(f.transcoded(id).string() + ".part"));
    EXPECT_EQ(f.percents(), c.percents) << c.probe << " " << c.size;
  }
  // The long-path prefix is gone before ffmpeg sees the source.
  const std::string args = test::read_text(args_file);
  EXPECT_TRUE(args.starts_with("-y\n-i\n" + source.string() + "\n-vf\npad=ceil(iw/2)*2:ceil(ih/2)*2\n")) << args;
}

// Each run writes its own part file, so a run still going elsewhere never writes into another's;
// an output whose duration cannot be read back (torn, as when its writer is killed) is refused
// and removed, and so is the shared part file of earlier versions.
TEST(Transcode, EachRunWritesItsOwnPartAndKeepsOnlyWholeOutputs) {
  VideoFixture f;
  FakePrograms fakes(f.state);
  const fs::path names = f.dir / "part-names";
  fakes.add("ffmpeg", "for last; do :; done\necho \"$last\" >> '" + names.string() +
                           "'\nhead -c 5000 /dev/zero > \"$last\"\n");
  const fs::path source = f.dir / "video.mov";
  write_bytes(source, 10);
  const int64_t id = f.add_video(source);
  fs::create_directories(f.transcoded(id).parent_path());
  write_bytes(f.transcoded(id).string() + ".part", 5000);  // as a killed run of an earlier version left it

  fakes.add("ffprobe", fake_probe("1.0", "N/A"));
  EXPECT_TRUE(f.error("transcode_video", f.id_args(id)).starts_with("Transcode failed: ")) << "torn output accepted";
  EXPECT_FALSE(fs::exists(f.transcoded(id)));
  fakes.add("ffprobe", fake_probe("1.0", "1.0"));
  EXPECT_EQ(f.ok("transcode_video", f.id_args(id)), f.transcoded(id).string());

  std::vector<std::string> written;
  std::istringstream lines(test::read_text(names));
  for (std::string line; std::getline(lines, line);) written.push_back(line);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0], written[1]);
  for (const auto& entry : fs::directory_iterator(f.transcoded(id).parent_path())) {
    EXPECT_EQ(entry.path(), f.transcoded(id)) << "left behind";
  }
}

// ffmpeg's messages run to thousands of characters, the cause somewhere in the middle: the
// error names the cause first and stays short; the whole output goes to the log.
TEST(Transcode, AFailureNamesTheCauseFirstAndLogsTheRest) {
  VideoFixture f;
  FakePrograms fakes(f.state);
  test::LogCapture log;
  fakes.add("ffprobe", fake_probe("1.0", "1.0"));
  fakes.add("ffmpeg",
             "i=0; while [ $i -lt 80 ]; do echo \"  configuration line $i: --enable-something-long-$i\" >&2; "
             "i=$((i+1)); done\n"
             "echo 'video.mov: Invalid data found when processing input' >&2\n"
             "i=0; while [ $i -lt 30 ]; do echo \"  Stream #0:$i: Video: h264 1920x1080\" >&2; i=$((i+1)); done\n"
             "exit 1\n");
  const fs::path source = f.dir / "video.mov";
  write_bytes(source, 10);
  const std::string error = f.error("transcode_video", f.id_args(f.add_video(source)));
  EXPECT_TRUE(error.starts_with("Transcode failed: ffmpeg transcode failed: video.mov: Invalid data found when "
                                "processing input"))
      << error;
  EXPECT_LT(error.size(), 200u) << error;
  EXPECT_NE(log.text().find("configuration line 79"), std::string::npos);
  EXPECT_NE(log.text().find("Stream #0:29"), std::string::npos);
}
