#pragma once
// Events to the window: a kebab-case name and a JSON payload, sent from any thread.
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace velvio {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

// Sends an event, dropping it when it cannot be delivered: nobody waits for the window, so a
// failed delivery never fails the work that reports through it.
inline void emit_quietly(EventSink& events, const std::string& event, const Json& payload) {
  try {
    events.emit(event, payload);
  } catch (...) {
    let_go("an event that cannot be delivered never fails the work that reports through it");
  }
}

// Drops every event: for code run without a window.
class NullEventSink : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
};

}  // namespace velvio
