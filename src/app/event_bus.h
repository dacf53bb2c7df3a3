#pragma once
// Events from any thread to every open page. Each page's event stream has its own queue; an
// event is serialised once and appended to every queue. When a page lags behind, a progress
// event ("...-progress") replaces the one of the same name still waiting in its queue, so the
// page gets the latest counts without a backlog; every other event, completion events above
// all, is delivered exactly once and in order. A stream whose waiting events pass its bound is
// closed (the page opens a new one), so a page that stops reading holds no more than that.
#include <chrono>
#include <cstdint>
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
  // Waits up to `timeout` for events and takes the waiting ones in order, as many as fit in
  // `max_bytes` (one at least); empty on time-out. Nothing once the bus is closed, the
  // subscription cancelled or closed for falling behind.
  std::optional<std::vector<BusEvent>> take(std::chrono::milliseconds timeout, size_t max_bytes = SIZE_MAX);
  void cancel();

 private:
  friend class EventBus;
  explicit EventSubscription(size_t max_backlog_bytes) : max_backlog_bytes_(max_backlog_bytes) {}
  // False once the subscription is closed: it takes no more events.
  bool push(const std::shared_ptr<const BusEvent>& event);
  void close();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::list<std::shared_ptr<const BusEvent>> pending_;
  std::map<std::string, std::list<std::shared_ptr<const BusEvent>>::iterator, std::less<>> pending_progress_;
  size_t backlog_bytes_ = 0;  // of the events in pending_
  const size_t max_backlog_bytes_;
  bool closed_ = false;
};

class EventBus : public EventSink {
 public:
  using EventSink::emit;
  void emit(const std::string& event, const Json& payload) override;
  // A stream that closes when more than `max_backlog_bytes` of events wait for it.
  std::shared_ptr<EventSubscription> subscribe(size_t max_backlog_bytes = SIZE_MAX);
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
