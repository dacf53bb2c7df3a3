// Browsing a drive folder by folder and the scan of a whole device, with the extension rule and
// the ordering that the device listings share.
#include "services/devices/device_browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "platform/dir_walker.h"
#include "services/devices/devices_ios.h"
#include "services/devices/devices_mtp.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "utils/path_text.h"
#include "utils/time_text.h"
#include "utils/utf8.h"

namespace velvio::services {
namespace dev = platform::devices;
namespace {

using log::target::kDevice;

bool has_prefix(std::string_view id, std::string_view prefix) { return id.size() >= 4 && id.starts_with(prefix); }

std::string system_error(int error) { return std::strerror(error); }

void scan_progress(EventSink& events, std::string operation, uint64_t current, uint64_t total, std::string text) {
  emit_device_progress(events, Event::device_scan_progress,
                       DeviceProgress{std::move(operation), current, total, std::move(text)});
}

// The folder a browse may list: the drive's mount point or a real folder inside it.
std::string browsable_folder(const dev::MountSources& mounts, const std::string& device_id,
                             const std::optional<std::string>& parent_id) {
  if (!is_mounted_volume(mounts, device_id)) throw Error(fmt::format("Device not found: {}", device_id));
  const std::string folder = parent_id.value_or(device_id);
  const auto outside = [&] { return Error(fmt::format("Folder is not on this device: {}", utils::path_to_text(folder))); };
  // The spelling first, so nothing is looked up outside the drive; then the real path, links resolved.
  const auto normal = utils::normal_absolute_path(folder);
  if (!normal || (*normal != device_id && !utils::path_is_inside(*normal, device_id))) throw outside();
  if (!platform::file_metadata(folder)) throw Error(fmt::format("Path does not exist: {}", utils::path_to_text(folder)));
  if (!real_path_within(device_id, folder)) throw outside();
  return folder;
}

}  // namespace

bool compare_device_objects(const db::DeviceObject& a, const db::DeviceObject& b) {
  const bool a_folder = a.object_type == "folder";
  const bool b_folder = b.object_type == "folder";
  if (a_folder != b_folder) return a_folder;
  return utils::lower_utf8(a.name) < utils::lower_utf8(b.name);
}

bool is_ios_device_id(std::string_view id) { return has_prefix(id, kIosIdPrefix); }
bool is_mtp_device_id(std::string_view id) { return has_prefix(id, kMtpIdPrefix); }

std::vector<db::DeviceObject> browse_device_folder(const dev::MountSources& mounts, const std::string& device_id,
                                                   const std::optional<std::string>& parent_id) {
  if (is_ios_device_id(device_id)) {
    throw Error(
        "Folder browsing is not supported for iOS devices. Please use 'All Media' mode to scan and import photos.");
  }
  if (is_mtp_device_id(device_id)) {
    throw Error(
        "MTP device browsing is not yet supported. Please use your file manager to copy photos from your "
        "iPhone/phone to a folder, then add that folder as a source in Velvio.");
  }
  const std::string folder = browsable_folder(mounts, device_id, parent_id);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(platform::os().opendir(folder.c_str()), closedir);
  if (!dir) throw Error(system_error(errno));
  const std::string folder_text = utils::path_to_text(folder);
  std::vector<db::DeviceObject> out;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw Error(system_error(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry itself, as the listing shows it; a link also by what it points at.
    struct stat own {};
    if (platform::os().fstatat(dirfd(dir.get()), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) throw Error(system_error(errno));
    struct stat target = own;
    const bool is_dir = S_ISDIR(own.st_mode) ||
                        (S_ISLNK(own.st_mode) && platform::os().fstatat(dirfd(dir.get()), entry->d_name, &target, 0) == 0 &&
                         S_ISDIR(target.st_mode));
    const std::string path = platform::join_path(folder, name);
    const std::string name_text = utils::path_to_text(name);
    if (is_dir) {
      out.push_back({utils::path_to_text(path), name_text, "folder", std::nullopt, std::nullopt, std::nullopt, folder_text});
      continue;
    }
    auto media_type = device_media_type(name_text);
    if (!media_type) continue;
    out.push_back({utils::path_to_text(path), name_text, "file", media_type, static_cast<int64_t>(own.st_size),
                   utils::format_local(own.st_mtim.tv_sec), folder_text});
  }
  std::stable_sort(out.begin(), out.end(), compare_device_objects);
  return out;
}

std::vector<db::DeviceObject> scan_drive(const dev::MountSources& mounts, const std::string& device_id,
                                         EventSink& events) {
  if (!is_mounted_volume(mounts, device_id)) throw Error(fmt::format("Device not found: {}", device_id));
  const std::string dcim = platform::join_path(device_id, "DCIM");
  const std::string folder = platform::file_metadata(dcim) ? dcim : device_id;
  if (!platform::file_metadata(folder)) throw Error(fmt::format("Scan path does not exist: {}", utils::path_to_text(folder)));
  // The same confinement as browsing and import: nothing outside the drive, also through a link.
  if (!real_path_within(device_id, folder))
    throw Error(fmt::format("Folder is not on this device: {}", utils::path_to_text(folder)));
  scan_progress(events, "Scanning", 0, 0, "Starting scan...");
  std::vector<db::DeviceObject> out;
  platform::walk_directory(folder, {}, [&](const platform::WalkEntry& entry) {
    if (entry.type == platform::EntryType::Directory) return;
    if (entry.type == platform::EntryType::Symlink) {
      struct stat target {};
      if (entry.metadata(target, true) && S_ISDIR(target.st_mode)) return;
      if (!real_path_within(device_id, entry.path)) return;
    }
    const size_t slash = entry.path.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view() : std::string_view(entry.path).substr(slash + 1);
    if (name.starts_with('.')) return;
    const std::string name_text = utils::path_to_text(name);
    auto media_type = device_media_type(name_text);
    if (!media_type) return;
    struct stat own {};
    const bool have_own = entry.metadata(own);
    std::optional<int64_t> size;
    std::optional<std::string> modified;
    if (have_own) {
      size = static_cast<int64_t>(own.st_size);
      modified = utils::format_local(own.st_mtim.tv_sec);
    }
    out.push_back({utils::path_to_text(entry.path), name_text, "file", media_type, size, modified,
                   utils::path_to_text(std::string_view(entry.path).substr(0, slash))});
    if (out.size() % 50 == 0) scan_progress(events, "Scanning", out.size(), 0, fmt::format("Found {} files...", out.size()));
  });
  scan_progress(events, "Scanning", out.size(), out.size(), fmt::format("Found {} media files", out.size()));
  return out;
}

std::vector<db::DeviceObject> scan_device(const DeviceBackends& backends, const std::string& device_id,
                                          EventSink& events) {
  if (is_ios_device_id(device_id)) {
    if (!backends.ios) throw Error("Cannot create the runtime for iOS device access");
    return list_dcim_photos(*backends.ios, device_id.substr(4), events);
  }
  if (is_mtp_device_id(device_id)) {
    if (!backends.mtp) throw Error("Failed to enumerate devices: no MTP support");
    return scan_mtp_device(*backends.mtp, device_id.substr(4), events);
  }
  return scan_drive(backends.mounts, device_id, events);
}

}  // namespace velvio::services
