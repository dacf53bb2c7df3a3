#pragma once
// Where the program may delete or write a user's file: only inside one of the library's source
// folders, as the user sees them. A row stored by an older scan at a link's target may name a file
// outside every source (another PC's link in the shared folder to a private photo); such a file is
// read, never deleted, and no copy is written beside it.
//
// Not thread-safe: one per call of a command.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velvio::services {

class SourceFolders {
 public:
  // Every source's id and folder (db::list_source_folders).
  explicit SourceFolders(const std::vector<std::pair<int64_t, std::string>>& sources);

  // Whether the path, in its normal form, lies below one of the folders: as stored, or at its real
  // place when the folder itself is a link (the user's own choice).
  bool hold(const std::string& path) const;

 private:
  std::vector<std::string> folders_;
};

// The reason given for a file outside every source folder.
inline constexpr const char* kOutsideTheSources = "File is outside the library's source folders";

}  // namespace velvio::services
