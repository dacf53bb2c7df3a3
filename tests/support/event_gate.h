#pragma once
// Holds the thread that sends a chosen event until the test opens the gate, to keep a background
// job at a known point (for instance to start a second run while the first one is going).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "support/app_fixture.h"

namespace velvio::test {

class EventGate {
 public:
  EventGate(RecordingEventSink& events, std::string event) : events_(events) {
    events.set_hook([state = state_, event = std::move(event)](const std::string& name) {
      if (name != event) return;
      std::unique_lock lock(state->mutex);
      state->held = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->open; });
    });
  }
  ~EventGate() {
    open();
    events_.set_hook(nullptr);
  }
  EventGate(const EventGate&) = delete;
  EventGate& operator=(const EventGate&) = delete;

  // Waits until a sender is held at the gate.
  bool wait_until_held(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->held; });
  }
  // Lets every held and later sender through.
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
  };
  RecordingEventSink& events_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velvio::test
