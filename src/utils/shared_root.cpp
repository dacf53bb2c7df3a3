#include "utils/shared_root.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>

#include "db/settings.h"
#include "utils/utf8.h"

namespace velvio {

const char* cloud_file_state_name(CloudFileState state) {
  switch (state) {
    case CloudFileState::Local: return "Local";
    case CloudFileState::CloudOnly: return "CloudOnly";
    default: return "Unknown";
  }
}

std::optional<uint32_t> read_file_attributes(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  char buf[32];
  ssize_t n = ::getxattr(path.c_str(), kCloudAttributesXattr, buf, sizeof buf - 1);
  if (n <= 0) return 0u;
  buf[n] = '\0';
  return static_cast<uint32_t>(std::strtoul(buf, nullptr, 0));
}

CloudFileState is_cloud_placeholder(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return CloudFileState::Unknown;
  uint32_t attributes = read_file_attributes(path).value_or(0);
  if (attributes & (kAttributeOffline | kAttributeRecallOnOpen | kAttributeRecallOnDataAccess)) {
    return CloudFileState::CloudOnly;
  }
  if ((attributes & kAttributeReparsePoint) && st.st_size == 0) return CloudFileState::CloudOnly;
  return CloudFileState::Local;
}

std::string to_backslashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::optional<std::string> normalize_shared_root(std::string_view stored) {
  // An empty value means no root: on Linux every path begins with a separator, so a root of "\"
  // would make the whole library count as shared.
  if (stored.empty()) return std::nullopt;
  std::string root = to_backslashes(stored);
  if (root.back() != '\\') root += '\\';
  return root;
}

std::optional<std::string> read_shared_root(db::Connection& conn) {
  try {
    auto value = db::get_setting(conn, "sync_shared_root");
    if (!value) return std::nullopt;
    return normalize_shared_root(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> sync_status_for_path(std::string_view path, const std::optional<std::string>& root) {
  if (!root) return std::nullopt;
  std::string normalized = to_backslashes(path);
  bool shared = normalized.size() >= root->size() && normalized.compare(0, root->size(), *root) == 0;
  return std::string(shared ? "shared" : "local");
}

std::optional<std::string> relative_path_under_root(std::string_view path, const std::optional<std::string>& root) {
  if (!root) return std::nullopt;
  std::string normalized = to_backslashes(path);
  std::string root_lower = utils::lower_utf8(*root);
  // Walk the path one character at a time, lower-casing as we go, so the cut falls on a character
  // boundary of the original text even where lower-casing changes a character's length.
  std::string prefix_lower;
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(normalized.size());
  while (prefix_lower.size() < root_lower.size()) {
    if (i >= length) return std::nullopt;
    int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(normalized.data()), i, length, c);
    prefix_lower += utils::lower_utf8(std::string_view(normalized).substr(start, i - start));
    if (root_lower.compare(0, std::min(prefix_lower.size(), root_lower.size()), prefix_lower, 0,
                           std::min(prefix_lower.size(), root_lower.size())) != 0) {
      return std::nullopt;
    }
  }
  if (prefix_lower != root_lower) return std::nullopt;
  return normalized.substr(static_cast<size_t>(i));
}

}  // namespace velvio
