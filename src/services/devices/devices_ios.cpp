// The iOS operations over the device-services client: the device list, the opening order
// (usbmuxd, pair record, device entry, AFC) and what the listing and the transfer make of it.
#include "services/devices/devices_ios.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "services/devices/device_media_type.h"
#include "utils/time_text.h"
#include "utils/utf8.h"
#include "platform/system.h"

namespace velvio::services {
namespace dev = platform::devices;
namespace {

using log::target::kIos;
// One AFC read asks for at most 1 MiB (1 << 20 = 1,048,576 bytes), and each running copy holds one
// heap buffer of that size.
constexpr size_t kTransferChunk = 1 << 20;

// Where opening stopped. open_error picks the user's message by this value, so a new step needs a
// case there or its message stays empty.
enum class OpenStep { Usbmux, Pairing, Device, Afc };

// Thrown by open_device as a plain struct, not a std::exception. A handler for std::exception does
// not take it; open_or_fail catches it by type and turns it into an Error.
struct OpenFailure {
  OpenStep step;
  std::string cause;
};

// Members are destroyed in reverse order, so the AFC client goes first, while the session that
// made it still exists. Keep `session` declared before `afc`.
struct OpenDevice {
  std::unique_ptr<dev::UsbmuxSession> session;
  std::unique_ptr<dev::AfcClient> afc;
};

// The opening order. `logged` writes the listing's info lines around each step.
OpenDevice open_device(dev::IosClient& client, const std::string& udid, bool logged) {
  const auto note = [&](const char* text) {
    if (logged) log::info(kIos, "{}", text);
  };
  OpenDevice out;
  // Each step has its own handler, so the cause is paired with the step that raised it. When a
  // later step throws, `out` releases what the earlier ones opened.
  try {
    note("Connecting to usbmuxd...");
    out.session = client.connect();
    note("Connected to usbmuxd");
  } catch (const std::exception& e) {
    throw OpenFailure{OpenStep::Usbmux, e.what()};
  }
  try {
    note("Getting pairing record...");
    // Only a throw matters here. As this runs before the device lookup, the pairing message wins
    // when both steps would fail.
    out.session->check_pair_record(udid);
    note("Got pairing record");
  } catch (const std::exception& e) {
    throw OpenFailure{OpenStep::Pairing, e.what()};
  }
  std::optional<dev::UsbmuxDevice> entry;
  try {
    note("Getting device handle...");
    // One UDID can appear twice, over USB and over the network; the first entry reported is the
    // connection used.
    for (auto& d : out.session->list_devices()) {
      if (d.udid == udid) {
        entry = d;
        break;
      }
    }
  } catch (const std::exception& e) {
    throw OpenFailure{OpenStep::Device, e.what()};
  }
  // An absent device makes list_devices throw nothing, so it is raised here. The user reads the
  // same message as for a failed listing; only the cause beneath differs.
  if (!entry) throw OpenFailure{OpenStep::Device, fmt::format("no device with UDID {}", udid)};
  note("Got device handle");
  note("Creating provider...");
  // The provider needs usbmuxd's own device id as well as the UDID, which is why the list is read
  // although the caller already knows the UDID.
  const dev::ConnectionProvider provider{entry->device_id, entry->udid, kIosLabel};
  note("Provider created");
  try {
    note("Connecting to AFC service...");
    out.afc = out.session->connect_afc(provider);
    note("Connected to AFC service");
  } catch (const std::exception& e) {
    throw OpenFailure{OpenStep::Afc, e.what()};
  }
  return out;
}

// The user-facing messages of the opening steps, long (listing) and short (transfer). The listing's
// advice names the Linux service instead of the Windows software.
Error open_error(const OpenFailure& f, bool long_form) {
  const char* message = "";
  switch (f.step) {
    case OpenStep::Usbmux:
      message = long_form ? "Cannot connect to usbmuxd. Is usbmuxd installed and running?" : "Cannot connect to usbmuxd";
      break;
    case OpenStep::Pairing:
      message = long_form ? "No pairing record. Please trust this computer on your device." : "No pairing record";
      break;
    case OpenStep::Device:
      message = "Device not found";
      break;
    case OpenStep::Afc:
      message = long_form ? "Failed to connect to AFC service. Make sure the device is unlocked and trusted."
                          : "Failed to connect to AFC service";
      break;
  }
  return Error(message, {f.cause});
}

// Opens the device or throws the user-facing error: the listing's (logged, long texts) or the
// transfer's (silent, short texts).
OpenDevice open_or_fail(dev::IosClient& client, const std::string& udid, bool listing) {
  try {
    return open_device(client, udid, listing);
  } catch (const OpenFailure& f) {
    throw open_error(f, listing);
  }
}

// The {:?} format quotes and escapes each name, so one with a line break still fits on a single
// log line. Two names give ["100APPLE", ".MISC"].
std::string names_debug(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(fmt::format("{:?}", n));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Nanoseconds since 1970 UTC as UTC text (floor to the second, also before 1970).
std::string format_mtime(int64_t ns) {
  int64_t seconds = ns / 1'000'000'000;
  // Integer division rounds toward zero, so a negative remainder needs one second less. For
  // -1,500,000,000 ns the quotient is -1 and the remainder -500,000,000, giving -2; for
  // -2,000,000,000 the remainder is 0 and -2 stays.
  if (ns % 1'000'000'000 < 0) --seconds;
  return utils::format_utc(static_cast<time_t>(seconds));
}

// While the scan runs the final count is unknown and callers pass a total of 0; the closing event
// passes the count as both numbers.
void progress(EventSink& events, uint64_t current, uint64_t total, std::string text) {
  emit_device_progress(events, Event::device_scan_progress, DeviceProgress{"Scanning", current, total, std::move(text)});
}

}  // namespace

// The id carries the whole UDID, so two devices that agree in their first 8 characters share a
// display name but not an id.
DeviceInfo ios_device_info(const std::string& udid) {
  // The first 8 characters; a UDID is ASCII, so bytes are characters.
  const std::string head = udid.substr(0, 8);
  return DeviceInfo{kIosIdPrefix + udid, fmt::format("iOS Device ({}...)", head), "Apple", "phone", udid};
}

std::vector<DeviceInfo> list_ios_devices(dev::IosClient& client) {
  std::unique_ptr<dev::UsbmuxSession> session;
  // Connecting and listing are caught apart so that the debug log tells an unreachable usbmuxd
  // from a failed listing. Both end in an empty list.
  try {
    session = client.connect();
  } catch (const std::exception& e) {
    log::debug(kIos, "Cannot connect to usbmuxd (is usbmuxd installed and running?): {}", e.what());
    return {};
  }
  std::vector<dev::UsbmuxDevice> entries;
  try {
    entries = session->list_devices();
  } catch (const std::exception& e) {
    log::debug(kIos, "No iOS devices found: {}", e.what());
    return {};
  }
  log::info(kIos, "Found {} iOS device(s) via usbmuxd", entries.size());
  std::vector<DeviceInfo> out;
  for (const auto& entry : entries) {
    log::info(kIos, "Processing iOS device: {}", entry.udid);
    out.push_back(ios_device_info(entry.udid));
  }
  return out;
}

bool is_dcim_photo_folder(std::string_view name) {
  // This must come before front(), which is undefined on an empty view.
  if (name.empty()) return true;
  if (name.front() == '.') return false;
  if (name.size() >= 5 && name.ends_with("APPLE")) return true;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Up to three leading characters must be digits, and a shorter name is judged on what it has:
  // "202401__" passes on 202, "12" passes on both digits, "1a" fails at the second character.
  // Names ending in APPLE were already accepted, whatever they begin with.
  const size_t n = std::min<size_t>(name.size(), 3);
  for (size_t i = 0; i < n; ++i) {
    if (!digit(name[i])) return false;
  }
  return true;
}

std::optional<std::string> ios_media_type(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kPhoto = {"jpg", "jpeg", "png", "gif",  "heic",
                                                              "heif", "bmp", "tiff", "tif", "webp"};
  static constexpr std::array<std::string_view, 7> kVideo = {"mp4", "mov", "m4v", "avi", "mkv", "webm", "3gp"};
  const size_t dot = name.rfind('.');
  // Without a dot the whole name is taken as the extension, so a file called "jpg" counts as a
  // photo. "IMG_0001.HEIC" gives "heic"; "photo." gives an empty extension and no type.
  const std::string ext = utils::lower_utf8(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (auto e : kPhoto) {
    if (ext == e) return "photo";
  }
  for (auto e : kVideo) {
    if (ext == e) return "video";
  }
  return std::nullopt;
}

// Repeats the folder and file tests of list_dcim_photos on a single path, so the two must change
// together, or a listed file could no longer be copied. "DCIM/100APPLE/IMG_0001.JPG" passes;
// "DCIM/../a.jpg" fails because the folder begins with a dot, and "DCIM/100APPLE/sub/a.jpg" fails
// on the second slash.
bool is_listed_ios_path(std::string_view path) {
  if (!path.starts_with("DCIM/")) return false;
  const std::string_view rest = path.substr(5);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view folder = rest.substr(0, slash);
  const std::string_view name = rest.substr(slash + 1);
  return is_dcim_photo_folder(folder) && !name.empty() && name.front() != '.' &&
         name.find('/') == std::string_view::npos && ios_media_type(name).has_value() && device_media_type(name);
}

std::vector<db::DeviceObject> list_dcim_photos(dev::IosClient& client, const std::string& udid, EventSink& events) {
  log::info(kIos, "list_dcim_photos called for device: {}", udid);
  OpenDevice device = open_or_fail(client, udid, true);
  auto& afc = *device.afc;
  progress(events, 0, 0, "Scanning DCIM folders...");

  log::info(kIos, "Listing root directory...");
  // The root listing serves the log alone, so its failure does not stop the scan.
  try {
    log::info(kIos, "Root directory contents: {}", names_debug(afc.read_directory("/")));
  } catch (const std::exception& e) {
    log::error(kIos, "Failed to list root directory: {}", e.what());
  }

  log::info(kIos, "Listing DCIM directory at path: {}", "DCIM");
  std::vector<std::string> dcim;
  try {
    dcim = afc.read_directory("DCIM");
  } catch (const std::exception& e) {
    log::error(kIos, "Cannot access DCIM folder: {}", e.what());
    // Without DCIM there is nothing to scan, so this failure ends the call, unlike that of a
    // single folder below. The cause stands in the message itself.
    throw Error(fmt::format("Cannot access DCIM folder: {}. Make sure the device is unlocked and trusted.", e.what()));
  }
  log::info(kIos, "DCIM contents: {}", names_debug(dcim));
  std::vector<std::string> folders;
  for (auto& name : dcim) {
    if (is_dcim_photo_folder(name)) folders.push_back(name);
  }
  log::info(kIos, "Found {} photo folders in DCIM", folders.size());

  std::vector<db::DeviceObject> out;
  for (const auto& folder : folders) {
    const std::string folder_path = "DCIM/" + folder;
    progress(events, out.size(), 0, fmt::format("Scanning {}...", folder));
    std::vector<std::string> names;
    try {
      names = afc.read_directory(folder_path);
    } catch (const std::exception& e) {
      log::warn(kIos, "Failed to read folder {}: {}", folder_path, e.what());
      // An unreadable folder is left out and the others are still scanned; the caller learns of it
      // only through the log.
      continue;
    }
    for (const auto& name : names) {
      if (name.starts_with('.')) continue;
      auto media_type = ios_media_type(name);
      // Only what the library catalogues is offered: anything else would be copied and never seen again.
      if (!media_type || !device_media_type(name)) continue;
      const std::string path = folder_path + "/" + name;
      // A file whose time cannot be read is still listed, without a date.
      std::optional<std::string> date;
      try {
        date = format_mtime(afc.file_mtime_ns(path));
      } catch (const std::exception& e) {
        log::debug(kIos, "Could not get file info for {}: {}", path, e.what());
      }
      out.push_back(db::DeviceObject{path, name, "file", media_type, std::nullopt, date, folder_path});
      // Tested right after an addition, so it fires once each at 50, 100, 150 and so on, and
      // skipped files do not repeat it.
      if (out.size() % 50 == 0) progress(events, out.size(), 0, fmt::format("Found {} files...", out.size()));
    }
  }
  progress(events, out.size(), out.size(), fmt::format("Found {} media files", out.size()));
  log::info(kIos, "iOS scan complete: found {} media files", out.size());
  return out;
}

uint64_t copy_ios_file(dev::IosClient& client, const std::string& udid, const std::string& device_path,
                       const std::string& local_path, const IosCopyTexts& texts) {
  const auto open_failed = [&](const std::string& cause) {
    // The texts arrive at run time, hence vformat. `open_file` and `create_local` may use one {}
    // each; a second would throw fmt::format_error in place of the Error. The write and sync texts
    // are passed on unformatted.
    return Error(fmt::vformat(texts.open_file, fmt::make_format_args(device_path)), {cause});
  };
  // Only what the listing produced is fetched: the path comes back from the page.
  if (!is_listed_ios_path(device_path)) throw open_failed("not a media file of the device's camera folder");
  OpenDevice device = open_or_fail(client, udid, false);
  auto& afc = *device.afc;
  dev::AfcFileHandle handle = 0;
  try {
    // The device file is opened before the local one, because O_TRUNC would otherwise empty an
    // existing local file even when the device has nothing to give.
    handle = afc.open_read(device_path);
  } catch (const std::exception& e) {
    throw open_failed(e.what());
  }
  // The device file is closed on every path; its close error counts only when all else went well.
  const auto close_device_file = [&](bool report) {
    try {
      afc.close(handle);
    } catch (const std::exception& e) {
      if (report) throw Error("Failed to close file handle", {e.what()});
    }
  };
  const int fd = platform::os().open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The text is taken before the device file is closed, since that call may change errno.
    const std::string cause = std::strerror(errno);
    close_device_file(false);
    throw Error(fmt::vformat(texts.create_local, fmt::make_format_args(local_path)), {cause});
  }
  std::vector<char> buffer(kTransferChunk);
  uint64_t copied = 0;
  try {
    for (;;) {
      size_t got = 0;
      try {
        got = afc.read(handle, buffer.data(), buffer.size());
      } catch (const std::exception& e) {
        throw Error(fmt::format("Failed to read file: {}", device_path), {e.what()});
      }
      // A read of zero bytes marks the end of the file; a short read is simply written and the
      // loop goes on.
      if (got == 0) break;
      // One write may take only part of the chunk. If 600,000 of 1,048,576 bytes are taken, the
      // next call starts at 600,000 and asks for the remaining 448,576.
      for (size_t done = 0; done < got;) {
        const ssize_t n = platform::os().write(fd, buffer.data() + done, got - done);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so EIO is named instead of a stale value. An interrupted
        // write never gets here; it is retried at the same offset.
        if (n <= 0) throw Error(texts.write_local, {std::strerror(n < 0 ? errno : EIO)});
        done += static_cast<size_t>(n);
      }
      copied += got;
    }
    // The text doubles as the switch: null means no flush. It has to run while the descriptor is
    // open, and its failure takes the same cleanup as a failed read or write.
    if (texts.sync_local && platform::os().fsync(fd) != 0) throw Error(texts.sync_local, {std::strerror(errno)});
  } catch (...) {
    // Both files are closed with their own errors ignored, so the rethrown one is the failure that
    // stopped the copy.
    platform::os().close(fd);
    close_device_file(false);
    throw;
  }
  // The system may report a delayed write error only at close, so a failure here counts as a
  // failed write. The descriptor is not closed a second time.
  if (platform::os().close(fd) != 0) {
    const std::string cause = std::strerror(errno);
    close_device_file(false);
    throw Error(texts.write_local, {cause});
  }
  // Here alone a close error is reported: the call then fails although the local file is complete.
  close_device_file(true);
  return copied;
}

void download_ios_file(dev::IosClient& client, const std::string& udid, const std::string& device_path,
                       const std::string& local_path) {
  // The fourth text is left out, so `sync_local` stays null and the file is not flushed to disk.
  // The byte count is dropped.
  copy_ios_file(client, udid, device_path, local_path,
                {"Failed to open file on device: {}", "Failed to create local file: {}", "Failed to write to local file"});
}

}  // namespace velvio::services
