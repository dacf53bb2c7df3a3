// The device commands of the import dialog: the attached iPhones and iPads, MTP cameras and phones
// and mounted drives with a DCIM folder (looked up afresh on every call), a drive's folders, the
// scan of every photo and video of a device on a thread of its own, and iPhone photo thumbnails.

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/worker_thread.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "platform/devices/ios_client.h"
#include "platform/devices/mounted_volumes.h"
#include "platform/devices/mtp.h"
#include "services/devices/device_browse.h"
#include "services/devices/device_thumbnails.h"
#include "services/devices/devices.h"

namespace velvio::commands {
namespace {

namespace dev = platform::devices;
using ScanOutcome = std::vector<db::DeviceObject>;

Json device_objects(const std::vector<db::DeviceObject>& objects) {
  Json out = Json::array();
  for (const auto& o : objects) out.push_back(o);
  return out;
}

Json get_connected_devices(Invocation&) {
  auto ios = dev::make_usbmux_client();
  auto mtp = dev::make_libmtp_client();
  return services::get_connected_devices({ios.get(), mtp.get(), dev::system_mount_sources()});
}

Json browse_device_folder(Invocation& inv) {
  const auto device_id = inv.arg<std::string>("deviceId");
  const auto parent_id = inv.arg<std::optional<std::string>>("parentId");
  try {
    return device_objects(services::browse_device_folder(dev::system_mount_sources(), device_id, parent_id));
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Failed to browse device: {}", e.what()));
  }
}

// The body of the scan thread: one scan, one answer.
ScanOutcome run_device_scan(const std::string& device_id, const std::shared_ptr<EventSink>& events) {
  log::info(log::target::kCommands, "Starting device scan in background thread for: {}", device_id);
  try {
    auto ios = dev::make_usbmux_client();
    auto mtp = dev::make_libmtp_client();
    auto found = services::scan_device({ios.get(), mtp.get(), dev::system_mount_sources()}, device_id, *events);
    log::info(log::target::kCommands, "Device scan complete: found {} items", found.size());
    return found;
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Device scan error: {}", e.what());
    throw;
  }
}

Json scan_device_media(Invocation& inv) {
  const auto device_id = inv.arg<std::string>("deviceId");
  log::info(log::target::kCommands, "scan_device_media called with device_id: {}", device_id);
  return device_objects(wait_for_worker_thread(*inv.state().jobs, "Device scan failed", "scan",
                                               [device_id, events = inv.state().events](std::stop_token) {
                                                 return run_device_scan(device_id, events);
                                               }));
}

Json get_device_thumbnail(Invocation& inv) {
  const auto device_id = inv.arg<std::string>("deviceId");
  const auto object_id = inv.arg<std::string>("objectId");
  inv.arg<std::optional<uint32_t>>("size");  // read for its check only: the box is always 300 x 300
  try {
    auto ios = dev::make_usbmux_client();
    return services::get_device_thumbnail(*ios, device_id, object_id, inv.state().ffmpeg_bin_dir);
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Failed to get thumbnail: {}", e.what()));
  }
}

}  // namespace

void register_device_commands(CommandRegistry& registry) {
  registry.add("get_connected_devices", get_connected_devices).args({});
  registry.add("browse_device_folder", browse_device_folder).args({"deviceId", "parentId"});
  registry.add("scan_device_media", scan_device_media, /*async=*/true).args({"deviceId"});
  registry.add("get_device_thumbnail", get_device_thumbnail).args({"deviceId", "objectId", "size"});
}

}  // namespace velvio::commands
