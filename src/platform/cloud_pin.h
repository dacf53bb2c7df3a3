#pragma once
// Handing files back to a cloud client. On Windows the batch job runs `attrib +U -P` on each
// OneDrive file it read so the client may free the local copy again. Linux has no such client
// interface: the call does nothing and says so at debug level.
#include <optional>
#include <string>

namespace velvio::platform {

// Marks the file as online-only again (unpinned). Returns the failure text, or none on success.
std::optional<std::string> unpin_file(const std::string& path);

}  // namespace velvio::platform
