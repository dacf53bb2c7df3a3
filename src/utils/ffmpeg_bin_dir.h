#pragma once
// The folder `bin` of the application's data folder, where ffmpeg and ffprobe are installed on
// request. A process-wide write-once cell: empty until start-up fills it, never changed after.
#include <filesystem>
#include <optional>

namespace velvio::utils {

// The folder, or none when start-up left the cell empty. Safe to call from any thread.
const std::optional<std::filesystem::path>& ffmpeg_bin_dir();

// Fills the cell unless it already holds a folder; true when this call filled it.
bool set_ffmpeg_bin_dir(std::filesystem::path dir);

}  // namespace velvio::utils
