#pragma once
// MTP cameras and phones through the platform's MTP client: the scan of a device's camera folders
// and the fetch of one object into a local file. Each call detects and opens the device afresh
// under its claim and lets it go before returning; nothing is kept between calls. Log lines go to
// velvio_lib::services::device.
//
// A file is named by "mtp|<storage>|<item>" (storage and object ids in decimal), the id the scan
// gives each record and the fetch takes back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "db/records.h"
#include "platform/devices/mtp.h"

namespace velvio::services {

struct MtpObjectId {
  uint32_t storage = 0;
  uint32_t item = 0;
};

std::string mtp_object_id(uint32_t storage, uint32_t item);
// None for any text not of the form above.
std::optional<MtpObjectId> parse_mtp_object_id(std::string_view id);

// True for a device of Apple's USB vendor id.
bool is_apple_mtp_device(std::string_view device_id);

// The photos and videos of the device (the id after "mtp:"), walked from the device through its
// storages and folders: a folder is entered when it is the device itself, a storage or folder
// named "DCIM", "Internal Storage" or "Internal shared storage" (any ASCII case), one whose name
// begins with "100" or "Camera", or anything below a DCIM folder; at most 20 levels deep. Emits
// `device-scan-progress`. Throws Error with the scan's failure text.
std::vector<db::DeviceObject> scan_mtp_device(platform::devices::MtpClient& client, const std::string& device_id,
                                              EventSink& events);

// Copies the object's data into `local_path` (created or emptied), in pieces of at most 64 KiB.
// The object is looked up directly and must lie on one of the named device's storages. On any
// failure the local file is removed, so no partial file remains. Throws Error with the fetch's
// failure text. The caller keeps `local_path` in a private folder of its own.
void fetch_mtp_object(platform::devices::MtpClient& client, const std::string& device_id, const std::string& object_id,
                      const std::string& local_path);

}  // namespace velvio::services
