#pragma once
// Where a catalogued file stands relative to the shared root (the folder a cloud client mirrors
// between the PCs of one library).
//
// The root is compared as text with "\" separators, the form other PCs and the server use, so a
// path's relative form under the root keeps "\" (it turns back into "/" only when joined to a
// local folder).
#include <optional>
#include <string>
#include <string_view>

namespace velvio {

// The same normalisation for a root text (none for an empty text).
std::optional<std::string> normalize_shared_root(std::string_view stored);

// "shared" when the path lies under the root (case-sensitive), else "local"; none without a root.
std::optional<std::string> sync_status_for_path(std::string_view path, const std::optional<std::string>& root);

// The path after the root, compared with full Unicode lower-casing, in the path's own letter case
// and with "\" separators; none without a root or when the path is not under it.
std::optional<std::string> relative_path_under_root(std::string_view path, const std::optional<std::string>& root);

// "/" turned into "\".
std::string to_backslashes(std::string_view path);

}  // namespace velvio
