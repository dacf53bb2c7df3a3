#pragma once
// Videos that the window cannot play, converted once by ffmpeg into an H.264/AAC MP4 kept in
// <data>/Velvio/transcoded/ID.mp4 and reused by every later request. Callers hold no catalogue
// lock here: a transcode takes minutes and runs on the calling thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.h"
#include "platform/process.h"

namespace velvio::services {

// <data>/Velvio/transcoded/<id>.mp4; both folders are created when missing. Throws Error.
std::filesystem::path transcoded_path(int64_t media_id);

// True when the item's transcoded file exists with 1000 bytes or more; a smaller file is deleted.
bool has_valid_transcode(int64_t media_id);

// Sends `transcode-progress`; a failure to send is ignored.
void emit_transcode_progress(EventSink& events, int64_t media_id, double percent);

// The duration of ffmpeg's input from the line of its messages that gives it
// ("  Duration: 00:01:02.50, start: ..."), in microseconds; 0 for "N/A"; none for any other line.
std::optional<int64_t> ffmpeg_input_duration_us(std::string_view line);

// The duration in the movie header of the MP4 file at `path`, in microseconds; 0 when the file
// cannot be read or is not whole: its boxes do not end exactly at its end (torn), or it has no
// movie header (ffmpeg writes that last) or one without a duration.
int64_t mp4_duration_us(const std::filesystem::path& path);

// The percentage that one "-progress" line of ffmpeg reports for a video of `duration_us`
// (at most 99), or none for a line that is not a parsable out_time_us line or without a duration.
std::optional<double> progress_percent(std::string_view line, int64_t duration_us);

// How long ffmpeg may run before it counts as hung: ten times the video's duration, at least
// ten minutes (also when the duration is unknown) and at most one week (whatever the header claims).
std::chrono::milliseconds transcode_time_limit(int64_t duration_us);

// The ffmpeg command that converts `source` into an H.264/AAC MP4 at `out`, with even frame
// dimensions, reporting its progress as key=value lines on standard output.
// ffmpeg is looked for in `bin_dir` first (the state's ffmpeg folder).
platform::Command transcode_command(const std::string& source, const std::filesystem::path& out,
                                    const std::optional<std::filesystem::path>& bin_dir);

// Makes (or reuses) the transcoded file of the item whose file is at `file_path` and returns its
// path, with progress events from 0 to 100 (none between when ffmpeg gives no duration for its
// input). ffmpeg writes a part file of this run's own, which becomes <id>.mp4 only when it is
// accepted (its size and its duration read back) and is deleted on every failure; part files that
// an earlier process left are removed first. Throws Error with the cause's text.
std::filesystem::path transcode_video(EventSink& events, int64_t media_id, std::string_view file_path,
                                      const std::optional<std::filesystem::path>& bin_dir);

}  // namespace velvio::services
