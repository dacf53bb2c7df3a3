// Video probing: the classification of ffprobe's answers, real clips made at test time, and the
// commands with their recorded codecs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "services/video.h"
#include "support/app_fixture.h"
#include "support/image_fixtures.h"
#include "support/media_rows.h"
#include "support/process.h"

using namespace velvio;
using namespace velvio::test;
using services::VideoProbeResult;
namespace fs = std::filesystem;

namespace {

// A negative answer without a codec, used to show how an absent codec looks once it is turned into
// JSON.
const VideoProbeResult kStill{false, std::nullopt, false};

// Builds an expected answer in field order: real video, codec, native playback. std::nullopt and
// "" are different codecs here, and the tests on recorded codecs depend on that.
VideoProbeResult result(bool real, std::optional<std::string> codec, bool native) {
  return VideoProbeResult{real, std::move(codec), native};
}

}  // namespace

// The whole name must match, in any letter case: "h26" and "h2645" are one character away from
// h264 and fail. A space on either side also loses the match, so trimming has to happen before
// this call.
TEST(VideoProbe, NativeCodecs) {
  const std::pair<const char*, bool> cases[] = {
      {"h264", true},   {"H264", true},   {"vp8", true},    {"VP9", true},   {"av1", true},
      {"Theora", true}, {"hevc", false},  {"mpeg4", false}, {"", false},     {" h264", false},
      {"h264 ", false}, {"h26", false},   {"h2645", false}, {"avc1", false}, {"mjpeg", false},
  };
  for (const auto& [codec, native] : cases) EXPECT_EQ(services::can_play_native(codec), native) << codec;
}

// An output line holds codec, stream type, duration in seconds and frame count. A short duration
// decides first: 0.04 is still even with 1000 frames, while 0.5 is real. With no usable duration
// the frame count decides, 2 being still and 3 real, and with neither the stream counts as real. A
// still keeps its codec in the answer, so a codec alone does not mean a video.
TEST(VideoProbe, ClassifiesFfprobeAnswers) {
  // The name is matched in lower case only: the row with JPEG_PIPE in capitals stays a real video.
  const char* const kJpegPipe = "[jpeg_pipe @ 0x5581] Invalid data found\n";
  struct Case {
    const char* output;
    const char* error;
    VideoProbeResult expected;
  } cases[] = {
      {"h264,video,12.345000,370", "", result(true, "h264", true)},
      {"hevc,video,5.000000,150", "", result(true, "hevc", false)},
      {"H264,video,3.000000,90", "", result(true, "h264", true)},
      {"h264,video,0.040000,1000", "", result(false, "h264", false)},
      {"h264,video,0.500000,15", "", result(true, "h264", true)},
      {"h264,video,N/A,2", "", result(false, "h264", false)},
      {"h264,video,N/A,N/A", "", result(true, "h264", true)},
      {"h264,video,N/A,3", "", result(true, "h264", true)},
      {"vp9,video,1.000000", "", result(true, "vp9", true)},
      {"mjpeg,video,10.000000,300", "", result(false, "mjpeg", false)},
      {"MJPEG,video,10.000000,300", "", result(false, "mjpeg", false)},
      {"", "", result(false, std::nullopt, false)},  // no video stream
      // White space around the line, and a file ffprobe could not read at all.
      {"  h264,video,2.0,50\r\n", "", result(true, "h264", true)},
      {"\n", "e.mp4: Invalid data found when processing input\n", result(false, std::nullopt, false)},
      // Numbers with a sign or an exponent count; anything else in a field does not.
      {"h264,video,+0.1,100", "", result(false, "h264", false)},
      {"h264,video,1e-2,100", "", result(false, "h264", false)},
      {"h264,video,-1,100", "", result(false, "h264", false)},
      {"h264,video,0.1s,100", "", result(true, "h264", true)},
      {"h264,video,N/A,+2", "", result(false, "h264", false)},
      {"h264,video,N/A,-5", "", result(false, "h264", false)},
      {"h264,video,N/A,+-2", "", result(true, "h264", true)},
      {"h264,video,N/A,2.0", "", result(true, "h264", true)},
      {"h264,video,N/A,99999999999", "", result(true, "h264", true)},  // beyond 32 bits
      {"h264,video,N/A,", "", result(true, "h264", true)},
      {",video,0.1,1", "", result(false, std::nullopt, false)},
      // The JPEG reader named on standard error, unless the still-picture test decided first.
      {"h264,video,10.0,300", kJpegPipe, result(false, "h264", false)},
      {"", kJpegPipe, result(false, std::nullopt, false)},
      {"h264,video,10.0,300", "[JPEG_PIPE @ 0x1] error\n", result(true, "h264", true)},
      {"h264,video,0.2,300", kJpegPipe, result(false, "h264", false)},
  };
  for (const Case& c : cases) {
    // No file is made under this name, so the answer has to come from the two strings.
    EXPECT_EQ(services::classify_probe_output("clip.mp4", c.output, c.error), c.expected)
        << c.output << " / " << c.error;
  }
}

