#pragma once
// The sync task's shared state. Each field is held through shared ownership so the sync task can
// keep its own handles beside the managed state.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velvio {

struct SyncState {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  struct LastError {
    std::mutex mutex;
    std::optional<std::string> text;
  };
  std::shared_ptr<LastError> last_error = std::make_shared<LastError>();
};

}  // namespace velvio
