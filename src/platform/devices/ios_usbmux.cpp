// The iOS device-services client on libusbmuxd, libimobiledevice and libplist.
//
// Pair records: the library's own handshake (lockdownd_client_new_with_handshake) pairs and saves a
// new record when it finds none, or when the device refuses the one it has. This client never calls
// it: it reads the record from usbmuxd, fails when there is none, and starts the lockdown session
// itself with the record's host id. Our copies of the record are wiped before they are freed, and
// the libraries' debug output (which prints whole requests, records included) stays off.
#include <string.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "platform/devices/ios_client.h"
#include "utils/utf8.h"

namespace velvio::platform::devices {
namespace {

constexpr const char* kAfcService = "com.apple.afc";
constexpr const char* kTarget = log::target::kIos;

void quiet_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    libusbmuxd_set_debug_level(0);
    idevice_set_debug_level(0);
  });
}

std::string errno_text(int negative_errno) { return strerror(-negative_errno); }

// Overwrites every string and data value of a property list in place, so the freed nodes keep
// nothing of the keys and certificates.
void wipe_plist(plist_t node) {
  if (!node) return;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t len = 0;
      if (const char* p = plist_get_string_ptr(node, &len)) explicit_bzero(const_cast<char*>(p), len);
      break;
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      if (const char* p = plist_get_data_ptr(node, &len)) explicit_bzero(const_cast<char*>(p), len);
      break;
    }
    case PLIST_DICT: {
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (!value) break;
        free(key);
        wipe_plist(value);
      }
      free(it);
      break;
    }
    case PLIST_ARRAY:
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) wipe_plist(plist_array_get_item(node, i));
      break;
    default:
      break;
  }
}

// A pair record read from usbmuxd, held only while this object lives and wiped when it goes.
class PairRecord {
 public:
  explicit PairRecord(const std::string& udid) {
    char* data = nullptr;
    uint32_t size = 0;
    const int rc = usbmuxd_read_pair_record(udid.c_str(), &data, &size);
    if (rc < 0 || !data) {
      free(data);
      throw DeviceError(fmt::format("usbmuxd holds no pair record for {} ({})", udid, errno_text(rc < 0 ? rc : -ENOENT)));
    }
    plist_from_memory(data, size, &record_);
    explicit_bzero(data, size);
    free(data);
    if (!record_ || plist_get_node_type(record_) != PLIST_DICT) {
      wipe_plist(record_);
      plist_free(record_);
      record_ = nullptr;
      throw DeviceError(fmt::format("the pair record of {} cannot be read", udid));
    }
  }
  ~PairRecord() {
    wipe_plist(record_);
    plist_free(record_);
  }
  PairRecord(const PairRecord&) = delete;
  PairRecord& operator=(const PairRecord&) = delete;

  // The host id, or empty when the record has none.
  std::string host_id() const {
    plist_t node = plist_dict_get_item(record_, "HostID");
    uint64_t len = 0;
    const char* p = node && plist_get_node_type(node) == PLIST_STRING ? plist_get_string_ptr(node, &len) : nullptr;
    return p ? std::string(p, len) : std::string();
  }

 private:
  plist_t record_ = nullptr;
};

class LibAfcClient : public AfcClient {
 public:
  LibAfcClient(idevice_t device, afc_client_t afc) : device_(device), afc_(afc) {}
  ~LibAfcClient() override {
    afc_client_free(afc_);
    idevice_free(device_);
  }

  std::vector<std::string> read_directory(const std::string& path) override {
    char** list = nullptr;
    check(afc_read_directory(afc_, path.c_str(), &list), "list", path);
    std::vector<std::string> names;
    // The device's file systems keep names in UTF-8; anything else is made text here, so it can
    // travel in records and log lines.
    for (char** p = list; p && *p; ++p) names.push_back(utils::lossy_utf8(*p));
    afc_dictionary_free(list);
    return names;
  }

  int64_t file_mtime_ns(const std::string& path) override {
    char** info = nullptr;
    check(afc_get_file_info(afc_, path.c_str(), &info), "read the information of", path);
    std::optional<int64_t> mtime;
    for (char** p = info; p && p[0] && p[1]; p += 2) {
      if (strcmp(p[0], "st_mtime") == 0) {
        char* end = nullptr;
        const long long value = strtoll(p[1], &end, 10);
        if (end && *end == '\0' && end != p[1]) mtime = value;
      }
    }
    afc_dictionary_free(info);
    if (!mtime) throw DeviceError(fmt::format("the device gave no modification time for {}", path));
    return *mtime;
  }

  AfcFileHandle open_read(const std::string& path) override {
    uint64_t handle = 0;
    check(afc_file_open(afc_, path.c_str(), AFC_FOPEN_RDONLY, &handle), "open", path);
    return handle;
  }

  size_t read(AfcFileHandle handle, char* buffer, size_t size) override {
    uint32_t got = 0;
    const auto length = static_cast<uint32_t>(std::min<size_t>(size, 1u << 20));
    const afc_error_t rc = afc_file_read(afc_, handle, buffer, length, &got);
    if (rc != AFC_E_SUCCESS) throw DeviceError(fmt::format("AFC read error {}", static_cast<int>(rc)));
    return got;
  }

