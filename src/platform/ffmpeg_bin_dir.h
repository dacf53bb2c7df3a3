#pragma once
// The folder `bin` under Velvio in the folder that LOCALAPPDATA names (the variable itself, not the
// data-folder fallbacks): where ffmpeg and ffprobe are installed on request and looked for first.
// A process-wide write-once cell: empty until start-up fills it, never changed after.
#include <filesystem>
#include <optional>

namespace velvio::platform {

// The folder, or none when start-up left the cell empty. Safe to call from any thread.
const std::optional<std::filesystem::path>& ffmpeg_bin_dir();

// Fills the cell unless it already holds a folder; true when this call filled it.
bool set_ffmpeg_bin_dir(std::filesystem::path dir);

}  // namespace velvio::platform
