#pragma once
// Waiting on a condition instead of sleeping for a fixed time.
#include <chrono>
#include <functional>
#include <thread>

namespace velvio::test {

// Polls the condition until it holds or the time is up; true when it held. The limit only bounds a
// broken run.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velvio::test