// Comparing the dumped text fixes the order of the keys, and shows that an absent codec is written
// as null and not left out.
TEST(VideoProbe, ResultKeepsItsFieldOrder) {
  EXPECT_EQ(Json(result(true, "h264", true)).dump(), R"({"is_real_video":true,"codec":"h264","can_play_native":true})");
  EXPECT_EQ(Json(kStill).dump(), R"({"is_real_video":false,"codec":null,"can_play_native":false})");
}

// Clips made once with ffmpeg's test sources, probed with the real ffprobe. One ffmpeg run writes
// them all: its start costs more than the clips.
class VideoClips : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share these files and must not
  // change them. args grows into a single command: two generated inputs, then a group of options
  // for each output.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10:duration=1",
                                  "-f", "lavfi", "-i", "color=c=red:s=16x16:duration=0.1"};
    // Ffmpeg applies options to the output name that follows them, so the name must close each
    // group. The duration cuts the source: "0.1" at 10 frames per second leaves one frame, which
    // is what makes short.mp4 a still.
    const auto clip = [&](const std::string& name, const std::string& duration, const std::string& codec) {
      args.insert(args.end(), {"-map", "0", "-t", duration, "-c:v", codec, "-pix_fmt", "yuv420p", path(name)});
    };
    clip("h264.mp4", "1", "libx264");
    clip("mpeg4.mp4", "1", "mpeg4");
    clip("hevc.mp4", "1", "libx265");
    clip("h264.mkv", "1", "libx264");
    clip("short.mp4", "0.1", "libx264");
    args.insert(args.end(), {"-map", "1", "-frames:v", "1", path("photo.jpg")});
    // A failed run ends the set-up here, before the rename would throw over a photo.jpg that is
    // not there.
    ASSERT_TRUE(run_ffmpeg(args));
    // Ffmpeg picks the output format from the extension, so the picture is written as .jpg first
    // and renamed afterwards: JPEG content under a video's name.
    fs::rename(path("photo.jpg"), path("photo.mp4"));
    std::ofstream(path("notes.mp4")) << "not a video\n";
  }
  static void TearDownTestSuite() { delete dir_; }
  // Usable only between the suite's set-up and tear-down, because it dereferences dir_; the set-up
  // creates the folder before anything else for this reason.
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

 private:
  static TempDir* dir_;
};
TempDir* VideoClips::dir_ = nullptr;

