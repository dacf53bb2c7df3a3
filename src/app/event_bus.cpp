#include "app/event_bus.h"

#include <algorithm>

namespace velvio::app {

bool is_progress_event(std::string_view name) {
  constexpr std::string_view suffix = "-progress";
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

void EventSubscription::push(const std::shared_ptr<const BusEvent>& event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (is_progress_event(event->name)) {
      // A lagging page: the waiting progress event of this name is stale; the new one goes to
      // the end so it never overtakes an event that was emitted before it.
      if (auto it = pending_progress_.find(event->name); it != pending_progress_.end()) {
        pending_.erase(it->second);
        pending_progress_.erase(it);
      }
      pending_.push_back(event);
      pending_progress_.emplace(event->name, std::prev(pending_.end()));
    } else {
      pending_.push_back(event);
    }
  }
  ready_.notify_one();
}

std::optional<std::vector<BusEvent>> EventSubscription::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || !pending_.empty(); });
  if (closed_) return std::nullopt;
  std::vector<BusEvent> out;
  out.reserve(pending_.size());
  for (const auto& event : pending_) out.push_back(*event);
  pending_.clear();
  pending_progress_.clear();
  return out;
}

void EventSubscription::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
    pending_progress_.clear();
  }
  ready_.notify_all();
}

void EventSubscription::cancel() { close(); }

void EventBus::emit(const std::string& event, const Json& payload) {
  auto shared = std::make_shared<const BusEvent>(BusEvent{event, payload.dump(-1, ' ', false, Json::error_handler_t::replace)});
  std::vector<std::shared_ptr<EventSubscription>> targets;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers_) {
      if (auto sub = weak.lock()) targets.push_back(std::move(sub));
    }
  }
  for (const auto& sub : targets) sub->push(shared);
}

std::shared_ptr<EventSubscription> EventBus::subscribe() {
  auto sub = std::make_shared<EventSubscription>();
  std::lock_guard lock(mutex_);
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
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  return subscribers_.size();
}

}  // namespace velvio::app
