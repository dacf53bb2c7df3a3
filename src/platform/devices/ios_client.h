#pragma once
// The iOS device-services client: usbmuxd (which knows the attached iPhones and iPads and holds
// their pair records), the device's lockdown service and its file service (AFC). One interface per
// step, so the listing and the transfer above it run the same against the real libraries and
// against the in-memory fakes of the tests.
//
// Every call may block on the socket; none keeps state between operations. A failure throws
// DeviceError with the client's own text. Objects are used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velvio::platform::devices {

// A failure of the client, carrying its own text.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class UsbmuxConnection { Usb, Network };

// One entry of usbmuxd's device list.
struct UsbmuxDevice {
  std::string udid;
  uint32_t device_id = 0;  // the number usbmuxd assigned
  UsbmuxConnection connection = UsbmuxConnection::Usb;
};

// What is needed to open services on one device.
struct ConnectionProvider {
  uint32_t device_id = 0;
  std::string udid;
  std::string label;  // sent with every lockdown request
};

// An open file on the device.
using AfcFileHandle = uint64_t;

// A connection to the device's file service. Paths are relative to the media area, "/" separated.
class AfcClient {
 public:
  virtual ~AfcClient() = default;
  virtual std::vector<std::string> read_directory(const std::string& path) = 0;
  // The modification time in nanoseconds since 1970-01-01 UTC.
  virtual int64_t file_mtime_ns(const std::string& path) = 0;
  virtual AfcFileHandle open_read(const std::string& path) = 0;
  // Up to `size` bytes into `buffer`; 0 at the end of the file.
  virtual size_t read(AfcFileHandle handle, char* buffer, size_t size) = 0;
  virtual void close(AfcFileHandle handle) = 0;
};

// One connection to usbmuxd.
class UsbmuxSession {
 public:
  virtual ~UsbmuxSession() = default;
  virtual std::vector<UsbmuxDevice> list_devices() = 0;
  // Fails when usbmuxd holds no pair record for the device. The record is only read, never
  // created or stored, and its bytes are wiped before the call returns.
  virtual void check_pair_record(const std::string& udid) = 0;
  // Lockdown session under TLS with the pair record, then the AFC service ("com.apple.afc").
  // Never pairs: a device without a record fails here.
  virtual std::unique_ptr<AfcClient> connect_afc(const ConnectionProvider& provider) = 0;
};

class IosClient {
 public:
  virtual ~IosClient() = default;
  // Fails when usbmuxd cannot be reached.
  virtual std::unique_ptr<UsbmuxSession> connect() = 0;
};

// The client on libusbmuxd, libimobiledevice and libplist: usbmuxd's UNIX socket
// (/var/run/usbmuxd, or USBMUXD_SOCKET_ADDRESS as "UNIX:/path" or "host:port"). The libraries'
// debug output is switched off, so nothing of a pair record reaches the log.
std::unique_ptr<IosClient> make_usbmux_client();

}  // namespace velvio::platform::devices
