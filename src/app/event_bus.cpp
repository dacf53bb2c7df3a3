/*
 * Fans each emitted event out to the queues of the current subscribers, and lets each reader drain
 * its own queue in batches. EventBus holds only weak references, so a stream lives as long as its
 * reader keeps it. Emitting copies the subscriber list under the bus mutex and pushes after
 * releasing it, each push taking just that subscription's mutex. Where both mutexes are held, the
 * bus one is taken first.
 */
#include "app/event_bus.h"

#include <algorithm>

#include "core/log.h"
#include "core/log_targets.h"

namespace velvio::app {

bool is_progress_event(std::string_view name) {
  constexpr std::string_view suffix = "-progress";
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

namespace {
// Adding and removing must use this same measure, or the backlog count drifts: a 13-byte name with
// 87 bytes of data counts as 100.
size_t size_of(const BusEvent& event) { return event.name.size() + event.data.size(); }
}  // namespace

bool EventSubscription::push(const std::shared_ptr<const BusEvent>& event) {
  bool open;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (is_progress_event(event->name)) {
      // A lagging page: the waiting progress event of this name is stale; the new one goes to
      // the end so it never overtakes an event that was emitted before it.
      if (auto it = pending_progress_.find(event->name); it != pending_progress_.end()) {
        // Subtracted while the iterator is still valid. With 300 bytes waiting, replacing a
        // 100-byte event by one of 120 leaves 320.
        backlog_bytes_ -= size_of(**it->second);
        pending_.erase(it->second);
        pending_progress_.erase(it);
      }
      pending_.push_back(event);
      pending_progress_.emplace(event->name, std::prev(pending_.end()));
    } else {
      pending_.push_back(event);
    }
    backlog_bytes_ += size_of(*event);
    // A backlog equal to the bound stays open. Passing it drops everything waiting, the new event
    // included, so one event larger than the bound closes even an empty queue.
    if (backlog_bytes_ > max_backlog_bytes_) {
      log::info(log::target::kTransport, "An event stream fell more than {} bytes behind and was closed",
                max_backlog_bytes_);
      closed_ = true;
      pending_.clear();
      pending_progress_.clear();
      backlog_bytes_ = 0;
    }
    open = !closed_;
  }
  // Also needed when the push closed the stream, so that a waiting take wakes and returns nothing.
  ready_.notify_all();
  return open;
}

std::optional<std::vector<BusEvent>> EventSubscription::take(std::chrono::milliseconds timeout, size_t max_bytes) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || !pending_.empty(); });
  if (closed_) return std::nullopt;
  std::vector<BusEvent> out;
  size_t bytes = 0;
  while (!pending_.empty()) {
    const BusEvent& event = *pending_.front();
    const size_t size = size_of(event);
    // With max_bytes 100 and waiting sizes 60, 30 and 20, the first two go out and the third
    // stays. An event of 150 at the front goes out alone, so the queue can't get stuck.
    if (!out.empty() && bytes + size > max_bytes) break;
    bytes += size;
    backlog_bytes_ -= size;
    // The index entry must go with its list node; a later push of that name would otherwise follow
    // a dangling iterator.
    if (is_progress_event(event.name)) pending_progress_.erase(event.name);  // this one was the waiting one
    out.push_back(event);
    pending_.pop_front();
  }
  return out;
}

void EventSubscription::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
    pending_progress_.clear();
    backlog_bytes_ = 0;
  }
  ready_.notify_all();
}

void EventSubscription::cancel() { close(); }

void EventBus::emit(const std::string& event, const Json& payload) {
  // The replace handler substitutes invalid UTF-8, where the default one would throw out of emit.
  auto shared = std::make_shared<const BusEvent>(BusEvent{event, payload.dump(-1, ' ', false, Json::error_handler_t::replace)});
  std::vector<std::shared_ptr<EventSubscription>> targets;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers_) {
      if (auto sub = weak.lock()) targets.push_back(std::move(sub));
    }
  }
  std::vector<const EventSubscription*> closed;
  for (const auto& sub : targets) {
    if (!sub->push(shared)) closed.push_back(sub.get());
  }
  if (closed.empty()) return;
  std::lock_guard lock(mutex_);
  // The list may have changed since it was copied, so streams are matched by address. The
  // references in targets keep those addresses from being reused meanwhile.
  std::erase_if(subscribers_, [&](const auto& weak) {
    auto sub = weak.lock();
    return !sub || std::find(closed.begin(), closed.end(), sub.get()) != closed.end();
  });
}

std::shared_ptr<EventSubscription> EventBus::subscribe(size_t max_backlog_bytes) {
  // The constructor is private to the bus.
  auto sub = std::shared_ptr<EventSubscription>(new EventSubscription(max_backlog_bytes));
  std::lock_guard lock(mutex_);
  // Checked under the mutex that close() holds when it sets the flag, so a new stream is either in
  // the list close() walks or closed here.
  if (closed_) sub->close();
  else subscribers_.push_back(sub);
  return sub;
}

void EventBus::close() {
  std::vector<std::shared_ptr<EventSubscription>> targets;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& weak : subscribers_) {
      if (auto sub = weak.lock()) targets.push_back(std::move(sub));
    }
    subscribers_.clear();
  }
  for (const auto& sub : targets) sub->close();
}

size_t EventBus::subscriber_count() {
  std::lock_guard lock(mutex_);
  // A cancelled stream that its reader still holds is counted until the next emit removes it.
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  return subscribers_.size();
}

}  // namespace velvio::app
