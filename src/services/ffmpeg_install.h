#pragma once
// Whether ffmpeg can be run, and its installation into the application's `bin` folder on request.
//
// The installation downloads an archive from an address that the user sets, together with the
// archive's SHA-256, in the settings `ffmpeg_download_url` and `ffmpeg_download_sha256`; there is
// no built-in address, and without both settings the installation refuses at once and points to
// the system's package manager. The archive is fetched over https only, streamed to a private
// temporary folder inside `bin`, checked against its SHA-256 before anything is unpacked, and
// ffmpeg and ffprobe replace the files in `bin` only when both came out whole. Any failure
// leaves `bin` as it was.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "services/app_state.h"

namespace velvio::services {

// The reply of `check_ffmpeg`.
struct FfmpegStatus {
  bool available = false;
  std::optional<std::string> path;  // ffmpeg in the `bin` folder, when it is there
};
Json to_json(const FfmpegStatus& status);

// ffmpeg in `bin_dir` when the file is there (nothing is started); otherwise whether "ffmpeg
// -version", found on PATH, starts and ends with exit code 0. Blocks while that runs.
FfmpegStatus check_ffmpeg(const std::optional<std::filesystem::path>& bin_dir);

// The payload of `ffmpeg-download-progress` while bytes arrive ("?" when no length was announced).
Json ffmpeg_download_progress(uint64_t bytes_downloaded, uint64_t total_bytes);

// Limits of one download.
struct FfmpegDownloadOptions {
  uint64_t max_archive_bytes = 300ull * 1024 * 1024;
  uint64_t max_program_bytes = 1024ull * 1024 * 1024;  // each unpacked program
  std::chrono::seconds connect_timeout{30};
  // The transfer gives up when fewer than 1 byte per second arrive for this long.
  std::chrono::seconds stall_timeout{60};
  // A certificate file to trust instead of the system's (tests with their own server).
  std::optional<std::string> ca_file;
};

enum class FfmpegInstallStart { Started, AlreadyRunning, NoBinDir };

// Starts the installation job into `bin_dir` (one at a time). It ends with
// `ffmpeg-download-complete`, sent after its guard is released. Thread-safe.
FfmpegInstallStart start_ffmpeg_install(const AppState& app, const std::optional<std::filesystem::path>& bin_dir,
                                        FfmpegDownloadOptions options = {});

}  // namespace velvio::services
