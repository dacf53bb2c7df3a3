#pragma once
// Whether a file is an online-only cloud placeholder. On Windows the cloud client marks such files
// with attribute bits; here the 32-bit attribute word is read from an extended attribute, and a
// file without it is a plain local file (tests set it to drive the cloud paths).
#include <cstdint>
#include <optional>
#include <string>

namespace velvio::platform {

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

}  // namespace velvio::platform
