#pragma once
// The folders that Windows calls "known folders", in their Linux form.
#include <filesystem>
#include <optional>

namespace velvio::platform {

// The local application data folder: $LOCALAPPDATA when set, else $XDG_DATA_HOME, else
// ~/.local/share. None when neither is set and there is no home folder.
std::optional<std::filesystem::path> local_app_data();

// The folder `Velvio` inside local_app_data(): catalogue, log, caches and `bin`.
std::optional<std::filesystem::path> velvio_data_dir();

}  // namespace velvio::platform
