#include "services/file_presence.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "utils/path_text.h"
#include "platform/system.h"

namespace velvio::services {

FileState FilePresence::check(const std::string& file_path, std::optional<int64_t> source_id) {
  if (file_path.find('\0') != std::string::npos) return {FileCheck::Unreachable, "Invalid path"};
  if (platform::file_metadata(file_path)) return {FileCheck::Present, {}};
  const int error = errno;
  // ENOTDIR: a folder on the way is now a file, so the file cannot be there either.
  if (error != ENOENT && error != ENOTDIR) return {FileCheck::Unreachable, std::strerror(error)};
  const std::string folder = holding_folder(file_path, source_id);
  if (const int folder_errno = folder_error(folder)) {
    return {FileCheck::Unreachable,
            fmt::format("Folder {} cannot be read: {}", utils::quoted_path(folder), std::strerror(folder_errno))};
  }
  return {FileCheck::Gone, {}};
}

std::string FilePresence::holding_folder(const std::string& file_path, std::optional<int64_t> source_id) const {
  if (source_id) {
    for (const auto& [id, path] : source_folders_) {
      if (id == *source_id) return path;
    }
  }
  return utils::parent_of(file_path);
}

int FilePresence::folder_error(const std::string& folder) {
  for (const auto& [known, error] : folders_) {
    if (known == folder) return error;
  }
  int error = ENOENT;
  if (folder.find('\0') == std::string::npos) {
    if (DIR* dir = platform::os().opendir(folder.c_str())) {
      error = 0;
      ::closedir(dir);
    } else {
      error = errno;
    }
  }
  folders_.emplace_back(folder, error);
  return error;
}

}  // namespace velvio::services
