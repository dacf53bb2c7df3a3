#pragma once
// Removable drives on Linux: the mounted volumes under the places where the desktop and users mount
// cards, cameras and phones (/media/$USER, /media, /run/media/$USER, /mnt), read from
// /proc/self/mountinfo, with their labels from /dev/disk/by-label.
//
// VELVIO_MOUNT_ROOTS, a colon-separated list of folders, replaces the default roots; under a root
// given this way every folder directly inside also counts as a mounted drive, so tests and users
// with other mount places can name theirs. System mounts (proc, sysfs, tmpfs, overlay, ...) are
// never returned, so nothing above ever looks into them. Safe to call from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velvio::platform::devices {

inline constexpr const char* kMountRootsVariable = "VELVIO_MOUNT_ROOTS";

// One line of mountinfo: the mount point (octal escapes decoded), the file system type and the
// mount source.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// The entries of a mountinfo text; malformed lines are passed over.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// True for the kernel's and the system's own file systems, which never hold a user's drive.
bool is_system_fs_type(std::string_view fs_type);

struct MountedVolume {
  std::string mount_point;           // absolute, without a trailing "/"
  std::optional<std::string> label;  // the file system label, when /dev/disk/by-label names one
};

struct MountSources {
  std::string mountinfo_text;           // the text of /proc/self/mountinfo
  std::vector<std::string> roots;       // where drives are mounted
  bool folders_count = false;           // every folder directly inside a root counts (VELVIO_MOUNT_ROOTS)
  std::string by_label_dir = "/dev/disk/by-label";
};

// The sources of this machine: /proc/self/mountinfo and the roots (VELVIO_MOUNT_ROOTS, else the
// default roots for the current user).
MountSources system_mount_sources();

// The mounted drives under the roots, sorted by mount point, each once.
std::vector<MountedVolume> mounted_volumes(const MountSources& sources);

// A by-label entry name decoded: udev writes bytes outside [A-Za-z0-9#+-.:=@_] as \xNN.
std::string decode_label(std::string_view name);

}  // namespace velvio::platform::devices
