#pragma once
// The log targets of the whole program, in one place: each line of the log names the part of the
// program that wrote it, and VELVIO_LOG filters by these names (a target and everything under it).

namespace velvio::log::target {

inline constexpr const char* kRoot = "velvio_lib";
inline constexpr const char* kApp = "velvio_lib::app";
inline constexpr const char* kAssets = "velvio_lib::app::assets";
inline constexpr const char* kDialog = "velvio_lib::app::dialog";
inline constexpr const char* kTransport = "velvio_lib::app::transport";
inline constexpr const char* kWindow = "velvio_lib::app::window";
inline constexpr const char* kCommands = "velvio_lib::commands";
inline constexpr const char* kDb = "velvio_lib::db";
inline constexpr const char* kPlatform = "velvio_lib::platform";
inline constexpr const char* kSlideshow = "velvio_lib::services::slideshow";
inline constexpr const char* kScanner = "velvio_lib::services::scanner";
inline constexpr const char* kSync = "velvio_lib::services::sync";
inline constexpr const char* kThumbnail = "velvio_lib::services::thumbnail";
inline constexpr const char* kWatcher = "velvio_lib::services::watcher";
inline constexpr const char* kVideo = "velvio_lib::services::video";
inline constexpr const char* kUtils = "velvio_lib::utils";
inline constexpr const char* kDevice = "velvio_lib::services::device";
inline constexpr const char* kIos = "velvio_lib::services::ios";

}  // namespace velvio::log::target
