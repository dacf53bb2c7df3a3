// The library's source folders as the bounds of deletion and writing; see source_folders.h.
#include "services/source_folders.h"

#include <system_error>

#include "platform/system.h"
#include "utils/path_text.h"

namespace velvio::services {

// A source can give two entries, its stored path and its real one; a folder that cannot be
// resolved now keeps only the stored form.
SourceFolders::SourceFolders(const std::vector<std::pair<int64_t, std::string>>& sources) {
  for (const auto& [id, folder] : sources) {
    if (auto normal = utils::normal_absolute_path(folder)) folders_.push_back(*normal);
    std::error_code ec;
    const auto real = platform::os().canonical(folder, ec);
    if (!ec) folders_.push_back(utils::path_to_text(real.native()));
  }
}

// The path itself is never resolved, so a link inside a source counts by where it lies, not by its
// target.
bool SourceFolders::hold(const std::string& path) const {
  const auto normal = utils::normal_absolute_path(path);
  if (!normal) return false;
  for (const auto& folder : folders_) {
    if (utils::path_is_inside(*normal, folder)) return true;
  }
  return false;
}

}  // namespace velvio::services
