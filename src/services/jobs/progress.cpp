// The progress throttle: see progress.h.
#include "services/jobs/progress.h"

#include "services/jobs/job_runner.h"

namespace velvio::services {

void ProgressThrottle::offer(int64_t position, const Json& payload) {
  // After restart() at position 40, offers up to 40 return here and 41 goes on.
  if (position <= repeated_) return;
  latest_ = position;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_sent_ >= interval_) {
    emit_quietly(app_, event_, payload);
    last_sent_ = now;
    // The held payload is older than the one just sent; flush() must not send it afterwards.
    pending_.reset();
  } else {
    pending_ = payload;
  }
}

void ProgressThrottle::flush() {
  if (pending_) emit_quietly(app_, event_, *pending_);
  pending_.reset();
}

}  // namespace velvio::services
