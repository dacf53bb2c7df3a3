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

// An MP4 box: its 32-bit size, its type and its body.
std::string box(std::string_view type, const std::string& body) {
  const uint32_t size = uint32_t(8 + body.size());
  const char head[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  return std::string(head, 4) + std::string(type) + body;
}

// A movie header of version 0 with the time scale and the duration in its units.
std::string movie_header(uint32_t scale, uint32_t duration) {
  std::string body(100, '\0');
  for (int i = 0; i < 4; ++i) {
    body[12 + i] = char(scale >> (24 - 8 * i));
    body[16 + i] = char(duration >> (24 - 8 * i));
  }
  return box("mvhd", body);
}

// The boxes of a whole MP4 of one second, as ffmpeg lays them out ("+faststart"), the media data
// running to the file's end (a box of size 0): cut anywhere past its index, it stays whole.
std::string whole_mp4() {
  return box("ftyp", "isom\0\0\0\0") + box("moov", movie_header(1000, 1000)) + std::string("\0\0\0\0mdat", 8) +
         std::string(8000, '\0');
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

// The video's duration comes from ffmpeg's description of its input.
TEST(Transcode, DurationFromFfmpegsInputLine) {
  struct Case {
    std::string_view line;
    std::optional<int64_t> us;
  } cases[] = {
      {"  Duration: 00:00:06.01, start: 0.000000, bitrate: 736 kb/s", 6'010'000},
      {"  Duration: 01:02:03.50, start: 0.000000, bitrate: 736 kb/s\r", 3'723'500'000},
      {"Duration: 1000:00:00.00", 3'600'000'000'000},
      {"  Duration: N/A, start: 0.000000, bitrate: N/A", 0},
      {"  Duration: 00:00:06, start: 0.000000", std::nullopt},
      {"  Duration: 00:00:06.1x, start: 0.000000", std::nullopt},
      {"  Duration: -1:00:06.00", std::nullopt},
      {"  Duration: 99999999999:00:06.00", std::nullopt},
      {"    duration        : 00:00:06.01", std::nullopt},
      {"Input #0, avi, from 'Duration: 00:00:06.01':", std::nullopt},
      {"out_time_us=2500000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(services::ffmpeg_input_duration_us(c.line), c.us) << c.line;
}

// A transcoded file is kept only when its duration reads back: the movie header's, of a file whose
// boxes end at its end.
TEST(Transcode, DurationOfAnMp4ReadsBackOnlyFromAWholeFile) {
  test::TempDir dir;
  const std::string ftyp = box("ftyp", "isom\0\0\0\0");
  const std::string mdat = box("mdat", std::string(500, 'x'));
  std::string wide_header(32, '\0');  // version 1: 64-bit times and duration
  wide_header[0] = 1, wide_header[23] = 100, wide_header[31] = 50;
  std::string large_mdat = std::string("\0\0\0\1mdat", 8) + std::string("\0\0\0\0\0\0\0\x18", 8) + "12345678";
  struct Case {
    std::string name, bytes;
    int64_t us;
  } cases[] = {
      {"whole, index first", ftyp + box("moov", movie_header(1000, 2500)) + mdat, 2'500'000},
      {"whole, index last", ftyp + mdat + box("moov", movie_header(90000, 45000)), 500'000},
      {"media data to the end", whole_mp4(), 1'000'000},
      {"64-bit header and box size", ftyp + box("moov", box("mvhd", wide_header)) + large_mdat, 500'000},
      {"no index (writer killed)", ftyp + mdat, 0},
      {"torn: the last box runs past the end", ftyp + box("moov", movie_header(1000, 2500)) + mdat.substr(0, 300), 0},
      {"no duration", ftyp + box("moov", movie_header(1000, 0)) + mdat, 0},
      {"unknown duration", ftyp + box("moov", movie_header(1000, 0xFFFFFFFF)) + mdat, 0},
      {"no time scale", ftyp + box("moov", movie_header(0, 2500)) + mdat, 0},
      {"zeros", std::string(5000, '\0'), 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / "out.mp4";
    test::write_text(path, c.bytes);
    EXPECT_EQ(services::mp4_duration_us(path), c.us) << c.name;
  }
  EXPECT_EQ(services::mp4_duration_us(dir / "missing.mp4"), 0);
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
  const fs::path mp4 = f.dir / "whole.mp4";
  test::write_text(mp4, whole_mp4());
  // Records its arguments, describes its input with $DURATION, reports progress, writes the first
  // $SIZE bytes of a whole MP4 to the last argument.
  const std::string ffmpeg = "printf '%s\\n' \"$@\" > '" + args_file.string() +
                             "'\nfor last; do :; done\n"
                             "echo \"  Duration: $DURATION, start: 0.000000, bitrate: 5 kb/s\" >&2\n"
                             "echo out_time_us=500000\necho out_time_us=N/A\n"
                             "head -c \"$SIZE\" '" + mp4.string() + "' > \"$last\"\n";
  fakes.add("ffmpeg", ffmpeg);

  // The duration comes from ffmpeg itself: ffprobe is not started.
  const fs::path probed = f.dir / "probed";
  fakes.add("ffprobe", "touch '" + probed.string() + "'\necho 1.0\n");
  struct Case {
    std::string duration;  // as ffmpeg describes its input
    size_t size;           // bytes that ffmpeg writes
    std::optional<std::string> error;
    std::vector<double> percents;
  } cases[] = {
      {"N/A", 5000, std::nullopt, {0, 100}},
      {"00:00:01.00", 5000, std::nullopt, {0, 50, 100}},
      {"00:00:01.00", 999,
       "Transcode failed: Transcoding produced empty or invalid file. Source may be a cloud-only OneDrive file.", {0, 50}},
      {"00:00:01.00", 1000, std::nullopt, {0, 50, 100}},
  };
  fs::path source;
  for (const Case& c : cases) {
    source = f.dir / ("video-" + std::to_string(&c - cases) + ".mov");
    write_bytes(source, 10);
    test::ScopedEnv duration("DURATION", c.duration.c_str());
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
    EXPECT_EQ(f.percents(), c.percents) << c.duration << " " << c.size;
  }
  EXPECT_FALSE(fs::exists(probed));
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
  const fs::path mp4 = f.dir / "output.mp4";  // what ffmpeg writes
  fakes.add("ffmpeg", "for last; do :; done\necho \"$last\" >> '" + names.string() + "'\ncat '" + mp4.string() +
                           "' > \"$last\"\n");
  const fs::path source = f.dir / "video.mov";
  write_bytes(source, 10);
  const int64_t id = f.add_video(source);
  fs::create_directories(f.transcoded(id).parent_path());
  write_bytes(f.transcoded(id).string() + ".part", 5000);  // as a killed run of an earlier version left it

  const std::string whole = whole_mp4();
  test::write_text(mp4, whole.substr(0, whole.find("mdat") - 4) + box("mdat", std::string(9000, '\0')).substr(0, 5000));
  EXPECT_EQ(f.error("transcode_video", f.id_args(id)), "Transcode failed: Transcoded file is incomplete (no duration)")
      << "torn output accepted";
  EXPECT_FALSE(fs::exists(f.transcoded(id)));
  test::write_text(mp4, whole);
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
