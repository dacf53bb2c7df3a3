#pragma once
// What is on a device: folder-by-folder browsing of a drive, and the flat scan of every photo and
// video of a drive, an iPhone or an MTP device with `device-scan-progress` events. Both answer
// with DeviceObject records that the page later hands back to the import. Browsing keeps no
// state; a scan keeps its list and count to itself, so several may run at once on their own
// threads. Log lines of the scan go to velvio_lib::services::device.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "db/records.h"
#include "services/devices/device_media_type.h"
#include "services/devices/devices.h"

namespace velvio::services {

// True when a sorts before b: folders before files, then by lower-cased name, byte by byte.
bool compare_device_objects(const db::DeviceObject& a, const db::DeviceObject& b);

// True when the id names an iPhone ("ios:") or an MTP device ("mtp:"); an id of fewer than four
// characters never does.
bool is_ios_device_id(std::string_view id);
bool is_mtp_device_id(std::string_view id);

// The sub-folders and media files of one folder of a drive (the drive's mount point when
// `parent_id` is none), sorted by compare_device_objects. Only mounted drives are browsed, and
// only folders on them: a folder outside the drive, also through a link, is refused.
// Throws Error with the inner text of "Failed to browse device: {}".
std::vector<db::DeviceObject> browse_device_folder(const platform::devices::MountSources& mounts,
                                                   const std::string& device_id,
                                                   const std::optional<std::string>& parent_id);

// The media files of a drive (its DCIM folder when there is one, else the whole drive) in the
// order found, with progress. The id must be a mounted drive's mount point. Throws Error.
std::vector<db::DeviceObject> scan_drive(const platform::devices::MountSources& mounts, const std::string& device_id,
                                         EventSink& events);

// The scan of any device by its id: "ios:" the iPhone's camera roll, "mtp:" the MTP device,
// anything else a drive. Throws Error with the scan's failure text.
std::vector<db::DeviceObject> scan_device(const DeviceBackends& backends, const std::string& device_id,
                                          EventSink& events);

}  // namespace velvio::services
