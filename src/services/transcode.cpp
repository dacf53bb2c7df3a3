#include "services/transcode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "platform/file_io.h"
#include "platform/media_file.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "services/thumbnails/cache_paths.h"
#include "utils/path_text.h"
#include "utils/utf8.h"
#include "platform/system.h"

namespace velvio::services {

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t kMinimumSize = 1000;  // bytes of a usable transcoded file

// A signed decimal integer with an optional "+" or "-", digits only.
std::optional<int64_t> parse_integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

uint64_t big_endian(const uint8_t* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Hands each box of an MP4 file that lies in [begin, end) to `visit(type, body_begin, box_end)`;
// false when the boxes do not fill the range exactly (a box running past its end: a torn file).
template <typename Visit>
bool walk_boxes(const platform::MediaFile& file, uint64_t begin, uint64_t end, Visit&& visit) {
  for (uint64_t at = begin; at < end;) {
    uint8_t header[16];
    if (end - at < 8 || file.read_at(at, {header, 8}) < 8) return false;
    uint64_t size = big_endian(header, 4), body = at + 8;
    if (size == 1) {  // the size follows the type, in 64 bits
      if (end - at < 16 || file.read_at(at + 8, {header + 8, 8}) < 8) return false;
      size = big_endian(header + 8, 8), body = at + 16;
    } else if (size == 0) {  // the box runs to the end
      size = end - at;
    }
    if (size < body - at || size > end - at) return false;
    visit(std::string_view(reinterpret_cast<const char*>(header) + 4, 4), body, at + size);
    at += size;
  }
  return true;
}

}  // namespace

// Read here rather than by ffprobe, whose start alone costs a short video's transcode a third more.
int64_t mp4_duration_us(const fs::path& path) {
  try {
    const platform::MediaFile file = platform::MediaFile::open(path);
    int64_t duration_us = 0;
    const bool whole = walk_boxes(file, 0, file.size(), [&](std::string_view type, uint64_t body, uint64_t end) {
      if (type != "moov") return;
      walk_boxes(file, body, end, [&](std::string_view type, uint64_t body, uint64_t end) {
        // version (1 byte), flags (3), then the times, the time scale and the duration: of 32 bits
        // in version 0, the times and the duration of 64 bits in version 1.
        uint8_t header[32] = {};
        if (type != "mvhd" || file.read_at(body, {header, size_t(std::min<uint64_t>(end - body, 32))}) < 20) return;
        const bool wide = header[0] == 1;
        if (wide && end - body < 32) return;
        const uint64_t scale = big_endian(header + (wide ? 20 : 12), 4);
        const uint64_t duration = wide ? big_endian(header + 24, 8) : big_endian(header + 16, 4);
        const uint64_t unknown = wide ? UINT64_MAX : UINT32_MAX;
        if (scale == 0 || duration == unknown) return;
        const double us = double(duration) / double(scale) * 1'000'000.0;
        duration_us = us >= double(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(us);
      });
    });
    return whole ? duration_us : 0;
  } catch (const Error&) {
    return 0;
  }
}

namespace {

// The lines of ffmpeg's messages that say why it failed, ahead of its banner and stream listing
// (which stay in the log): those that read as an error, else the last three lines; at most 1000
// characters.
std::string ffmpeg_failure_cause(std::string_view messages) {
  static constexpr std::string_view kWords[] = {"error", "invalid", "failed", "could not", "cannot", "no such",
                                                "not found", "unknown", "unsupported", "denied", "no space"};
  std::vector<std::string> lines, causes;
  for (size_t start = 0; start < messages.size();) {
    const size_t end = std::min(messages.find_first_of("\r\n", start), messages.size());
    std::string line(utils::trim_ascii_white_space(messages.substr(start, end - start)));
    start = end + 1;
    if (line.empty()) continue;
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (std::any_of(std::begin(kWords), std::end(kWords), [&](auto w) { return lower.find(w) != std::string::npos; }))
      causes.push_back(line);
    lines.push_back(std::move(line));
  }
  if (causes.empty()) causes.assign(lines.end() - std::min<ptrdiff_t>(3, ptrdiff_t(lines.size())), lines.end());
  std::string text;
  for (const auto& cause : causes) text += (text.empty() ? "" : "; ") + cause;
  if (text.size() > 1000) text = utils::lossy_utf8(text.substr(0, 1000)) + "...";
  if (text.size() < messages.size()) text += " (ffmpeg's whole output is in the log)";
  return text;
}

// Runs ffmpeg from `source` into `partial`, sending progress; throws Error on failure. The
// video's duration, for the progress and the time limit, comes from ffmpeg's own description of
// its input: a probe before it would cost a short video's transcode a third more.
void run_ffmpeg(EventSink& events, int64_t media_id, const std::string& source, const fs::path& partial,
                const std::optional<fs::path>& bin_dir) {
  const platform::Command command = transcode_command(source, partial, bin_dir);
  int64_t duration_us = 0;
  std::optional<std::chrono::milliseconds> limit = transcode_time_limit(0);
  bool described = false;  // the input's duration line has been read
  platform::ProcessOutput result;
  try {
    result = command.stream_lines(
        [&](std::string_view line) {
          if (utils::lossy_utf8(line) != line) return;  // not valid UTF-8
          if (auto percent = progress_percent(line, duration_us)) emit_transcode_progress(events, media_id, *percent);
        },
        [&](std::string_view line) {
          if (described) return;
          const auto duration = ffmpeg_input_duration_us(line);
          if (!duration) return;
          described = true;
          duration_us = *duration;
          limit = transcode_time_limit(duration_us);
          log::info(log::target::kVideo, "Video duration: {} us", duration_us);
        },
        limit);
  } catch (const platform::SpawnError& e) {
    const bool started = std::string_view(e.what()).starts_with("Failed to wait");
    throw Error(started ? "Failed to wait for ffmpeg" : "Failed to execute ffmpeg");
  }
  if (result.timed_out) {
    throw Error(fmt::format("ffmpeg did not finish within {} seconds and was stopped",
                            std::chrono::duration_cast<std::chrono::seconds>(*limit).count()));
  }
  if (!result.success()) {
    const std::string messages = result.error_text();
    log::error(log::target::kVideo, "ffmpeg stderr: {}", messages);
    throw Error(fmt::format("ffmpeg transcode failed: {}", ffmpeg_failure_cause(messages)));
  }
}

// Removes the partial output when the transcode does not finish with an accepted file.
struct PartialFile {
  fs::path path;
  bool kept = false;
  ~PartialFile() {
    std::error_code ec;
    if (!kept) platform::os().remove(path, ec);
  }
};

}  // namespace

platform::Command transcode_command(const std::string& source, const fs::path& out, const std::optional<fs::path>& bin_dir) {
  platform::Command command = platform::new_hidden_command("ffmpeg", bin_dir);
  command.args({"-y", "-i"})
      .arg(source)
      .args({"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-preset", "fast", "-crf", "23", "-pix_fmt",
             "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-progress", "pipe:1",
             // The output's ".part" name says nothing of its format, so the format is named.
             "-f", "mp4"})
      .arg(out.string());
  return command;
}

fs::path transcoded_path(int64_t media_id) {
  fs::path folder;
  try {
    folder = thumbnail_cache_dir().parent_path() / "transcoded";
  } catch (const Error& e) {
    throw Error(e.what());
  }
  std::error_code ec;
  platform::os().create_directories(folder, ec);
  if (ec) throw Error(ec.message());
  return folder / fmt::format("{}.mp4", media_id);
}

bool has_valid_transcode(int64_t media_id) {
  fs::path path;
  try {
    path = transcoded_path(media_id);
  } catch (const std::exception&) {
    return false;
  }
  if (!platform::file_metadata(path.native())) return false;
  const auto size = platform::regular_file_size(path);
  if (!size) return false;
  if (*size >= kMinimumSize) return true;
  std::error_code ec;
  log::warn(log::target::kVideo, "Removing invalid transcoded file (too small): {}", path.string());
  platform::os().remove(path, ec);
  return false;
}

void emit_transcode_progress(EventSink& events, int64_t media_id, double percent) {
  Json payload = Json::object();
  payload["media_id"] = media_id;
  payload["percent"] = percent;
  try {
    events.emit(Event::transcode_progress, payload);
  } catch (const std::exception&) {
    let_go("progress is advisory: the transcode goes on without it");
  }
}

std::optional<int64_t> ffmpeg_input_duration_us(std::string_view line) {
  line = utils::trim_ascii_white_space(line);
  constexpr std::string_view key = "Duration: ";
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  line = line.substr(0, line.find(','));
  if (line == "N/A") return 0;
  // HH:MM:SS.cc, the hours of any length.
  const size_t first = line.find(':'), second = line.find(':', first + 1), dot = line.find('.', second + 1);
  if (second == std::string_view::npos || dot == std::string_view::npos) return std::nullopt;
  const auto hours = parse_integer(line.substr(0, first));
  const auto minutes = parse_integer(line.substr(first + 1, second - first - 1));
  const auto seconds = parse_integer(line.substr(second + 1, dot - second - 1));
  const auto hundredths = parse_integer(line.substr(dot + 1));
  if (!hours || !minutes || !seconds || !hundredths || *hours < 0 || *minutes < 0 || *seconds < 0 || *hundredths < 0 ||
      line.substr(dot + 1).size() != 2 || *hours > std::numeric_limits<int64_t>::max() / 3'600'000'000 - 1) {
    return std::nullopt;
  }
  return ((*hours * 60 + *minutes) * 60 + *seconds) * 1'000'000 + *hundredths * 10'000;
}

std::optional<double> progress_percent(std::string_view line, int64_t duration_us) {
  constexpr std::string_view key = "out_time_us=";
  if (duration_us <= 0 || line.size() < key.size() || !line.starts_with(key)) return std::nullopt;
  auto value = parse_integer(utils::trim_ascii_white_space(line.substr(key.size())));
  if (!value) return std::nullopt;
  return std::min(double(*value) / double(duration_us) * 100.0, 99.0);
}

std::chrono::milliseconds transcode_time_limit(int64_t duration_us) {
  constexpr std::chrono::milliseconds minimum = std::chrono::minutes(10);
  // A header may claim any duration; past a week ffmpeg counts as hung all the same.
  constexpr std::chrono::milliseconds maximum = std::chrono::hours(24 * 7);
  if (duration_us <= 0) return minimum;
  const auto proportional = std::chrono::milliseconds(std::min(duration_us / 100, int64_t(maximum.count())));  // 10×
  return std::clamp(proportional, minimum, maximum);
}

fs::path transcode_video(EventSink& events, int64_t media_id, std::string_view file_path, const std::optional<fs::path>& bin_dir) {
  const fs::path out = transcoded_path(media_id);
  std::error_code ec;
  if (platform::file_metadata(out.native())) {
    const auto size = platform::regular_file_size(out);
    if (!size) throw Error(std::strerror(errno));
    if (*size > kMinimumSize) return out;
    log::warn(log::target::kVideo, "Removing invalid transcoded file: {}", out.string());
    if (!platform::os().remove(out, ec) && ec) throw Error(ec.message());
  }

  const std::string source = utils::without_long_path_prefix(std::string(file_path));
  log::info(log::target::kVideo, "Transcoding video {} to MP4", source);
  const auto source_size = platform::regular_file_size(source);
  if (!source_size) throw Error(fmt::format("Cannot access source file: {}", source));
  if (*source_size == 0) throw Error(fmt::format("Source file is empty (may be cloud-only OneDrive file): {}", source));
  log::info(log::target::kVideo, "Source file size: {} bytes", *source_size);

  emit_transcode_progress(events, media_id, 0);

  // Each run writes its own part file, so a run still going never writes into the one another
  // accepts; those of a killed process (its ffmpeg ended with it) are removed.
  try {
    platform::remove_leftover_temporaries(platform::RealFolder::open(out.parent_path(), {}, false),
                                          out.filename().string());
  } catch (const Error&) {
    let_go("a folder that cannot be opened has no leftovers to remove; the transcode reports its own failure");
  }
  platform::os().remove(out.string() + ".part", ec);  // the one part file of every run before runs had their own
  PartialFile partial{platform::temporary_output_path(out.parent_path(), out.filename().string())};
  run_ffmpeg(events, media_id, source, partial.path, bin_dir);

  const auto size = platform::regular_file_size(partial.path);
  if (!size) throw Error("Transcoded file was not created");
  if (*size < kMinimumSize) {
    throw Error("Transcoding produced empty or invalid file. Source may be a cloud-only OneDrive file.");
  }
  // A whole MP4 has its index, so its duration reads back; a torn one does not.
  if (mp4_duration_us(partial.path) <= 0) throw Error("Transcoded file is incomplete (no duration)");
  if (platform::os().rename(partial.path.c_str(), out.c_str()) != 0) throw Error(std::strerror(errno));
  partial.kept = true;

  emit_transcode_progress(events, media_id, 100);
  log::info(log::target::kVideo, "Transcoding complete: {} ({} bytes)", out.string(), *size);
  return out;
}

}  // namespace velvio::services
