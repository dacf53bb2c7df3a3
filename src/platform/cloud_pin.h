#pragma once
// Handing files back to a cloud client, and asking it to keep files on the disk. On Windows the
// batch job runs `attrib +U -P` on each OneDrive file it read so the client may free the local
// copy again, and the shared root's cache folder is pinned with `attrib -U +P /S /D`. Linux has no
// such client interface: both calls do nothing and say so at debug level.
#include <functional>
#include <optional>
#include <string>

namespace velvio::platform {

// Marks the file as online-only again (unpinned). Returns the failure text, or none on success.
std::optional<std::string> unpin_file(const std::string& path);

// Asks the cloud client to keep the folder and every file and folder below it on the disk
// (pinned). Returns the failure text, or none on success. May walk the whole tree: callers hold
// no catalogue lock while it runs.
std::optional<std::string> pin_folder_tree(const std::string& folder);

// Tests: replaces what pin_folder_tree does for as long as the object lives.
class ScopedPinFolderHook {
 public:
  explicit ScopedPinFolderHook(std::function<std::optional<std::string>(const std::string&)> hook);
  ~ScopedPinFolderHook();
  ScopedPinFolderHook(const ScopedPinFolderHook&) = delete;
  ScopedPinFolderHook& operator=(const ScopedPinFolderHook&) = delete;
};

}  // namespace velvio::platform
