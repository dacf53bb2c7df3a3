// Links in the shared folder; see shared_folder.h.
#include "services/shared_folder.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "core/log.h"
#include "core/log_targets.h"
#include "platform/system.h"
#include "utils/path_text.h"
#include "utils/shared_root.h"

namespace velvio::services {
namespace {

// Each such link is logged once, not at every scan, notification or thumbnail run that meets it.
void log_once(const std::string& path, const std::string& target) {
  static std::mutex mutex;
  static std::unordered_set<std::string> logged;
  {
    std::lock_guard lock(mutex);
    if (!logged.insert(path).second) return;
  }
  log::warn(log::target::kSync, "Not following {}: it leads to {}, outside the shared folder", utils::quoted_path(path),
            utils::quoted_path(target));
}

}  // namespace

bool leads_outside_shared_folder(const std::string& path, const std::optional<std::string>& shared_root) {
  // Under the root as cache_location() and the sync push see it: compared as text, "\" separated.
  const std::optional<std::string> root = shared_root ? normalize_shared_root(*shared_root) : std::nullopt;
  if (!relative_path_under_root(utils::without_long_path_prefix(to_backslashes(path)), root)) return false;
  std::string folder = *root;
  std::replace(folder.begin(), folder.end(), '\\', '/');
  std::error_code ec;
  const auto real_root = platform::os().canonical(folder, ec);
  if (ec) return false;  // no folder there: nothing under it to read either
  const auto real = platform::os().canonical(path, ec);
  if (ec) return false;
  if (utils::path_is_inside(real.native(), real_root.native())) return false;
  log_once(path, real.native());
  return true;
}

}  // namespace velvio::services
