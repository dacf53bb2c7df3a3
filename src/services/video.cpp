/*
 * Runs ffprobe on one file and turns the line it prints into a verdict: real video or picture,
 * codec, playable by the window or not. probe_video_file gates the path, runs the program and
 * hands both output texts to classify_probe_output, which splits the line at commas and tests the
 * fields in order: no output, still picture, JPEG, then playability. A process that fails to start
 * or overruns its time surfaces as ProbeError; an unusual file gives a result. Nothing is kept
 * between calls.
 */
#include "services/video.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "platform/process.h"
#include "platform/media_file.h"
#include "utils/path_text.h"
#include "utils/utf8.h"

namespace velvio::services {
namespace {

// can_play_native compares lower-cased names with these, so an entry must be lower case to match.
constexpr std::array<std::string_view, 5> kNativeCodecs = {"h264", "vp8", "vp9", "av1", "theora"};

// The fields are views into `text`, whose owner must outlive them. There is at least one field,
// even for empty text, and empty fields are kept: "h264,video,," gives four, the last two empty.
std::vector<std::string_view> split_at_commas(std::string_view text) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

// A whole field as a number: an optional sign ("+" or "-") and nothing left over.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  // std::from_chars takes no leading "+", so it is removed here; "+-5" is refused because the rest
  // would otherwise parse as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "N/A" fails to parse and "12x" leaves a rest, so both give none, as does a number too large
  // for T.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The still-picture test on the duration and frame-count fields; true when it decided.
bool looks_like_still_picture(const std::vector<std::string_view>& fields) {
  if (fields.size() < 3) return false;
  // A duration of "0.040000" decides at once, while 0.5 or an unreadable "N/A" moves on to the
  // frame count.
  if (const auto duration = parse_number<double>(fields[2]); duration && *duration < 0.5) {
    log::info(log::target::kVideo, "File appears to be a still image (duration: {}s)", *duration);
    return true;
  }
  if (fields.size() < 4 || fields[3].empty()) return false;
  if (const auto frames = parse_number<int32_t>(fields[3]); frames && *frames < 3) {
    log::info(log::target::kVideo, "File appears to be a still image ({} frames)", *frames);
    return true;
  }
  return false;
}

std::string debug_form(const std::optional<std::string>& codec) {
  return codec ? fmt::format("Some(\"{}\")", *codec) : "None";
}

}  // namespace

void to_json(Json& j, const VideoProbeResult& r) {
  j = Json::object();
  j["is_real_video"] = r.is_real_video;
  j["codec"] = r.codec ? Json(*r.codec) : Json(nullptr);
  j["can_play_native"] = r.can_play_native;
}

bool can_play_native(std::string_view codec) {
  const std::string lower = utils::lower_utf8(codec);
  for (std::string_view native : kNativeCodecs) {
    if (lower == native) return true;
  }
  return false;
}

VideoProbeResult classify_probe_output(std::string_view path, std::string_view standard_output,
                                       std::string_view standard_error) {
  // Trimming removes the line end, which would otherwise stick to the last field and make
  // parse_number refuse it. The copy owns the text that `fields` points into.
  const std::string output = std::string(utils::trim_ascii_white_space(utils::lossy_utf8(standard_output)));
  log::info(log::target::kVideo, "ffprobe output for {}: {}", path, output);
  const auto fields = split_at_commas(output);

  VideoProbeResult result;
  if (output.empty()) {
    // No video stream at all: a file ffprobe cannot read, or one without pictures.
    log::info(log::target::kVideo, "File has no video stream");
    result.is_real_video = false;
    return result;
  }
  // Set before the picture tests, so a rejected file still reports its codec: "png,video,0.04,1"
  // gives codec png, not a real video, not playable.
  if (!fields[0].empty()) result.codec = utils::lower_utf8(fields[0]);
  if (looks_like_still_picture(fields)) {
    result.is_real_video = false;
    return result;
  }
  if (utils::lossy_utf8(standard_error).find("jpeg_pipe") != std::string::npos || result.codec == "mjpeg") {
    log::info(log::target::kVideo, "File is a JPEG disguised as video");
    result.is_real_video = false;
    return result;
  }
  // Reached only by real videos: "h264,video,12.5,300" is playable, the same line with hevc is
  // not, and an empty codec field counts as not playable.
  result.can_play_native = result.codec && can_play_native(*result.codec);
  log::info(log::target::kVideo, "Video codec: {}, can_play_native: {}", debug_form(result.codec),
            result.can_play_native);
  return result;
}

VideoProbeResult probe_video_file(const std::string& path, const std::optional<std::filesystem::path>& bin_dir,
                                  std::chrono::milliseconds time_limit) {
  const std::string file = utils::without_long_path_prefix(path);
  // Only a regular file reaches ffprobe: it would wait for a named pipe's writer, or read a
  // device without end. Anything else is answered as a file ffprobe cannot read.
  try {
    // The opened file is dropped at once; only whether opening throws matters.
    platform::MediaFile::open(file);
  } catch (const Error& e) {
    log::warn(log::target::kVideo, "Not probed: {}", e.chain());
    return classify_probe_output(file, "", "");
  }
  platform::ProcessOutput output;
  try {
    // "v:0" limits the answer to the first video stream, and "p=0" leaves out the section name, so
    // the codec is the first field.
    output = platform::new_hidden_command("ffprobe", bin_dir)
                 .args({"-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,duration,nb_frames,codec_type", "-of", "csv=p=0"})
                 .arg(file)
                 .output(time_limit);
  } catch (const platform::SpawnError&) {
    throw ProbeError("Failed to execute ffprobe");
  }
  // Checked before classifying, since what a stopped run had printed is no complete answer.
  if (output.timed_out) {
    throw ProbeError(fmt::format("ffprobe did not finish within {} seconds and was stopped",
                                 std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
  }
  return classify_probe_output(file, output.standard_output, output.standard_error);
}

}  // namespace velvio::services
