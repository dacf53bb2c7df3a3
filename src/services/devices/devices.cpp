// Device discovery across the three kinds, with the MTP and drive rules that name each device's
// type and the checks of ids that come back from the page.
#include "services/devices/devices.h"

#include <dirent.h>

#include <array>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "services/devices/devices_ios.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "utils/path_text.h"
#include "utils/utf8.h"

namespace velvio::services {
namespace dev = platform::devices;
namespace {

using log::target::kDevice;

// Plain substring search that minds case: callers lower the text first, and the words must be
// given in lower case.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

bool exists(const std::string& path) { return platform::file_metadata(path).has_value(); }

// A folder that can be listed (links followed).
bool listable_folder(const std::string& path) {
  // Opening the folder proves more than its existence: one that is there but may not be read fails
  // here too.
  DIR* dir = platform::os().opendir(path.c_str());
  if (!dir) return false;
  closedir(dir);
  return true;
}

// The first match wins. An Android folder makes the drive a phone whatever DCIM holds, and a card
// with both 100CANON and 100APPLE is a camera because 100CANON stands earlier in the table.
std::string drive_kind(const std::string& root) {
  if (exists(root + "/Android")) return "phone";
  static constexpr std::array<std::pair<const char*, const char*>, 5> kFolders = {
      {{"100CANON", "camera"}, {"100NIKON", "camera"}, {"100MSDCF", "camera"}, {"100_FUJI", "camera"}, {"100APPLE", "phone"}}};
  for (const auto& [name, kind] : kFolders) {
    if (exists(root + "/DCIM/" + name)) return kind;
  }
  return "removable";
}

std::string kind_word(const std::string& kind) {
  if (kind == "camera") return "Camera";
  if (kind == "phone") return "Phone";
  return "Removable Drive";
}

}  // namespace

// The phone rules run before the camera rules, so a maker of "Samsung" gives "phone" even when the
// name contains "canon". A missing manufacturer is treated as empty text and matches nothing; a
// device that no rule knows is a phone.
std::string mtp_device_type(std::string_view friendly_name, const std::optional<std::string>& manufacturer) {
  const std::string name = utils::lower_utf8(friendly_name);
  const std::string maker = utils::lower_utf8(manufacturer.value_or(""));
  if (contains_any(name, {"iphone", "ipad"}) || contains_any(maker, {"apple"})) return "phone";
  if (contains_any(name, {"galaxy", "pixel", "android"}) ||
      contains_any(maker, {"samsung", "google", "huawei", "xiaomi", "oneplus"})) {
    return "phone";
  }
  if (contains_any(name, {"canon", "nikon", "sony", "fuji"}) || contains_any(maker, {"canon", "nikon"})) return "camera";
  return "phone";
}

// An iPhone can show up through both backends, and the iOS entry is the one kept. Equal serial
// numbers mark a duplicate; entries without one can still be caught by name.
std::vector<DeviceInfo> drop_ios_duplicates(const std::vector<DeviceInfo>& ios, std::vector<DeviceInfo> mtp) {
  std::set<std::string> serials;
  for (const auto& d : ios) {
    if (d.serial_number) serials.insert(*d.serial_number);
  }
  std::erase_if(mtp, [&](const DeviceInfo& d) {
    if (d.serial_number && serials.contains(*d.serial_number)) return true;
    // The name rule needs at least one iOS device: with an empty iOS list, an MTP entry called
    // "Apple iPhone" stays, so the phone is still shown.
    return !ios.empty() && contains_any(utils::lower_utf8(d.friendly_name), {"iphone", "ipad"});
  });
  return mtp;
}

std::vector<DeviceInfo> list_mtp_devices(dev::MtpDetector& detector) {
  log::info(kDevice, "Starting MTP device detection...");
  std::vector<dev::MtpDeviceEntry> entries;
  try {
    entries = detector.detect();
  } catch (const std::exception& e) {
    // A failed detection counts as no MTP devices, which lets get_connected_devices go on to the
    // drives.
    log::error(kDevice, "Failed to get device count: {}", e.what());
    return {};
  }
  log::info(kDevice, "MTP device count: {}", entries.size());
  std::vector<DeviceInfo> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    log::info(kDevice, "Processing MTP device {}: ID={}", i, e.id);
    // The replacement name also goes into the type rules, where it matches no word, so the
    // manufacturer alone decides or the default applies.
    const std::string name = e.friendly_name.value_or("Unknown Device");
    log::info(kDevice, "  Friendly name: {}", name);
    log::info(kDevice, "  Manufacturer: {}", e.manufacturer ? fmt::format("Some({:?})", *e.manufacturer) : "None");
    out.push_back(DeviceInfo{kMtpIdPrefix + e.id, name, e.manufacturer, mtp_device_type(name, e.manufacturer), e.description});
  }
  log::info(kDevice, "MTP detection complete, found {} devices", out.size());
  return out;
}