TEST_F(VideoClips, ClassifiesRealFiles) {
  const std::pair<const char*, VideoProbeResult> cases[] = {
      {"h264.mp4", result(true, "h264", true)},
      {"mpeg4.mp4", result(true, "mpeg4", false)},
      {"hevc.mp4", result(true, "hevc", false)},
      {"h264.mkv", result(true, "h264", true)},  // no stream duration or frame count in Matroska
      {"short.mp4", result(false, "h264", false)},
      {"photo.mp4", result(false, "mjpeg", false)},
      {"notes.mp4", result(false, std::nullopt, false)},
      {"missing.mp4", result(false, std::nullopt, false)},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(services::probe_video_file(path(name), std::nullopt), expected) << name;
  // The Windows prefix for long paths must not hide the file: with an absolute path behind it, the
  // answer is that of the bare path.
  EXPECT_EQ(services::probe_video_file("\\\\?\\" + path("h264.mp4"), std::nullopt), result(true, "h264", true));
}

// The form of the string decides, not whether a file is there: the "concat:" and "file:" entries
// name clips that exist and are refused all the same. Ffprobe would take those as protocols and
// "-version" as an option. The Windows prefix does not make a relative path acceptable, and the
// message repeats the path exactly as it was given.
TEST_F(VideoClips, ProbeByPathTakesOnlyAbsoluteLocalPaths) {
  AppFixture app;
  EXPECT_EQ(app.ok("probe_video_by_path", {{"filePath", path("mpeg4.mp4")}}), Json(result(true, "mpeg4", false)));
  const std::vector<std::string> refused = {"", "h264.mp4", "./h264.mp4", "http://example.invalid/a.mp4",
                                "concat:" + path("h264.mp4") + "|" + path("h264.mkv"), "file:" + path("h264.mp4"),
                                "-version", "\\\\?\\relative.mp4"};
  for (const std::string& bad : refused) {
    EXPECT_EQ(app.error("probe_video_by_path", {{"filePath", bad}}), "Probe failed: Invalid path: " + bad);
  }
}

struct VideoCatalogue : AppFixture {
  int64_t add(const std::string& file_path, bool deleted = false) {
    return add_media_row(*state.db->lock_write(), {.path = file_path, .type = "video", .deleted = deleted});
  }
  // Reads the column directly, so looking at the record cannot start a probe. A missing row and a
  // NULL column both give null, while an empty string stays an empty string. step() has to come
  // first, as there is no column to read before it.
  Json recorded(int64_t id) {
    auto stmt = state.db->lock_read()->prepare("SELECT video_codec FROM media WHERE id = ?1");
    stmt.bind(1, id);
    return stmt.step() && !stmt.is_null(0) ? Json(stmt.get_text(0)) : Json(nullptr);
  }
};

// Only a real video leaves a record. short.mp4 is answered with the codec h264, yet its row stays
// null because it is a still.
TEST_F(VideoClips, ProbeVideoRecordsTheCodecOfRealVideos) {
  VideoCatalogue lib;
  const int64_t video = lib.add(path("hevc.mp4"), true);  // in the trash, probed all the same
  const int64_t still = lib.add(path("short.mp4"));
  const int64_t unreadable = lib.add(path("notes.mp4"));

  EXPECT_EQ(lib.ok("probe_video", {{"mediaId", video}}), Json(result(true, "hevc", false)));
  EXPECT_EQ(lib.recorded(video), "hevc");
  EXPECT_EQ(lib.ok("probe_video", {{"mediaId", still}}), Json(result(false, "h264", false)));
  EXPECT_EQ(lib.ok("probe_video", {{"mediaId", unreadable}}), Json(result(false, std::nullopt, false)));
  EXPECT_EQ(lib.recorded(still), nullptr);
  EXPECT_EQ(lib.recorded(unreadable), nullptr);

  // Only three rows were added, so no row has this id. That is an error, whereas an unreadable
  // file is an ordinary negative answer.
  EXPECT_EQ(lib.error("probe_video", {{"mediaId", 42}}), "Media not found: 42");
}

// The file behind the row is mpeg4, so an answer of H264 or "" can only come from the record. A
// record counts as proof of a real video, even an empty one, and native playback is worked out
// from it.
TEST_F(VideoClips, RecordedCodecAnswersWithoutFfprobe) {
  VideoCatalogue lib;
  const int64_t id = lib.add(path("mpeg4.mp4"));
  const std::pair<Json, VideoProbeResult> cases[] = {
      {"H264", result(true, "H264", true)},  // stored and answered unchanged
      {"", result(true, "", false)},
      {"mpeg4", result(true, "mpeg4", false)},
  };
  for (const auto& [stored, expected] : cases) {
    EXPECT_EQ(lib.ok("set_video_codec_cmd", {{"mediaId", id}, {"codec", stored}}), nullptr);
    EXPECT_EQ(lib.recorded(id), stored);
    EXPECT_EQ(lib.ok("probe_video", {{"mediaId", id}}), Json(expected)) << stored;
  }
  // Clearing the record (null or no key) makes the next call probe the file again.
  for (const Json& args : {Json{{"mediaId", id}, {"codec", nullptr}}, Json{{"mediaId", id}}}) {
    // Storing vp9 first makes a clearing that did nothing visible: the probe would then answer vp9
    // and not the file's own mpeg4.
    lib.ok("set_video_codec_cmd", {{"mediaId", id}, {"codec", "vp9"}});
    EXPECT_EQ(lib.ok("set_video_codec_cmd", args), nullptr);
    EXPECT_EQ(lib.recorded(id), nullptr);
    EXPECT_EQ(lib.ok("probe_video", {{"mediaId", id}}), Json(result(true, "mpeg4", false)));
    EXPECT_EQ(lib.recorded(id), "mpeg4");
  }
  // An id without a row is accepted quietly here, while probe_video reports it as an error.
  EXPECT_EQ(lib.ok("set_video_codec_cmd", {{"mediaId", 404}, {"codec", "h264"}}), nullptr);
}

// A stand-in ffprobe found on PATH: it announces its start, then answers only once the test lets
// it go; the bound of its wait only ends a broken run.
class GatedFfprobe {
 public:
  // The folder goes in front of PATH so that its ffprobe is found before an installed one; the old
  // value stays behind it because the script needs touch, seq and sleep.
  GatedFfprobe() : path_("PATH", (dir_.path().string() + ":" + std::getenv("PATH")).c_str()) {
    const fs::path program = dir_ / "ffprobe";
    // Two files form the gate: the script creates "started" and the test creates "go". 3000 looks
    // with 0.01 seconds between them give up after roughly 30 seconds.
    std::ofstream(program) << "#!/bin/sh\n"
                           << "touch '" << (dir_ / "started").string() << "'\n"
                           << "for i in $(seq 3000); do\n"
                           << "  if [ -e '" << (dir_ / "go").string() << "' ]; then echo vp8,video,4.0,100; exit 0; fi\n"
                           << "  sleep 0.01\n"
                           << "done\n"
                           << "echo timeout\n";
    ::chmod(program.c_str(), 0755);
  }
  bool wait_for_start() { return wait_until([&] { return fs::exists(dir_ / "started"); }); }
  // The file's existence is the whole signal; the script does not read it.
  void release() { std::ofstream(dir_ / "go") << ""; }

 private:
  // Declared before path_ because members are built in this order and path_ needs the folder's
  // name. On destruction the folder goes last.
  TempDir dir_;
  ScopedEnv path_;
};

TEST(VideoCommands, CatalogueStaysUsableWhileFfprobeRuns) {
  VideoCatalogue lib;
  const fs::path clip = lib.dir / "clip.webm";
  std::ofstream(clip) << "webm";
  const int64_t id = lib.add(clip.string());
  GatedFfprobe ffprobe;
  // Declared after lib and ffprobe on purpose: a future from std::async waits for its thread when
  // destroyed, so the thread ends before either of them goes, even if the next assertion returns
  // early.
  auto probe = std::async(std::launch::async, [&] { return lib.ok("probe_video", {{"mediaId", id}}); });
  ASSERT_TRUE(ffprobe.wait_for_start());
  // Both connections are free while the probe waits for ffprobe.
  lib.state.db->lock_read()->execute_batch("SELECT 1");
  lib.state.db->lock_write()->execute_batch("UPDATE media SET file_size = 7 WHERE id = " + std::to_string(id));
  ffprobe.release();
  EXPECT_EQ(probe.get(), Json(result(true, "vp8", true)));
  EXPECT_EQ(lib.recorded(id), "vp8");
}

TEST(VideoCommands, MissingFfprobeFailsBothProbes) {
  VideoCatalogue lib;
  const fs::path clip = lib.dir / "clip.mp4";
  // The content does not matter, but the file must exist: a path that is no regular file is
  // answered without starting ffprobe, and the error would not appear.
  std::ofstream(clip) << "mp4";
  const int64_t id = lib.add(clip.string());
  ScopedEnv path("PATH", "/nonexistent-velvio-path");
  EXPECT_EQ(lib.error("probe_video", {{"mediaId", id}}), "Probe failed: Failed to execute ffprobe");
  EXPECT_EQ(lib.error("probe_video_by_path", {{"filePath", clip.string()}}), "Probe failed: Failed to execute ffprobe");
  EXPECT_EQ(lib.recorded(id), nullptr);
}

// Only a regular file reaches ffprobe: opening a named pipe would wait for a writer, and a device
// may never end. Anything else is answered as a file ffprobe cannot read.
TEST(VideoCommands, OnlyRegularFilesReachFfprobe) {
  VideoCatalogue lib;
  const fs::path fifo = lib.dir / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int64_t id = lib.add(fifo.string());
  // The path changes from pipe to folder to endless device, while the row stays on the pipe, so
  // each round tries both commands.
  for (const std::string& path : {fifo.string(), lib.dir.path().string(), std::string("/dev/zero")}) {
    auto probe = std::async(std::launch::async, [&] {
      return std::pair{lib.ok("probe_video_by_path", {{"filePath", path}}), lib.ok("probe_video", {{"mediaId", id}})};
    });
    // Noted before the loop below, which frees even a blocked probe: only this value tells a
    // prompt answer from a forced one.
    const bool answered = wait_until([&] { return probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // A probe waiting on the pipe is let go by a writer that closes at once, so a failure ends.
    while (probe.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      // Without a reader on the pipe this open fails at once and fd is negative. Once a probe has
      // it open, the open succeeds and the close gives the reader its end of file.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(answered) << path;
    const auto [by_path, by_id] = probe.get();
    EXPECT_EQ(by_path, Json(result(false, std::nullopt, false))) << path;
    EXPECT_EQ(by_id, Json(result(false, std::nullopt, false))) << path;
  }
  EXPECT_EQ(lib.recorded(id), nullptr);
}

// An ffprobe that never answers is stopped at the time limit, and the probe says so.
TEST(VideoCommands, HungFfprobeIsStoppedAtTheTimeLimit) {
  TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  std::ofstream(clip) << "mp4";
  GatedFfprobe ffprobe;  // never released
  try {
    services::probe_video_file(clip.string(), std::nullopt, std::chrono::seconds(1));
    // Without this line a call that returned normally would pass the test.
    ADD_FAILURE() << "probed";
  } catch (const services::ProbeError& e) {
    EXPECT_STREQ(e.what(), "ffprobe did not finish within 1 seconds and was stopped");
  }
}
