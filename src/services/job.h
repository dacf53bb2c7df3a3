#pragma once
// What the background jobs of media processing share: the process-wide flag that keeps a second
// run of the same job from starting, the thread a run lives on, and event sending that never
// fails the job.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if !VELVIO_TSAN
#include <tbb/parallel_for.h>
#endif

#include "core/json.h"
#include "services/app_state.h"

namespace velvio::services {

class JobFlag {
 public:
  // Sets the flag; false when it was already set (a run is going).
  bool try_acquire() { return !running_.exchange(true); }
  void release() { running_.store(false); }
  bool running() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
};

// Sends an event; a failure to send is ignored.
inline void emit_quietly(const AppState& app, const std::string& event, const Json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

// Sets the flag and runs `body` on a new thread that nobody joins; false when the flag was already
// set (a run is going). When the thread cannot be started the flag is cleared again and the error
// passed on. The body clears the flag when its run ends.
inline bool start_job(JobFlag& flag, std::function<void()> body) {
  if (!flag.try_acquire()) return false;
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    flag.release();
    throw;
  }
  return true;
}

// Runs body(i) for every i in [0, count) on the data-parallel pool (oneTBB, one worker per
// logical processor) and returns when all are done. The body must not throw.
//
// ThreadSanitizer cannot see the hand-offs inside the (uninstrumented) oneTBB library and reports
// every item as a race, so a sanitizer build runs the items on plain threads instead; what it
// checks then is our own code around the pool.
template <typename Body>
void for_each_on_pool(size_t count, Body&& body) {
#if VELVIO_TSAN
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const size_t threads = std::min<size_t>(count, std::max(2u, std::thread::hardware_concurrency()));
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) body(i);
    });
  }
  for (auto& w : workers) w.join();
#else
  tbb::parallel_for(size_t(0), count, std::forward<Body>(body));
#endif
}

}  // namespace velvio::services
