#pragma once
// Cameras and phones that speak MTP, through libmtp. A device is named by its USB vendor and product
// ids and its place on the bus ("04a9:32b4@1:7"); the id changes when the device is plugged in
// again, as the device list is asked afresh each time.
//
// Only one user of the process may hold a device at a time (libmtp claims its USB interface):
// every opener takes the device's claim first. A desktop file manager that holds the device keeps
// it from us; detection then names it from libmtp's device table alone.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices/ios_client.h"

namespace velvio::platform::devices {

struct MtpDeviceEntry {
  std::string id;                            // vendor:product@bus:device
  std::optional<std::string> friendly_name;  // the name the device gives itself
  std::optional<std::string> manufacturer;
  std::optional<std::string> description;    // the model name
};

class MtpDetector {
 public:
  virtual ~MtpDetector() = default;
  // The attached MTP devices in bus order. Throws DeviceError when the bus cannot be searched.
  virtual std::vector<MtpDeviceEntry> detect() = 0;
};

std::unique_ptr<MtpDetector> make_libmtp_detector();

// The in-process claim on one device; released when the object goes.
class MtpClaim {
 public:
  explicit MtpClaim(std::string id) : id_(std::move(id)) {}
  ~MtpClaim();
  MtpClaim(const MtpClaim&) = delete;
  MtpClaim& operator=(const MtpClaim&) = delete;
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

// The claim on the device, or none while another user of the process holds it. Thread-safe.
std::unique_ptr<MtpClaim> claim_mtp_device(const std::string& id);

}  // namespace velvio::platform::devices
