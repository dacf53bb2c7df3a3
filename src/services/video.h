#pragma once
// Video probing: whether a file with a video extension is a real video, which codec its first
// video stream uses, and whether the window's own player can play that codec.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace velvio::services {

struct VideoProbeResult {
  bool is_real_video = true;
  std::optional<std::string> codec;  // lower case as probed; a recorded codec as it was stored
  bool can_play_native = false;

  bool operator==(const VideoProbeResult&) const = default;
};
void to_json(Json& j, const VideoProbeResult& r);

// ffprobe could not be started or its output was not collected.
class ProbeError : public Error {
 public:
  using Error::Error;
};

// True when the lower-cased codec name is one the window's player understands: h264, vp8, vp9,
// av1 or theora (exact names, nothing trimmed).
bool can_play_native(std::string_view codec);

// What ffprobe's answer says about the file: `standard_output` is its one line of
// "codec,type,duration,frames" (a file it cannot read prints nothing), `standard_error` its
// messages. A very short stream or one of fewer than 3 frames is a still picture; a JPEG
// (the jpeg_pipe reader or the mjpeg codec) is a picture with a video extension; anything
// else is a real video. `path` only names the file in the log.
VideoProbeResult classify_probe_output(std::string_view path, std::string_view standard_output,
                                       std::string_view standard_error);

// How long ffprobe may take over one file before it counts as hung.
inline constexpr std::chrono::milliseconds kProbeTimeLimit = std::chrono::seconds(60);

// Runs ffprobe on the file (a "\\?\" prefix removed) and classifies its answer. Throws
// ProbeError("Failed to execute ffprobe") when ffprobe cannot be started, and ProbeError("ffprobe
// did not finish within {} seconds and was stopped") past the time limit; a file ffprobe fails on
// is classified by whatever it printed. A path that is not a regular file (missing, a folder, a
// named pipe, a device) never reaches ffprobe and is classified as a file that printed nothing.
// ffprobe is looked for in `bin_dir` first (the state's ffmpeg folder).
VideoProbeResult probe_video_file(const std::string& path, const std::optional<std::filesystem::path>& bin_dir,
                                  std::chrono::milliseconds time_limit = kProbeTimeLimit);

}  // namespace velvio::services
