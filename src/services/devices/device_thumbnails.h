#pragma once
// Thumbnails of the photos on an iPhone or iPad before they are imported: the photo is copied
// from the device into a private temporary folder (mode 0700, removed with everything in it when
// the request ends, on every path), ffprobe picks its largest picture stream and ffmpeg fits that
// stream into 300 x 300. HEIC and HEIF, which Debian's ffmpeg cannot read, fall back to libheif.
// Nothing is cached; each request opens the device afresh. Log lines go to
// velvio_lib::services::ios.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devices/ios_client.h"

namespace velvio::services {

// The stream ffmpeg should map: the largest by pixel count among ffprobe's "index,width,height"
// lines (the first of equals; 0 when no line reads).
struct ChosenStream {
  int index = 0;
  int64_t pixels = 0;
};
ChosenStream choose_picture_stream(std::string_view ffprobe_output);

// The JPEG thumbnail of one photo of the device, as a "data:image/jpeg;base64," text. Throws
// Error with the failure's message (and its cause beneath it where there is one). ffmpeg and
// ffprobe are looked for in `bin_dir` first (the state's ffmpeg folder).
std::string get_ios_thumbnail(platform::devices::IosClient& client, const std::string& udid,
                              const std::string& device_path, const std::optional<std::filesystem::path>& bin_dir);

// The command's work: iPhones and iPads only; any other device gets the message that thumbnails
// are not made for it. Throws Error with the failure's message.
std::string get_device_thumbnail(platform::devices::IosClient& client, const std::string& device_id,
                                 const std::string& object_id, const std::optional<std::filesystem::path>& bin_dir);

}  // namespace velvio::services
