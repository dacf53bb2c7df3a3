#pragma once
// An event sink that keeps every event and lets a test wait until a condition on them holds.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/events.h"

namespace velvio::test {

class EventRecorder : public app::EventSink {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, payload);
      hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook(event);
  }

  // Called on the sending thread after each event is recorded (to hold a job at a known point).
  void set_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  // The payloads of one event name, in arrival order.
  std::vector<Json> payloads(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }

  // Waits until `event` has arrived `count` times; false after a generous time-out (a hung job).
  bool wait_for(const std::string& event, size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.first == event;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
  std::function<void(const std::string&)> hook_;
};

}  // namespace velvio::test
