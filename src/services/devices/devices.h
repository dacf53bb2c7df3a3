#pragma once
// Device discovery: which attached devices photos and videos can be taken from right now. Three
// kinds, in this order: iPhones and iPads through usbmuxd, MTP cameras and phones, and mounted
// drives with a DCIM folder. Nothing is stored; every call looks afresh. Log lines go to
// velvio_lib::services::device.
//
// The ids listed here are the only ones the device commands accept back from the page: the
// checks below compare an id with what discovery itself produces.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devices/ios_client.h"
#include "platform/devices/mounted_volumes.h"
#include "platform/devices/mtp.h"
#include "services/devices/device_records.h"

namespace velvio::services {

inline constexpr const char* kMtpIdPrefix = "mtp:";

struct DeviceBackends {
  platform::devices::IosClient* ios = nullptr;
  platform::devices::MtpClient* mtp = nullptr;
  platform::devices::MountSources mounts;
};

// The whole list: iOS devices, then MTP devices less those shown as iOS devices, then drives in
// mount point order. A kind that fails contributes nothing; the call itself never fails.
std::vector<DeviceInfo> get_connected_devices(const DeviceBackends& backends);

// The device type of an MTP device by its name and maker.
std::string mtp_device_type(std::string_view friendly_name, const std::optional<std::string>& manufacturer);

// The MTP records, less those that an iOS record already shows.
std::vector<DeviceInfo> drop_ios_duplicates(const std::vector<DeviceInfo>& ios, std::vector<DeviceInfo> mtp);

// The MTP devices as records (log lines included); empty when detection fails.
std::vector<DeviceInfo> list_mtp_devices(platform::devices::MtpDetector& detector);

// The drive record of a mounted volume, or none when it holds no listable DCIM folder.
std::optional<DeviceInfo> drive_device(const platform::devices::MountedVolume& volume);

// The drives among the mounted volumes.
std::vector<DeviceInfo> list_drive_devices(const platform::devices::MountSources& sources);

// The record of a device id that the page sends back, when discovery lists that id right now;
// none for any other text.
std::optional<DeviceInfo> listed_device(const DeviceBackends& backends, const std::string& device_id);

// The path of an object that the page names on a drive: its real path (links resolved), which
// must lie in the drive's mount point or be the mount point itself. None when it does not, when
// the drive id is not one that discovery lists right now, or when the path cannot be resolved.
std::optional<std::string> drive_object_path(const platform::devices::MountSources& sources,
                                             const std::string& drive_id, const std::string& object_path);

// True when the id is the mount point of a mounted drive, with or without a DCIM folder.
bool is_mounted_volume(const platform::devices::MountSources& sources, const std::string& id);

// The real path (links resolved) of `path` when it is `root` or lies inside it, else none (also
// when either cannot be resolved).
std::optional<std::string> real_path_within(const std::string& root, const std::string& path);

}  // namespace velvio::services
