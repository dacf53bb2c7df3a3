#pragma once
// Events from any thread to every open page. Each page's event stream has its own queue; an
// event is serialised once and appended to every queue. When a page lags behind, a progress
// event ("...-progress") replaces the one of the same name still waiting in its queue, so the
// page gets the latest counts without a backlog; every other event, completion events above
// all, is delivered exactly once and in order.
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/events.h"

namespace velvio::app {

struct BusEvent {
  std::string name;
  std::string data;  // the payload as compact JSON
};

class EventSubscription {
 public:
  // Waits up to `timeout` for events and takes every waiting one, in order (empty on time-out).
  // Nothing once the bus is closed or the subscription cancelled.
  std::optional<std::vector<BusEvent>> take(std::chrono::milliseconds timeout);
  void cancel();

 private:
  friend class EventBus;
  void push(const std::shared_ptr<const BusEvent>& event);
  void close();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::list<std::shared_ptr<const BusEvent>> pending_;
  std::map<std::string, std::list<std::shared_ptr<const BusEvent>>::iterator, std::less<>> pending_progress_;
  bool closed_ = false;
};

class EventBus : public EventSink {
 public:
  using EventSink::emit;
  void emit(const std::string& event, const Json& payload) override;
  std::shared_ptr<EventSubscription> subscribe();
  // Ends every stream: waiting takes return nothing, later subscriptions are closed at once.
  void close();
  size_t subscriber_count();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<EventSubscription>> subscribers_;
  bool closed_ = false;
};

// Progress events may be coalesced; everything else never is.
bool is_progress_event(std::string_view name);

}  // namespace velvio::app
