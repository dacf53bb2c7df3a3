#pragma once
// The records of the device commands: the connected devices of discovery and the progress payload
// of device scans and imports (`device-scan-progress`, `device-import-progress`).
#include <cstdint>
#include <optional>
#include <string>

#include "core/events.h"

namespace velvio::services {

// One connected device. `id` is "ios:" + UDID, "mtp:" + the MTP device id, or a drive's mount point.
struct DeviceInfo {
  std::string id;
  std::string friendly_name;
  std::optional<std::string> manufacturer;
  std::string device_type;  // "phone", "camera" or "removable"
  std::optional<std::string> serial_number;

  bool operator==(const DeviceInfo&) const = default;
};
void to_json(Json& j, const DeviceInfo& d);

struct DeviceProgress {
  std::string operation;
  uint64_t current = 0;
  uint64_t total = 0;  // 0 until a total is known
  std::string current_file;
};
void to_json(Json& j, const DeviceProgress& p);

// Sends the payload under the event name from any thread; a failure to send is ignored.
void emit_device_progress(EventSink& events, Event event, const DeviceProgress& progress);

}  // namespace velvio::services
