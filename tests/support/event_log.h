#pragma once
// An event sink that keeps every event, lets a test wait for one, and can hold the sender of a
// chosen event until the test lets it go (to keep a background job running at a known point).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/events.h"

namespace velvio::test {

class EventLog : public app::EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  void emit(const std::string& name, const Json& payload) override {
    std::unique_lock lock(mutex_);
    events_.push_back({name, payload});
    changed_.notify_all();
    if (name == hold_name_ && !released_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
  }

  // Holds the first sender of this event (and every later one) until release().
  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    hold_name_ = name;
    released_ = false;
  }
  bool wait_until_held(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Waits until an event of this name has arrived; returns its payload (null on time-out).
  Json wait_for(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    const Event* found = nullptr;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.name == name) found = &e;
      }
      return found != nullptr;
    });
    return found ? found->payload : Json();
  }

  std::vector<Json> payloads(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::string hold_name_;
  bool held_ = false;
  bool released_ = true;
};

}  // namespace velvio::test
