// Device discovery for the import dialog: the attached iPhones and iPads, MTP cameras and phones,
// and mounted drives with a DCIM folder, looked up afresh on every call.
#include "commands/commands.h"
#include "platform/devices/ios_client.h"
#include "platform/devices/mounted_volumes.h"
#include "platform/devices/mtp.h"
#include "services/devices.h"

namespace velvio::commands {
namespace {

Json get_connected_devices(Invocation&) {
  auto ios = platform::devices::make_usbmux_client();
  auto mtp = platform::devices::make_libmtp_detector();
  return services::get_connected_devices({ios.get(), mtp.get(), platform::devices::system_mount_sources()});
}

}  // namespace

void register_device_commands(CommandRegistry& registry) {
  registry.add("get_connected_devices", get_connected_devices);
}

}  // namespace velvio::commands
