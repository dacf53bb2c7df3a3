#pragma once
// The folders that Windows calls "known folders", in their Linux form.
#include <filesystem>
#include <optional>

namespace velvio::platform {

// The local application data folder: $LOCALAPPDATA when set, else $XDG_DATA_HOME, else
// ~/.local/share. None when neither is set and there is no home folder.
std::optional<std::filesystem::path> local_app_data();

// The user's home folder: $HOME, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// The user's Pictures and Documents folders: the XDG user dirs (user-dirs.dirs in
// $XDG_CONFIG_HOME, else ~/.config), else ~/Pictures and ~/Documents.
std::optional<std::filesystem::path> pictures_dir();
std::optional<std::filesystem::path> documents_dir();

// The folder `Velvio` inside local_app_data(): catalogue, log, caches and `bin`.
std::optional<std::filesystem::path> velvio_data_dir();

}  // namespace velvio::platform
