// The time of transcode_video on one clip next to the same ffmpeg command run directly, in the
// same run, taken in turn so that both see the same machine load.
//
//   transcode_bench [--seconds=N] [--size=WxH] [--runs=N] [--target=R]
//
// It writes an MPEG-4 Part 2 clip of N seconds (default 60) at WxH (default 1920x1080) with sound
// into a private temporary folder, then times each side --runs times (default 3). Exits non-zero
// when the ratio of the medians is above R (default 1.05). A short clip shows the fixed cost of a
// transcode beside ffmpeg's own (`--seconds=6 --size=320x240 --target=1.2`).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/events.h"
#include "platform/process.h"
#include "platform/temp_folder.h"
#include "services/transcode.h"

namespace fs = std::filesystem;
using namespace velvio;

namespace {

using Clock = std::chrono::steady_clock;

void check(const platform::ProcessOutput& result, const char* what) {
  if (!result.success()) throw std::runtime_error(fmt::format("{}: {}", what, result.error_text()));
}

fs::path make_clip(const fs::path& folder, int seconds, const std::string& size) {
  const fs::path clip = folder / "clip.avi";
  const std::string duration = std::to_string(seconds);
  check(platform::Command("ffmpeg")
            .args({"-v", "error", "-f", "lavfi", "-i"})
            .arg("testsrc2=size=" + size + ":rate=30:duration=" + duration)
            .args({"-f", "lavfi", "-i"})
            .arg("sine=frequency=440:duration=" + duration)
            .args({"-c:v", "mpeg4", "-q:v", "4", "-c:a", "mp2", "-shortest"})
            .arg(clip.string())
            .output(),
        "clip");
  return clip;
}

template <typename F>
double seconds_of(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bench::quiet_logging();
  int seconds = 60, runs = 3;
  std::string size = "1920x1080";
  double target = 1.05;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (bench::take_flag(argv[i], "--seconds=", value)) seconds = std::stoi(value);
    else if (bench::take_flag(argv[i], "--size=", value)) size = value;
    else if (bench::take_flag(argv[i], "--runs=", value)) runs = std::max(1, std::stoi(value));
    else if (bench::take_flag(argv[i], "--target=", value)) target = std::stod(value);
  }
  platform::TempFolder folder("velvio-transcode-bench");
  ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
  const fs::path clip = make_clip(folder.path(), seconds, size);
  const fs::path direct_out = folder / "direct.mp4";
  NullEventSink events;

  std::vector<double> ours, direct, ratios;
  for (int run = 0; run < runs; ++run) {
    fs::remove(services::transcoded_path(1));
    ours.push_back(seconds_of([&] { services::transcode_video(events, 1, clip.string(), std::nullopt); }));
    direct.push_back(seconds_of([&] { check(services::transcode_command(clip.string(), direct_out, std::nullopt).output(), "ffmpeg"); }));
    ratios.push_back(ours.back() / direct.back());
    fmt::print("run {}: transcode_video {:.2f} s, ffmpeg {:.2f} s, ratio {:.3f}\n", run + 1, ours.back(), direct.back(),
               ratios.back());
  }
  const double ratio = median(ours) / median(direct);
  fmt::print("median: transcode_video {:.2f} s, ffmpeg {:.2f} s, ratio {:.3f} (target at most {}); median of the "
             "runs' ratios {:.3f}\n",
             median(ours), median(direct), ratio, target, median(ratios));
  return ratio <= target ? 0 : 1;
}
