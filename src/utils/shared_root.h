#pragma once
// Where a catalogued file stands relative to the shared root (the folder a cloud client mirrors
// between the PCs of one library), and whether a file is an online-only cloud placeholder.
//
// The root is compared as text with "\" separators, the form other PCs and the server use, so a
// path's relative form under the root keeps "\" (it turns back into "/" only when joined to a
// local folder).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace velvio {

enum class CloudFileState { Local, CloudOnly, Unknown };

const char* cloud_file_state_name(CloudFileState state);  // "Local", "CloudOnly", "Unknown"

// The extended attribute that carries a file's 32-bit placeholder attribute word (decimal or 0x-hex
// text); a file without it is a plain local file.
inline constexpr const char* kCloudAttributesXattr = "user.velvio.attributes";
inline constexpr uint32_t kAttributeOffline = 0x1000;
inline constexpr uint32_t kAttributeRecallOnOpen = 0x40000;
inline constexpr uint32_t kAttributeRecallOnDataAccess = 0x400000;
inline constexpr uint32_t kAttributeReparsePoint = 0x400;

// Reads metadata only, never file data; follows symbolic links.
CloudFileState is_cloud_placeholder(const std::string& path);

// The attribute word of a file (0 when it has none); none when the file cannot be read.
std::optional<uint32_t> read_file_attributes(const std::string& path);

// The setting `sync_shared_root` with "/" turned into "\" and one trailing "\"; none when the
// setting is absent, empty or unreadable.
std::optional<std::string> read_shared_root(db::Connection& conn);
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
