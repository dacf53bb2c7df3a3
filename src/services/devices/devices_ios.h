#pragma once
// iPhones and iPads: the devices usbmuxd reports, and the camera roll (DCIM) read through the
// device's file service. Each operation opens its own usbmuxd and AFC connections and closes them
// before it returns; nothing is kept between calls, so several may run at once. Log lines go to
// velvio_lib::services::ios.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/events.h"
#include "db/records.h"
#include "platform/devices/ios_client.h"
#include "services/devices/device_records.h"

namespace velvio::services {

inline constexpr const char* kIosIdPrefix = "ios:";
inline constexpr const char* kIosLabel = "Velvio";

// The iOS devices usbmuxd reports, in its order, one record per entry (a device attached over USB
// and the network at once gives two). Never fails: an unreachable usbmuxd gives an empty list.
std::vector<DeviceInfo> list_ios_devices(platform::devices::IosClient& client);

// The record of one device: "iOS Device (" + the first 8 characters of the UDID + "...)".
DeviceInfo ios_device_info(const std::string& udid);

// True when a DCIM entry of this name is taken as a photo folder.
bool is_dcim_photo_folder(std::string_view name);

// "photo" or "video" by the name's extension, or none for anything else.
std::optional<std::string> ios_media_type(std::string_view name);

// True for a device path of the form the listing produces: DCIM/<photo folder>/<media file>.
bool is_listed_ios_path(std::string_view device_path);

// The device's media files, folder by folder in DCIM order, with `device-scan-progress` events.
// Throws Error with the user-facing message and the client's cause beneath it.
std::vector<db::DeviceObject> list_dcim_photos(platform::devices::IosClient& client, const std::string& udid,
                                               EventSink& events);

// Copies one device file to a local path in bounded memory (a fixed buffer, whatever the file's
// size). Only paths of the listing's form are fetched. Throws Error with the user-facing message
// and the cause beneath it; a failure after the local file was created may leave it partly written.
void download_ios_file(platform::devices::IosClient& client, const std::string& udid, const std::string& device_path,
                       const std::string& local_path);

// The texts of one use of copy_ios_file: `open_file` takes the device path, `create_local` the
// local path; with `sync_local` the local file is flushed to disk before it is closed.
struct IosCopyTexts {
  const char* open_file;
  const char* create_local;
  const char* write_local;
  const char* sync_local = nullptr;
};

// The copy under download_ios_file, with the caller's failure texts; returns the bytes copied.
uint64_t copy_ios_file(platform::devices::IosClient& client, const std::string& udid, const std::string& device_path,
                       const std::string& local_path, const IosCopyTexts& texts);

}  // namespace velvio::services
