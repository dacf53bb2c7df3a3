/*
 * Pinning and unpinning only log and report success, unless a hook held in one mutex-guarded
 * global takes over pin_folder_tree.
 */
#include "platform/cloud_pin.h"

#include <mutex>

#include "core/log.h"
#include "core/log_targets.h"

namespace velvio::platform {
namespace {

std::mutex g_hook_mutex;
std::function<std::optional<std::string>(const std::string&)> g_pin_hook;

}  // namespace

std::optional<std::string> unpin_file(const std::string& path) {
  log::debug(log::target::kPlatform, "Unpinning cloud files is not available on Linux; {} left as it is", path);
  return std::nullopt;
}

std::optional<std::string> pin_folder_tree(const std::string& folder) {
  std::function<std::optional<std::string>(const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    // Copied under the lock and called after its release, so a slow hook blocks nobody and may
    // itself create or destroy a ScopedPinFolderHook.
    hook = g_pin_hook;
  }
  if (hook) return hook(folder);
  log::debug(log::target::kPlatform, "Pinning cloud files is not available on Linux; {} left as it is", folder);
  return std::nullopt;
}

// All objects share one slot and the destructor empties it without restoring an earlier hook, so
// their lifetimes must not overlap.
ScopedPinFolderHook::ScopedPinFolderHook(std::function<std::optional<std::string>(const std::string&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_pin_hook = std::move(hook);
}

ScopedPinFolderHook::~ScopedPinFolderHook() {
  std::lock_guard lock(g_hook_mutex);
  g_pin_hook = nullptr;
}

}  // namespace velvio::platform
