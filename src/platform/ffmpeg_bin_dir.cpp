/*
 * Holds one path that is set once: writers take the mutex, while readers take no lock. The release
 * store after the assignment pairs with the acquire load, so a reader that sees the flag also sees
 * the finished path.
 */
#include "platform/ffmpeg_bin_dir.h"

#include <atomic>
#include <mutex>

namespace velvio::platform {
namespace {
std::mutex write_mutex;
std::optional<std::filesystem::path> cell;
std::atomic<bool> filled{false};
const std::optional<std::filesystem::path> empty_cell;
}  // namespace

const std::optional<std::filesystem::path>& ffmpeg_bin_dir() {
  return filled.load(std::memory_order_acquire) ? cell : empty_cell;
}

bool set_ffmpeg_bin_dir(std::filesystem::path dir) {
  std::lock_guard lock(write_mutex);
  if (filled.load(std::memory_order_relaxed)) return false;
  cell = std::move(dir);
  filled.store(true, std::memory_order_release);
  return true;
}

}  // namespace velvio::platform
