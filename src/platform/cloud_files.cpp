/*
 * Classifies a path from its stat result and a numeric word kept in an extended attribute, with a
 * path that cannot be examined giving Unknown.
 */
#include "platform/cloud_files.h"
#include "platform/system.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>

namespace velvio::platform {

const char* cloud_file_state_name(CloudFileState state) {
  switch (state) {
    case CloudFileState::Local: return "Local";
    case CloudFileState::CloudOnly: return "CloudOnly";
    default: return "Unknown";
  }
}

std::optional<uint32_t> read_file_attributes(const std::string& path) {
  struct stat st {};
  // c_str() ends at the first NUL, so a path containing one would otherwise name a different file.
  if (path.find('\0') != std::string::npos || platform::os().stat(path.c_str(), &st) != 0) return std::nullopt;
  char buf[32];
  ssize_t n = ::getxattr(path.c_str(), kCloudAttributesXattr, buf, sizeof buf - 1);
  // A missing or empty attribute counts as 0, and so does text over 31 bytes, which getxattr
  // refuses for this buffer.
  if (n <= 0) return 0u;
  buf[n] = '\0';
  // Base 0 accepts both notations: "0x1000" and "4096" give the same word.
  return static_cast<uint32_t>(std::strtoul(buf, nullptr, 0));
}

CloudFileState is_cloud_placeholder(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || platform::os().stat(path.c_str(), &st) != 0) return CloudFileState::Unknown;
  uint32_t attributes = read_file_attributes(path).value_or(0);
  if (attributes & (kAttributeOffline | kAttributeRecallOnOpen | kAttributeRecallOnDataAccess)) {
    return CloudFileState::CloudOnly;
  }
  // The reparse bit alone is not enough: 0x400 gives CloudOnly at size 0 but Local at size 10.
  if ((attributes & kAttributeReparsePoint) && st.st_size == 0) return CloudFileState::CloudOnly;
  return CloudFileState::Local;
}

}  // namespace velvio::platform
