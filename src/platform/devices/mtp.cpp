// MTP detection on libmtp. LIBMTP_Init runs once per process and the library's debug output stays
// off. A device is opened only under its claim, and only long enough to read its names.
#include "platform/devices/mtp.h"

#include <mutex>
#include <set>

#include <fmt/format.h>
#include <libmtp.h>

namespace velvio::platform::devices {
namespace {

std::mutex claims_mutex;
std::set<std::string> claimed;

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    LIBMTP_Set_Debug(0);
    LIBMTP_Init();
  });
}

// A text the library allocated, taken over and freed; none when null or empty.
std::optional<std::string> take_text(char* text) {
  std::optional<std::string> out;
  if (text && *text) out = text;
  free(text);
  return out;
}

std::optional<std::string> entry_text(const char* text) {
  if (text && *text) return std::string(text);
  return std::nullopt;
}

class LibMtpDetector : public MtpDetector {
 public:
  std::vector<MtpDeviceEntry> detect() override {
    init_library();
    LIBMTP_raw_device_t* raw = nullptr;
    int count = 0;
    const LIBMTP_error_number_t rc = LIBMTP_Detect_Raw_Devices(&raw, &count);
    if (rc == LIBMTP_ERROR_NO_DEVICE_ATTACHED) return {};
    if (rc != LIBMTP_ERROR_NONE) {
      free(raw);
      throw DeviceError(fmt::format("libmtp cannot search the USB bus (error {})", static_cast<int>(rc)));
    }
    std::vector<MtpDeviceEntry> devices;
    for (int i = 0; i < count; ++i) {
      LIBMTP_raw_device_t& r = raw[i];
      MtpDeviceEntry entry;
      entry.id = fmt::format("{:04x}:{:04x}@{}:{}", r.device_entry.vendor_id, r.device_entry.product_id,
                             r.bus_location, r.devnum);
      // Names from the device itself when we may open it, else from libmtp's device table.
      if (auto claim = claim_mtp_device(entry.id)) {
        if (LIBMTP_mtpdevice_t* device = LIBMTP_Open_Raw_Device_Uncached(&r)) {
          entry.friendly_name = take_text(LIBMTP_Get_Friendlyname(device));
          entry.manufacturer = take_text(LIBMTP_Get_Manufacturername(device));
          entry.description = take_text(LIBMTP_Get_Modelname(device));
          LIBMTP_Release_Device(device);
        }
      }
      if (!entry.description) entry.description = entry_text(r.device_entry.product);
      if (!entry.friendly_name) entry.friendly_name = entry.description;
      if (!entry.manufacturer) entry.manufacturer = entry_text(r.device_entry.vendor);
      devices.push_back(std::move(entry));
    }
    free(raw);
    return devices;
  }
};

}  // namespace

MtpClaim::~MtpClaim() {
  std::lock_guard lock(claims_mutex);
  claimed.erase(id_);
}

std::unique_ptr<MtpClaim> claim_mtp_device(const std::string& id) {
  std::lock_guard lock(claims_mutex);
  if (!claimed.insert(id).second) return nullptr;
  return std::make_unique<MtpClaim>(id);
}

std::unique_ptr<MtpDetector> make_libmtp_detector() { return std::make_unique<LibMtpDetector>(); }

}  // namespace velvio::platform::devices