// A volume counts as a device only if its mount point exists and its DCIM folder can be listed;
// other drives give none.
std::optional<DeviceInfo> drive_device(const dev::MountedVolume& volume) {
  const std::string& root = volume.mount_point;
  if (!exists(root) || !listable_folder(root + "/DCIM")) return std::nullopt;
  const std::string kind = drive_kind(root);
  // An empty label is treated like a missing one. A drive at "/media/usb/EOS" with a 100CANON
  // folder is then named "Camera (EOS)".
  std::string name = volume.label.value_or("");
  if (name.empty()) name = fmt::format("{} ({})", kind_word(kind), utils::path_to_text(utils::file_name_of(root)));
  // The id stays the unconverted mount point, because later calls compare it with ids and use it
  // as a path; only the name is made into text.
  return DeviceInfo{root, utils::path_to_text(name), std::nullopt, kind, std::nullopt};
}

std::vector<DeviceInfo> list_drive_devices(const dev::MountSources& sources) {
  std::vector<DeviceInfo> out;
  for (const auto& volume : dev::mounted_volumes(sources)) {
    if (auto device = drive_device(volume)) out.push_back(std::move(*device));
  }
  return out;
}

std::vector<DeviceInfo> get_connected_devices(const DeviceBackends& backends) {
  std::vector<DeviceInfo> ios;
  if (backends.ios) {
    ios = list_ios_devices(*backends.ios);
    log::info(kDevice, "Found {} iOS device(s)", ios.size());
  }
  // A copy, since the iOS list is still needed below to drop its MTP duplicates. The result is in
  // the order iOS, MTP, drives, and a backend that is null is skipped.
  std::vector<DeviceInfo> out = ios;
  if (backends.mtp) {
    for (auto& d : drop_ios_duplicates(ios, list_mtp_devices(*backends.mtp))) out.push_back(std::move(d));
  }
  for (auto& d : list_drive_devices(backends.mounts)) out.push_back(std::move(d));
  return out;
}

// Runs the full discovery again on each call, so a device unplugged since the last listing gives
// none.
std::optional<DeviceInfo> listed_device(const DeviceBackends& backends, const std::string& device_id) {
  for (auto& d : get_connected_devices(backends)) {
    if (d.id == device_id) return std::move(d);
  }
  return std::nullopt;
}

std::optional<std::string> drive_object_path(const dev::MountSources& sources, const std::string& drive_id,
                                             const std::string& object_path) {
  bool listed = false;
  for (const auto& d : list_drive_devices(sources)) listed = listed || d.id == drive_id;
  // The id becomes the root folder of the next check, so it must first match a drive found now.
  // Otherwise any folder could be named as the root.
  if (!listed) return std::nullopt;
  return real_path_within(drive_id, object_path);
}

// Wider than the drive list: no DCIM folder is asked for, only an exact match with a current mount
// point.
bool is_mounted_volume(const dev::MountSources& sources, const std::string& id) {
  for (const auto& v : dev::mounted_volumes(sources)) {
    if (v.mount_point == id) return true;
  }
  return false;
}

// Both paths are resolved first, so ".." and links are judged by where they lead: with root
// "/media/usb", the path "/media/usb/../other/a.jpg" resolves to "/media/other/a.jpg" and gives
// none. The root itself is accepted, and a path that cannot be resolved gives none.
std::optional<std::string> real_path_within(const std::string& root, const std::string& path) {
  std::error_code ec;
  const std::string real_root = platform::os().canonical(root, ec).string();
  if (ec) return std::nullopt;
  const std::string real = platform::os().canonical(path, ec).string();
  if (ec || (real != real_root && !utils::path_is_inside(real, real_root))) return std::nullopt;
  return real;
}

}  // namespace velvio::services
