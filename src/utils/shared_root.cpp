#include "utils/shared_root.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "utils/utf8.h"

namespace velvio {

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
