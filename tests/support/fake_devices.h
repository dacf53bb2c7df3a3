/*
 * Tests fill the public fields of a client, then hand it to code written against the real device
 * interfaces. On the iOS side connect() gives a session and connect_afc() a file client; on the
 * MTP side open() gives a device over one entry of `contents`. These objects keep a reference to
 * the test's data, not a copy, so a fault or file changed later shows in sessions already open,
 * and the client must outlive them. A planted fault comes out as a DeviceError with its text.
 */
#pragma once
// In-memory devices for tests: an iOS client with a usbmuxd device list, pair records and a file
// tree per device, and an MTP client with an object tree per device. Every step can be made to fail with a given text, for all
// calls or for one path.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/devices/ios_client.h"
#include "platform/devices/mtp.h"

namespace velvio::test {

namespace dev = platform::devices;

// The identifier of the iPhone that the tests attach.
inline constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";

struct FakeIosFile {
  std::string bytes;
  int64_t mtime_ns = 0;
};

// An unset optional lets the call through; one that holds an empty text still throws. The maps
// match the exact path: a list_dir fault on "/DCIM" leaves "/DCIM/100APPLE" readable.
struct FakeIosFaults {
  std::optional<std::string> connect, pair_record, list_devices, connect_afc, read, close;
  std::map<std::string, std::string> list_dir, file_info, open;  // by device path
};

// What the fake saw, for the checks of the tests.
struct FakeIosLog {
  // Connections that succeeded; a planted connect fault throws before this is raised.
  int connects = 0;
  int afc_sessions = 0;
  int open_files = 0;  // opened and not yet closed
  // The largest size asked for in one read, even if the file had fewer bytes left.
  size_t largest_read = 0;
  // Filled before the connect_afc fault is checked, so failed attempts are in it too.
  std::vector<dev::ConnectionProvider> providers;
};

class FakeIosClient : public dev::IosClient {
 public:
  std::vector<dev::UsbmuxDevice> devices;
  std::set<std::string> paired;                          // UDIDs with a pair record
  // Kept apart from `files`: a file shows in a listing only if its folder's entry here names it.
  std::map<std::string, std::vector<std::string>> dirs;  // listing of each device path (all devices)
  std::map<std::string, FakeIosFile> files;
  FakeIosFaults faults;
  FakeIosLog seen;

  // A device attached over USB and trusted.
  void attach(const std::string& udid, uint32_t id = 1) {
    devices.push_back({udid, id, dev::UsbmuxConnection::Usb});
    // The pair record is separate from the device list; erase the UDID from `paired` to get a
    // device that is attached but not trusted.
    paired.insert(udid);
  }

  // Defined further down, because make_unique needs the complete FakeUsbmuxSession.
  std::unique_ptr<dev::UsbmuxSession> connect() override;
};

class FakeAfc : public dev::AfcClient {
 public:
  explicit FakeAfc(FakeIosClient& c) : c_(c) {}
  std::vector<std::string> read_directory(const std::string& path) override {
    fail(c_.faults.list_dir, path);
    // An empty folder needs an entry with an empty list; a path without an entry counts as
    // missing.
    auto it = c_.dirs.find(path);
    if (it == c_.dirs.end()) throw dev::DeviceError("AFC error 8: object not found: " + path);
    return it->second;
  }
  int64_t file_mtime_ns(const std::string& path) override {
    fail(c_.faults.file_info, path);
    return file(path).mtime_ns;
  }
  dev::AfcFileHandle open_read(const std::string& path) override {
    fail(c_.faults.open, path);
    // Called for its throw alone: a missing file gets no handle and does not raise open_files.
    file(path);
    // Handles start at 1 and are not reused within this client. Each has its own offset, so a file
    // opened twice is read independently.
    handles_[++next_] = {path, 0};
    ++c_.seen.open_files;
    return next_;
  }
  size_t read(dev::AfcFileHandle h, char* buffer, size_t size) override {
    if (c_.faults.read) throw dev::DeviceError(*c_.faults.read);
    c_.seen.largest_read = std::max(c_.seen.largest_read, size);
    auto& [path, offset] = handles_.at(h);
    // Looked up again on each read, so the file must stay in `files`, and not get shorter than the
    // offset, while a handle is open on it.
    const std::string& bytes = c_.files.at(path).bytes;
    // A 10-byte file read 4 bytes at a time gives 4, 4, 2 and then 0, which marks the end.
    const size_t n = std::min(size, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    offset += n;
    return n;
  }
  void close(dev::AfcFileHandle h) override {
    // The handle is dropped and the count lowered before the fault can throw, so a close that
    // fails does not look like a leaked file.
    handles_.erase(h);
    --c_.seen.open_files;
    if (c_.faults.close) throw dev::DeviceError(*c_.faults.close);
  }

 private:
  static void fail(const std::map<std::string, std::string>& faults, const std::string& path) {
    if (auto it = faults.find(path); it != faults.end()) throw dev::DeviceError(it->second);
  }
  const FakeIosFile& file(const std::string& path) {
    // find() rather than operator[], which would create an empty file for a missing path.
    auto it = c_.files.find(path);
    if (it == c_.files.end()) throw dev::DeviceError("AFC error 8: object not found: " + path);
    return it->second;
  }
  FakeIosClient& c_;
  std::map<dev::AfcFileHandle, std::pair<std::string, size_t>> handles_;
  dev::AfcFileHandle next_ = 0;
};

class FakeUsbmuxSession : public dev::UsbmuxSession {
 public:
  explicit FakeUsbmuxSession(FakeIosClient& c) : c_(c) {}
  std::vector<dev::UsbmuxDevice> list_devices() override {
    if (c_.faults.list_devices) throw dev::DeviceError(*c_.faults.list_devices);
    return c_.devices;
  }
  void check_pair_record(const std::string& udid) override {
    // The planted fault comes first, so it strikes a paired device as well.
    if (c_.faults.pair_record) throw dev::DeviceError(*c_.faults.pair_record);
    if (!c_.paired.contains(udid)) throw dev::DeviceError("no pair record for " + udid);
  }
  std::unique_ptr<dev::AfcClient> connect_afc(const dev::ConnectionProvider& provider) override {
    c_.seen.providers.push_back(provider);
    if (c_.faults.connect_afc) throw dev::DeviceError(*c_.faults.connect_afc);
    ++c_.seen.afc_sessions;
    return std::make_unique<FakeAfc>(c_);
  }

