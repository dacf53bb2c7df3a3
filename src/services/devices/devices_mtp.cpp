// The MTP scan and fetch over the platform's MTP client.
#include "services/devices/devices_mtp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "services/devices/device_media_type.h"
#include "services/devices/device_records.h"
#include "utils/utf8.h"
#include "platform/system.h"

namespace velvio::services {
namespace dev = platform::devices;
namespace {

using log::target::kDevice;
// The most one write call is given, 65,536 bytes; larger blocks from the device are cut up in
// fetch_mtp_object.
constexpr size_t kPiece = 64 * 1024;
constexpr size_t kMaxDepth = 20;
// Starts with a blank line because it is appended to a finished sentence, in the two scan failures
// specific to Apple devices.
constexpr const char* kAppleAdvice =
    "\n\nPlease make sure usbmuxd is installed and running, then reconnect your iPhone and try again.";

// Accepts only a text that is a decimal number from end to end. "42" and "007" parse; "", "+1",
// "-1", " 1" and "4294967296" (one past the 32-bit range) give none.
std::optional<uint32_t> parse_u32(std::string_view text) {
  uint32_t value = 0;
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // With both ends given, std::equal is false for different lengths, so this compares whole names,
  // not prefixes. Bytes outside A to Z must match exactly.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The detected entry of the device, or the failures that both the scan and the fetch name.
std::optional<dev::MtpDeviceEntry> find_device(dev::MtpClient& client, const std::string& device_id) {
  std::vector<dev::MtpDeviceEntry> entries;
  try {
    entries = client.detect();
  } catch (const std::exception& e) {
    throw Error(fmt::format("Failed to enumerate devices: {}", e.what()));
  }
  for (auto& entry : entries) {
    if (entry.id == device_id) return std::move(entry);
  }
  // Absence is not thrown here, so that each caller words it: the scan has a separate text for
  // Apple devices.
  return std::nullopt;
}

// Both callers run find_device first, so this message means a device that was detected but could
// not be opened.
std::unique_ptr<dev::MtpDevice> open_device(dev::MtpClient& client, const std::string& device_id) {
  try {
    return client.open(device_id);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Failed to open device: {}", e.what()));
  }
}

// One walk of a device: its list, its count and where its events go.
struct MtpWalk {
  // Only references are held to the device and the sink, so a walk must not outlive the device
  // opened for it.
  dev::MtpDevice& device;
  EventSink& events;
  std::vector<db::DeviceObject> found;

  // A node: the device (no storage), a storage (no object) or an object.
  struct Node {
    std::string name;
    std::optional<uint32_t> storage;
    std::optional<uint32_t> object;
    bool folder = true;
  };

  static bool enters(const Node& node, size_t depth, const std::string& parent_path) {
    const std::string& name = node.name;
    // The device itself passes through depth 0, whatever its name. The last test looks at the
    // parent path, so "Trip" under "Phone/Internal storage/DCIM" is entered while "Android" under
    // "Phone/Internal storage" is not.
    return equals_ascii_nocase(name, "DCIM") || equals_ascii_nocase(name, "Internal Storage") ||
           equals_ascii_nocase(name, "Internal shared storage") || name.starts_with("100") || depth == 0 ||
           name.starts_with("Camera") || utils::lower_utf8(parent_path).find("dcim") != std::string::npos;
  }

  std::vector<Node> children(const Node& node) {
    std::vector<Node> out;
    if (!node.storage) {
      for (auto& s : device.storages()) out.push_back({s.description, s.id, std::nullopt, true});
      return out;
    }
    // A storage node has no object id, so its top level is asked for with kMtpStorageTop; a folder
    // is asked for by its own id.
    for (auto& o : device.children(*node.storage, node.object.value_or(dev::kMtpStorageTop))) {
      out.push_back({o.name, o.storage_id, o.id, o.folder});
    }
    return out;
  }

  void walk(const Node& node, size_t depth, const std::string& parent_path) {
    // The device is depth 0 and its storages depth 1, so nodes down to depth 20 are visited. This
    // also bounds the recursion if a device reports folders in a loop.
    if (depth > kMaxDepth) return;
    const std::string indent(depth * 2, ' ');
    // The cleaned name is used for the log, the records, the paths and the folder test. Nothing is
    // looked up by name later; the fetch goes by the ids.
    const std::string name = node.name.empty() ? "Unknown" : utils::lossy_utf8(node.name);
    log::info(kDevice, "{}MTP item: {} (depth: {})", indent, name, depth);
    // Files are judged by name alone, so media lying loose in any folder that was entered is
    // listed too, even outside DCIM.
    if (!node.folder) {
      auto media_type = device_media_type(name);
      if (!media_type) return;
      found.push_back({mtp_object_id(node.storage.value_or(0), node.object.value_or(0)), name, "file", media_type,
                       std::nullopt, std::nullopt, parent_path});
      if (found.size() % 50 == 0) {
        emit_device_progress(events, Event::device_scan_progress,
                             DeviceProgress{"Scanning", found.size(), 0, fmt::format("Found {} files...", found.size())});
      }
      return;
    }
    if (!enters({name, node.storage, node.object, true}, depth, parent_path)) {
      log::info(kDevice, "{}Skipping folder '{}'", indent, name);
      return;
    }
    const std::string path = parent_path.empty() ? name : parent_path + "/" + name;
    std::vector<Node> kids;
    try {
      kids = children(node);
    } catch (const std::exception& e) {
      // A folder that cannot be listed counts as empty and the walk goes on with its siblings. The
      // same holds for the device node: failing storages give an empty result, not an exception
      // from here.
      log::warn(kDevice, "{}Cannot list folder '{}': {}", indent, name, e.what());
    }
    for (const auto& kid : kids) walk(kid, depth + 1, path);
    log::info(kDevice, "{}Folder '{}' has {} children", indent, name, kids.size());
  }
};

}  // namespace

// Storage 65537 and item 42 give "mtp|65537|42", which parse_mtp_object_id turns back into the
// same two numbers.
std::string mtp_object_id(uint32_t storage, uint32_t item) { return fmt::format("mtp|{}|{}", storage, item); }

std::optional<MtpObjectId> parse_mtp_object_id(std::string_view id) {
  if (!id.starts_with("mtp|")) return std::nullopt;
  id.remove_prefix(4);
  const size_t bar = id.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto storage = parse_u32(id.substr(0, bar));
  // The text is split at the first bar, so a further one stays in this part and makes the number
  // invalid: "mtp|65537|42|7" gives none.
  auto item = parse_u32(id.substr(bar + 1));
  if (!storage || !item) return std::nullopt;
  return MtpObjectId{*storage, *item};
}

bool is_apple_mtp_device(std::string_view device_id) { return utils::lower_utf8(device_id).starts_with("05ac:"); }

std::vector<db::DeviceObject> scan_mtp_device(dev::MtpClient& client, const std::string& device_id, EventSink& events) {
  log::info(kDevice, "Scanning MTP device via libmtp: {}", device_id);
  const bool apple = is_apple_mtp_device(device_id);
  emit_device_progress(events, Event::device_scan_progress, DeviceProgress{"Connecting", 0, 0, "Connecting to device..."});
  auto entry = find_device(client, device_id);
  if (!entry) {
    if (apple) throw Error(std::string("iPhone not found among the connected devices.") + kAppleAdvice);
    throw Error(fmt::format("Device not found: {}", device_id));
  }
  auto device = open_device(client, device_id);
  emit_device_progress(events, Event::device_scan_progress, DeviceProgress{"Scanning", 0, 0, "Scanning device..."});
  MtpWalk walk{*device, events, {}};
  walk.walk({entry->friendly_name.value_or("Unknown"), std::nullopt, std::nullopt, true}, 0, "");
  const size_t n = walk.found.size();
  // An empty result is an error only for Apple devices; for others it is a valid, empty list.
  if (apple && n == 0) {
    log::warn(kDevice, "No files found on iPhone via MTP");
    throw Error(std::string("iPhone photo access requires Apple Mobile Device Service.") + kAppleAdvice);
  }
  emit_device_progress(events, Event::device_scan_progress, DeviceProgress{"Scanning", n, n, fmt::format("Found {} media files", n)});
  log::info(kDevice, "MTP scan complete: found {} media files", n);
  // A member is not moved implicitly on return; without std::move the whole list would be copied.
  return std::move(walk.found);
}

void fetch_mtp_object(dev::MtpClient& client, const std::string& device_id, const std::string& object_id,
                      const std::string& local_path) {
  log::info(kDevice, "Copying MTP file: {} -> {}", object_id, local_path);
  if (!find_device(client, device_id)) throw Error(fmt::format("Device not found: {}", device_id));
  auto device = open_device(client, device_id);
  std::vector<dev::MtpStorage> storages;
  try {
    // Read before the local file is created, so a failure up to here leaves whatever is at
    // `local_path` untouched.
    storages = device->storages();
  } catch (const std::exception& e) {
    throw Error(fmt::format("Failed to get device root: {}", e.what()));
  }
  const int fd = platform::os().open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(fmt::format("Failed to create local file: {}", local_path), {std::strerror(errno)});
  // Every failure from here on takes the file away, so nothing partial remains.
  const auto fail = [&](Error error) {
    platform::os().close(fd);
    platform::os().unlink(local_path.c_str());
    throw std::move(error);
  };
  // Only an object of one of this device's storages: an id of another device names nothing here.
  const auto not_found = [&] { fail(Error(fmt::format("Object not found: {}", object_id))); };
  const auto id = parse_mtp_object_id(object_id);
  if (!id || std::none_of(storages.begin(), storages.end(), [&](const auto& s) { return s.id == id->storage; })) {
    not_found();
  }
  std::optional<dev::MtpObject> object;
  try {
    object = device->object(id->item);
  } catch (const std::exception&) {
    not_found();
  }
  // The item may exist on another storage than the id claims. With "mtp|65537|42", an object 42
  // that lies on storage 131073 is refused.
  if (!object || object->storage_id != id->storage) not_found();
  if (object->folder) fail(Error("Failed to open file stream: the object is a folder and has no data"));
  bool write_failed = false;
  // Receives the data block by block from read_object. A block of 150,000 bytes goes out as
  // 65,536, 65,536 and 18,928 if each write takes its full piece. False reports a failed write,
  // and the flag keeps it for the check after the read.
  const auto write_all = [&](const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      const size_t piece = std::min(kPiece, size - done);
      const ssize_t n = platform::os().write(fd, data + done, piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  };
  try {
    device->read_object(id->item, write_all);
  } catch (const std::exception& e) {
    // If read_object throws, this message is used, even when a failed local write came first.
    fail(Error("Failed to read from device", {e.what()}));
  }
  if (write_failed) fail(Error("Failed to write to local file"));
  // The descriptor is given up by this call, so `fail`, which would close it again, is not used
  // and the file is removed here directly.
  if (platform::os().close(fd) != 0) {
    platform::os().unlink(local_path.c_str());
    throw Error("Failed to write to local file", {std::strerror(errno)});
  }
  log::info(kDevice, "MTP file copy complete: {}", local_path);
}

}  // namespace velvio::services