  void close(AfcFileHandle handle) override {
    const afc_error_t rc = afc_file_close(afc_, handle);
    if (rc != AFC_E_SUCCESS) throw DeviceError(fmt::format("AFC close error {}", static_cast<int>(rc)));
  }

 private:
  static void check(afc_error_t rc, const char* what, const std::string& path) {
    if (rc != AFC_E_SUCCESS) throw DeviceError(fmt::format("AFC error {}: cannot {} {}", static_cast<int>(rc), what, path));
  }
  idevice_t device_;
  afc_client_t afc_;
};

// Frees what connect_afc holds on every path.
struct LockdownParts {
  idevice_t device = nullptr;
  lockdownd_client_t lockdown = nullptr;
  lockdownd_service_descriptor_t service = nullptr;
  ~LockdownParts() {
    if (service) lockdownd_service_descriptor_free(service);
    if (lockdown) lockdownd_client_free(lockdown);
    if (device) idevice_free(device);
  }
};

class LibUsbmuxSession : public UsbmuxSession {
 public:
  explicit LibUsbmuxSession(std::vector<UsbmuxDevice> devices) : devices_(std::move(devices)) {}

  std::vector<UsbmuxDevice> list_devices() override { return devices_; }

  void check_pair_record(const std::string& udid) override { PairRecord record(udid); }

  std::unique_ptr<AfcClient> connect_afc(const ConnectionProvider& provider) override {
    LockdownParts parts;
    auto options = static_cast<idevice_options>(IDEVICE_LOOKUP_USBMUX | IDEVICE_LOOKUP_NETWORK);
    if (const idevice_error_t rc = idevice_new_with_options(&parts.device, provider.udid.c_str(), options);
        rc != IDEVICE_E_SUCCESS) {
      throw DeviceError(fmt::format("device {} not reachable (error {})", provider.udid, static_cast<int>(rc)));
    }
    // Plain client: no handshake, so nothing pairs.
    log::info(kTarget, "Connecting to lockdown...");
    lockdown_check(lockdownd_client_new(parts.device, &parts.lockdown, provider.label.c_str()), "connect to lockdown");
    log::info(kTarget, "Connected to lockdown");
    log::info(kTarget, "Starting lockdown session...");
    {
      const PairRecord record(provider.udid);
      const std::string host_id = record.host_id();
      if (host_id.empty()) throw DeviceError("the pair record holds no host id");
      int ssl = 0;
      lockdown_check(lockdownd_start_session(parts.lockdown, host_id.c_str(), nullptr, &ssl), "start a session");
      if (!ssl) throw DeviceError("lockdown session started without TLS");
    }
    log::info(kTarget, "Lockdown session started");
    log::info(kTarget, "Starting AFC service ({})...", kAfcService);
    lockdown_check(lockdownd_start_service(parts.lockdown, kAfcService, &parts.service), "start com.apple.afc");
    const bool service_ssl = parts.service->ssl_enabled != 0;
    log::info(kTarget, "AFC service started on port {}, ssl={}", parts.service->port, service_ssl);
    // afc_client_new connects to the port and, when the service asks for it, starts TLS with the
    // pair record.
    if (service_ssl) log::info(kTarget, "Starting SSL session...");
    afc_client_t afc = nullptr;
    if (const afc_error_t rc = afc_client_new(parts.device, parts.service, &afc); rc != AFC_E_SUCCESS) {
      throw DeviceError(fmt::format("cannot open the AFC connection (error {})", static_cast<int>(rc)));
    }
    if (service_ssl) log::info(kTarget, "SSL session started");
    auto client = std::make_unique<LibAfcClient>(parts.device, afc);
    parts.device = nullptr;  // now owned by the client
    return client;
  }

 private:
  static void lockdown_check(lockdownd_error_t rc, const char* what) {
    if (rc != LOCKDOWN_E_SUCCESS) throw DeviceError(fmt::format("cannot {} (lockdown error {})", what, static_cast<int>(rc)));
  }
  std::vector<UsbmuxDevice> devices_;
};

class LibIosClient : public IosClient {
 public:
  // libusbmuxd opens a connection for each request; the first one, the device list, stands for the
  // connection: when it fails, usbmuxd cannot be reached.
  std::unique_ptr<UsbmuxSession> connect() override {
    quiet_libraries();
    usbmuxd_device_info_t* list = nullptr;
    const int count = usbmuxd_get_device_list(&list);
    if (count < 0) throw DeviceError(fmt::format("usbmuxd: {}", errno_text(count)));
    std::vector<UsbmuxDevice> devices;
    for (int i = 0; i < count && list; ++i) {
      const auto& d = list[i];
      devices.push_back({std::string(d.udid, strnlen(d.udid, sizeof d.udid)), d.handle,
                         d.conn_type == CONNECTION_TYPE_NETWORK ? UsbmuxConnection::Network : UsbmuxConnection::Usb});
    }
    usbmuxd_device_list_free(&list);
    return std::make_unique<LibUsbmuxSession>(std::move(devices));
  }
};

}  // namespace

std::unique_ptr<IosClient> make_usbmux_client() { return std::make_unique<LibIosClient>(); }

}  // namespace velvio::platform::devices
