#pragma once
// A private temporary folder (mode 0700, unique name under the system's temporary folder),
// removed with its contents when the object goes.
#include <filesystem>
#include <string_view>

namespace velvio::platform {

class TempFolder {
 public:
  // Throws Error when the folder cannot be created.
  explicit TempFolder(std::string_view prefix = "velvio");
  // The same inside `parent` (for files that must later move by rename on its file system).
  TempFolder(const std::filesystem::path& parent, std::string_view prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace velvio::platform
