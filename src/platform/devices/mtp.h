#pragma once
// Cameras and phones that speak MTP, through libmtp. A device is named by its USB vendor and product
// ids and its place on the bus ("04a9:32b4@1:7"); the id changes when the device is plugged in
// again, as the device list is asked afresh each time.
//
// Only one user of the process may hold a device at a time (libmtp claims its USB interface):
// every opener takes the device's claim first. A desktop file manager that holds the device keeps
// it from us; detection then names it from libmtp's device table alone.
#include <cstdint>
#include <functional>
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

// The parent id that names the top of a storage.
inline constexpr uint32_t kMtpStorageTop = 0xFFFFFFFF;

struct MtpStorage {
  uint32_t id = 0;
  std::string description;  // "Internal shared storage", "SD card", ...
};

// One file or folder of a device.
struct MtpObject {
  uint32_t id = 0;
  uint32_t storage_id = 0;
  uint32_t parent_id = 0;  // kMtpStorageTop at the top of its storage
  std::string name;
  bool folder = false;
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since 1970 UTC, 0 when the device gives none
};

// An opened device, held under its claim until the object goes. Calls throw DeviceError with the
// library's text. Used by one thread at a time.
class MtpDevice {
 public:
  virtual ~MtpDevice() = default;
  virtual std::vector<MtpStorage> storages() = 0;
  // The files and folders directly inside `parent` (kMtpStorageTop: the top of the storage).
  virtual std::vector<MtpObject> children(uint32_t storage_id, uint32_t parent) = 0;
  // The object with this id, looked up directly; none when the device has no such object.
  virtual std::optional<MtpObject> object(uint32_t id) = 0;
  // Streams the object's data to `sink` in the pieces the device sends. A sink that returns false
  // stops the transfer, which then returns without an error. Throws DeviceError when reading fails.
  virtual void read_object(uint32_t id, const std::function<bool(const char*, size_t)>& sink) = 0;
};

// Detection and opening of MTP devices.
class MtpClient : public MtpDetector {
 public:
  // Opens the device with this detected id under its claim. Throws DeviceError when it is held
  // elsewhere, is gone or refuses to open.
  virtual std::unique_ptr<MtpDevice> open(const std::string& id) = 0;
};

std::unique_ptr<MtpClient> make_libmtp_client();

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
