#include "services/transcode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "platform/file_io.h"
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

// The row's duration probe; never fails, 0 when unknown.
int64_t probe_duration_us(const std::string& source, const std::optional<fs::path>& bin_dir) {
  try {
    auto output = platform::new_hidden_command("ffprobe", bin_dir)
                      .args({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0"})
                      .arg(source)
                      .output();
    return parse_duration_us(utils::lossy_utf8(output.standard_output));
  } catch (const std::exception&) {
    return 0;
  }
}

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

// Runs ffmpeg from `source` into `partial`, sending progress; throws Error on failure.
void run_ffmpeg(EventSink& events, int64_t media_id, const std::string& source, const fs::path& partial,
                int64_t duration_us, const std::optional<fs::path>& bin_dir) {
  const platform::Command command = transcode_command(source, partial, bin_dir);
  const auto limit = transcode_time_limit(duration_us);
  platform::ProcessOutput result;
  try {
    result = command.stream_lines(
        [&](std::string_view line) {
          if (utils::lossy_utf8(line) != line) return;  // not valid UTF-8
          if (auto percent = progress_percent(line, duration_us)) emit_transcode_progress(events, media_id, *percent);
        },
        limit);
  } catch (const platform::SpawnError& e) {
    const bool started = std::string_view(e.what()).starts_with("Failed to wait");
    throw Error(started ? "Failed to wait for ffmpeg" : "Failed to execute ffmpeg");
  }
  if (result.timed_out) {
    throw Error(fmt::format("ffmpeg did not finish within {} seconds and was stopped",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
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

int64_t parse_duration_us(std::string_view probe_output) {
  const std::string text(utils::trim_ascii_white_space(probe_output));
  if (text.empty()) return 0;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return 0;
  const double us = seconds * 1'000'000.0;
  if (std::isnan(us)) return 0;
  if (us >= double(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (us <= double(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return int64_t(us);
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

  const int64_t duration_us = probe_duration_us(source, bin_dir);
  log::info(log::target::kVideo, "Video duration: {} us", duration_us);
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
  run_ffmpeg(events, media_id, source, partial.path, duration_us, bin_dir);

  const auto size = platform::regular_file_size(partial.path);
  if (!size) throw Error("Transcoded file was not created");
  if (*size < kMinimumSize) {
    throw Error("Transcoding produced empty or invalid file. Source may be a cloud-only OneDrive file.");
  }
  // A whole MP4 has its index, so its duration reads back; a torn one does not.
  if (probe_duration_us(partial.path.string(), bin_dir) <= 0) throw Error("Transcoded file is incomplete (no duration)");
  if (platform::os().rename(partial.path.c_str(), out.c_str()) != 0) throw Error(std::strerror(errno));
  partial.kept = true;

  emit_transcode_progress(events, media_id, 100);
  log::info(log::target::kVideo, "Transcoding complete: {} ({} bytes)", out.string(), *size);
  return out;
}

}  // namespace velvio::services
