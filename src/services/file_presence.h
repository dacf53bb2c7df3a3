#pragma once
// Whether a catalogued file is truly gone. A file that cannot be found is only believed gone when
// the folder that should hold it answers: an unplugged drive, an unmounted share or a refused
// folder also make their files "not found", and removing their rows (or telling other PCs that
// they were deleted) would lose the library's record of files that still exist.
//
// Used by the orphan clean-up and by the deletion from disk; not thread-safe (one per run).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velvio::services {

// What the file system says about a catalogued file.
enum class FileCheck {
  Present,      // its metadata can be read
  Gone,         // not found, while the folder that should hold it can be read
  Unreachable,  // anything else: drive unplugged, share offline, access refused, a link loop, or
                // a path stored with replacement characters whose file, named in bytes that are
                // not UTF-8, may still be there
};

// The reason given for the last case.
inline constexpr const char* kNameNotText = "The file's name on disk is not valid UTF-8";

struct FileState {
  FileCheck check = FileCheck::Present;
  std::string reason;  // for Unreachable: why the file cannot be checked, in the system's words
};

// Decides for one file at a time. The folder that should hold a file is its source's folder, or,
// for a row without a source, the file's own folder. Reachability of folders is remembered across
// calls, so each folder costs one check per run.
class FilePresence {
 public:
  // Every source's id and folder (db::list_source_folders).
  explicit FilePresence(std::vector<std::pair<int64_t, std::string>> source_folders)
      : source_folders_(std::move(source_folders)) {}

  FileState check(const std::string& file_path, std::optional<int64_t> source_id);

 private:
  std::string holding_folder(const std::string& file_path, std::optional<int64_t> source_id) const;
  // 0 when the folder can be opened, else the errno of opening it.
  int folder_error(const std::string& folder);

  std::vector<std::pair<int64_t, std::string>> source_folders_;
  std::vector<std::pair<std::string, int>> folders_;  // few sources; a short list beats a map
};

}  // namespace velvio::services
