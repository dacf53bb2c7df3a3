#pragma once
// The folder `bin` under Velvio in the directory that LOCALAPPDATA names (the variable itself,
// not the data-folder fallbacks): where ffmpeg and ffprobe are installed and looked for first.
// Written once by the setup hook before any command runs; empty when LOCALAPPDATA is not set.
#include <filesystem>
#include <optional>

namespace velvio::app {

const std::optional<std::filesystem::path>& ffmpeg_bin_dir();
// Fills the cell unless it already holds a folder; false when it did.
bool set_ffmpeg_bin_dir(std::filesystem::path dir);

}  // namespace velvio::app
