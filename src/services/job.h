#pragma once
// What the background jobs of media processing share: the process-wide flag that keeps a second
// run of the same job from starting, the thread a run lives on, and event sending that never
// fails the job.
#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "app/json.h"
#include "app/state.h"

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

// Runs `body` on a new thread that nobody joins. The caller has set the flag; when the thread
// cannot be started the flag is cleared again and the error passed on.
inline void start_job_thread(JobFlag& flag, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    flag.release();
    throw;
  }
}

}  // namespace velvio::services
