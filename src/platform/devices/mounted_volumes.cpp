// Mounted drives from /proc/self/mountinfo. Only mount points under the roots are taken, and a
// mount of a system file system is left out before anything looks at its contents.
#include "platform/devices/mounted_volumes.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "platform/file_io.h"
#include "platform/system.h"
#include "utils/path_text.h"

namespace velvio::platform::devices {
namespace fs = std::filesystem;
namespace {

// mountinfo writes blank, tab, line feed and backslash in paths as \ooo.
std::string decode_octal(std::string_view field) {
  // Copies the field byte by byte and replaces the escapes on the way; a backslash without three
  // octal digits after it stays as it is.
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Four characters must remain, the backslash and three digits, so that digit() does not read
    // past the end of the field.
    if (field[i] == '\\' && field.size() - i >= 4) {
      const auto digit = [&](size_t k) { return field[i + k] >= '0' && field[i + k] <= '7'; };
      if (digit(1) && digit(2) && digit(3)) {
        // Each digit gives three bits: \040 becomes 0 << 6 | 4 << 3 | 0 = 32, a blank.
        out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Runs of blanks count as one separator, so no field comes out empty. The views point into the
// text behind `line`, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// USER wins when it is set and not empty, then the passwd entry of the real user id. On an empty
// result system_mount_sources leaves out the two roots that contain the user's name.
std::string current_user() {
  if (const char* user = std::getenv("USER"); user && *user) return user;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_name;
  return {};
}

// The labels of /dev/disk/by-label by the device each one points to.
std::map<std::string, std::string> labels_by_device(const std::string& dir) {
  std::map<std::string, std::string> labels;
  for (const auto& name : names_in_folder(dir)) {
    std::error_code ec;
    // The entries are links to device nodes. The resolved path becomes the key, because
    // mounted_volumes looks labels up by the resolved path of a mount's source.
    const fs::path target = os().canonical(fs::path(dir) / name, ec);
    // emplace keeps the first label when several entries lead to the same device; an entry that
    // cannot be resolved is dropped.
    if (!ec) labels.emplace(target.string(), decode_label(name));
  }
  return labels;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = split_fields(text.substr(pos, end - pos));
    // Moved on before the checks, so that the `continue` below goes to the next line instead of
    // reading the same one again.
    pos = end + 1;
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The number of optional fields varies, so type and source are counted from the dash. In "36
    // 35 98:0 / /mnt rw - ext4 /dev/sda1 rw" the dash has index 6, the lowest allowed. Without a
    // dash the iterator is at the end, and the last test drops the line before it is dereferenced.
    if (fields.size() < 7 || dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
    entries.push_back({decode_octal(fields[4]), decode_octal(*(dash + 1)), decode_octal(*(dash + 2))});
  }
  return entries;
}

// The match is exact and case-sensitive; a type that is not listed here can still be a drive.
bool is_system_fs_type(std::string_view fs_type) {
  static const std::set<std::string_view> kSystem = {
      "autofs",  "binfmt_misc", "bpf",       "cgroup", "cgroup2",   "configfs", "debugfs", "devpts",
      "devtmpfs", "efivarfs",   "fusectl",   "hugetlbfs", "mqueue", "nsfs",     "overlay", "proc",
      "pstore",  "ramfs",       "rpc_pipefs", "securityfs", "squashfs", "sysfs", "tmpfs",   "tracefs"};
  return kSystem.contains(fs_type);
}

std::string decode_label(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Both characters after \x are checked to be hex digits, so stoi below cannot throw: \x20
    // becomes 32, a blank. Any other backslash is copied unchanged.
    if (name[i] == '\\' && name.size() - i >= 4 && name[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2])) && std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      out += static_cast<char>(std::stoi(std::string(name.substr(i + 2, 2)), nullptr, 16));
      i += 3;
      continue;
    }
    out += name[i];
  }
  return out;
}

MountSources system_mount_sources() {
  MountSources sources;
  // When mountinfo cannot be read the text is empty, which later gives no mounts instead of an
  // error.
  sources.mountinfo_text = read_text_file("/proc/self/mountinfo").value_or("");
  const char* configured = std::getenv(kMountRootsVariable);
  if (configured && *configured) {
    std::string_view list(configured);
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t end = list.find(':', pos);
      if (end == std::string_view::npos) end = list.size();
      // Empty parts are passed over: "/a::/b" gives /a and /b. A value of colons alone leaves no
      // roots at all, as the defaults belong to the other branch.
      if (end > pos) sources.roots.emplace_back(list.substr(pos, end - pos));
      pos = end + 1;
    }
    sources.folders_count = true;
  } else {
    const std::string user = current_user();
    if (!user.empty()) sources.roots.push_back("/media/" + user);
    sources.roots.push_back("/media");
    if (!user.empty()) sources.roots.push_back("/run/media/" + user);
    sources.roots.push_back("/mnt");
  }
  return sources;
}

std::vector<MountedVolume> mounted_volumes(const MountSources& sources) {
  std::vector<std::string> roots;
  for (const auto& root : sources.roots) {
    // A root without a normal absolute form is dropped. Mount points get the same form below, so
    // that the two can be compared as text.
    if (auto normal = utils::normal_absolute_path(root)) roots.push_back(*normal);
  }
  const auto under_a_root = [&](const std::string& path) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return utils::path_is_inside(path, root); });
  };

  // The last mount at a point hides the earlier ones.
  std::map<std::string, MountEntry> mounts;
  for (auto& entry : parse_mountinfo(sources.mountinfo_text)) {
    if (auto normal = utils::normal_absolute_path(entry.mount_point)) mounts[*normal] = std::move(entry);
  }

  std::set<std::string> points;
  for (const auto& [point, entry] : mounts) {
    // The type tested is that of the last mount at the point, so a tmpfs mounted over a disk takes
    // the point out.
    if (!is_system_fs_type(entry.fs_type) && under_a_root(point)) points.insert(point);
  }
  if (sources.folders_count) {
    for (const auto& root : roots) {
      for (const auto& name : names_in_folder(root)) {
        const std::string point = (fs::path(root) / name).string();
        const auto metadata = file_metadata(point);
        if (!metadata || !S_ISDIR(metadata->st_mode)) continue;
        auto mount = mounts.find(point);
        // A folder needs no mount entry to count here, but one covered by a system mount is still
        // left out.
        if (mount != mounts.end() && is_system_fs_type(mount->second.fs_type)) continue;
        points.insert(point);
      }
    }
  }

  const auto labels = labels_by_device(sources.by_label_dir);
  std::vector<MountedVolume> volumes;
  for (const auto& point : points) {
    MountedVolume volume{point, std::nullopt};
    // Sources such as "none" or "server:/share" are not device paths and would be resolved against
    // the working directory. A plain folder has no mount entry and keeps an empty label.
    if (auto mount = mounts.find(point); mount != mounts.end() && mount->second.source.starts_with('/')) {
      std::error_code ec;
      // Resolving this side too lets a source that is itself a link, such as one under
      // /dev/mapper, match the device its label points to.
      const fs::path device = os().canonical(mount->second.source, ec);
      if (!ec) {
        if (auto label = labels.find(device.string()); label != labels.end() && !label->second.empty()) {
          volume.label = label->second;
        }
      }
    }
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

}  // namespace velvio::platform::devices