 private:
  FakeIosClient& c_;
};

inline std::unique_ptr<dev::UsbmuxSession> FakeIosClient::connect() {
  if (faults.connect) throw dev::DeviceError(*faults.connect);
  ++seen.connects;
  return std::make_unique<FakeUsbmuxSession>(*this);
}

// The object tree of one MTP device, with its data and per-call faults.
struct FakeMtpContent {
  std::vector<dev::MtpStorage> storages;
  std::vector<dev::MtpObject> objects;
  // Folders have no entry here, so reading one throws as for an unknown id.
  std::map<uint32_t, std::string> data;  // by object id
  std::optional<std::string> open_fault, storages_fault, read_fault;
  std::map<uint32_t, std::string> children_faults;  // by parent id
  size_t read_fault_after = 0;                      // bytes delivered before read_fault strikes
  // Must be above zero, or read_object() would never advance.
  size_t piece = 200 * 1024;                        // bytes per piece sent to the sink

  uint32_t add(uint32_t storage, uint32_t parent, std::string name, bool folder, std::string bytes = {}) {
    // Ids follow the position in `objects`: the first is 100, the next 101. They stay unique as
    // long as nothing is removed from the list.
    const uint32_t id = static_cast<uint32_t>(objects.size()) + 100;
    // The size is taken here, before the next line moves the bytes away.
    objects.push_back({id, storage, parent, std::move(name), folder, bytes.size(), 1'700'000'000});
    if (!folder) data[id] = std::move(bytes);
    return id;
  }
  uint32_t folder(uint32_t storage, uint32_t parent, std::string name) { return add(storage, parent, std::move(name), true); }
};

class FakeMtpDevice : public dev::MtpDevice {
 public:
  explicit FakeMtpDevice(FakeMtpContent& c) : c_(c) {}
  std::vector<dev::MtpStorage> storages() override {
    if (c_.storages_fault) throw dev::DeviceError(*c_.storages_fault);
    return c_.storages;
  }
  std::vector<dev::MtpObject> children(uint32_t storage, uint32_t parent) override {
    // Keyed by parent alone, so the fault strikes that parent id in whichever storage is asked
    // for.
    if (auto it = c_.children_faults.find(parent); it != c_.children_faults.end()) throw dev::DeviceError(it->second);
    std::vector<dev::MtpObject> out;
    for (const auto& o : c_.objects) {
      if (o.storage_id == storage && o.parent_id == parent) out.push_back(o);
    }
    return out;
  }
  std::optional<dev::MtpObject> object(uint32_t id) override {
    for (const auto& o : c_.objects) {
      if (o.id == id) return o;
    }
    return std::nullopt;
  }
  void read_object(uint32_t id, const std::function<bool(const char*, size_t)>& sink) override {
    auto it = c_.data.find(id);
    if (it == c_.data.end()) throw dev::DeviceError("no data for object " + std::to_string(id));
    const std::string& bytes = it->second;
    for (size_t done = 0; done < bytes.size();) {
      // Checked between pieces, so the bytes delivered are rounded up to whole pieces. With pieces
      // of 204800 and read_fault_after 300000, a 500000-byte object delivers 409600 bytes and then
      // throws.
      if (c_.read_fault && done >= c_.read_fault_after) throw dev::DeviceError(*c_.read_fault);
      const size_t n = std::min(c_.piece, bytes.size() - done);
      // A sink that returns false ends the read quietly, without reaching a later fault.
      if (!sink(bytes.data() + done, n)) return;
      done += n;
    }
    // The loop ends before it can meet a fault set at or past the object's end. A 100-byte object
    // with read_fault_after 100 delivers everything and throws here; so does an empty object.
    if (c_.read_fault && bytes.size() <= c_.read_fault_after) throw dev::DeviceError(*c_.read_fault);
  }

 private:
  FakeMtpContent& c_;
};

// MTP detection and devices: `devices` is what detection finds, `contents` what each opens to.
class FakeMtpClient : public dev::MtpClient {
 public:
  std::vector<dev::MtpDeviceEntry> devices;
  std::optional<std::string> fault;  // detection fails
  std::map<std::string, FakeMtpContent> contents;
  int opened = 0;

  std::vector<dev::MtpDeviceEntry> detect() override {
    if (fault) throw dev::DeviceError(*fault);
    return devices;
  }
  std::unique_ptr<dev::MtpDevice> open(const std::string& id) override {
    // Looks in `contents` alone: a device can be opened without being in `devices`, and one that
    // is detected still needs an entry here.
    auto it = contents.find(id);
    if (it == contents.end()) throw dev::DeviceError("no MTP device " + id);
    if (it->second.open_fault) throw dev::DeviceError(*it->second.open_fault);
    ++opened;
    // The device refers to the map entry itself. Adding other entries leaves it valid; erasing
    // this one does not.
    return std::make_unique<FakeMtpDevice>(it->second);
  }
};
using FakeMtpDetector = FakeMtpClient;

}  // namespace velvio::test
