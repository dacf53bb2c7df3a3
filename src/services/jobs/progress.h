#pragma once
// How the jobs pace their progress events. A throttle belongs to one run and is used by one thread
// at a time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "services/jobs/job_runner.h"
#include "platform/system.h"

namespace velvio::services {

// The item-count rule: progress after every `every` items and after the last one.
inline bool is_progress_step(int64_t done, int64_t total, int64_t every) { return done % every == 0 || done == total; }

// The time rule: at most one event per interval; the latest one held back goes out at flush().
// Each offer carries its position (items done so far), which only grows. The payload is turned
// into JSON only when it is sent: a job may offer once per item, and almost every offer is held
// back and replaced by the next.
template <typename Payload>
class ProgressThrottle {
 public:
  ProgressThrottle(const AppState& app, Event event, std::chrono::milliseconds interval)
      : app_(app), event_(event), interval_(interval) {}

  void offer(int64_t position, const Payload& payload) {
    if (position <= repeated_) return;
    latest_ = position;
    const auto now = platform::os().steady_now();
    if (now - last_sent_ >= interval_) {
      emit_quietly(app_, event_, payload);
      last_sent_ = now;
      pending_.reset();
    } else {
      pending_ = payload;
    }
  }
  void flush() {
    if (pending_) emit_quietly(app_, event_, *pending_);
    pending_.reset();
  }
  // The work started again and repeats the positions up to the latest one offered: those are not
  // sent twice.
  void restart() { repeated_ = latest_; }

 private:
  const AppState& app_;
  const Event event_;
  const std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_sent_ = platform::os().steady_now();
  std::optional<Payload> pending_;
  int64_t latest_ = 0;
  int64_t repeated_ = -1;
};

}  // namespace velvio::services
