#pragma once
// An application state on a fresh catalogue in a private folder, with every command registered
// and every event recorded, for tests that drive commands the way the front end does.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "db/database.h"
#include "support/temp_dir.h"

namespace velvio::test {

class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void emit(const std::string& event, const Json& payload) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({event, payload});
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
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Json> payloads(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // Waits (up to `seconds`) until an event of that name has arrived; returns its payload.
  std::optional<Json> wait_for(const std::string& name, double seconds = 30) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const auto& e : events_) {
        if (e.name == name) found = e.payload;
      }
      return found.has_value();
    });
    return found;
  }
  // Waits (up to `seconds`) until `count` events of that name have arrived.
  bool wait_for_count(const std::string& name, size_t count, double seconds = 60) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::function<void(const std::string&)> hook_;
};

struct AppFixture {
  TempDir dir;
  ScopedEnv appdata{"LOCALAPPDATA", dir.path().c_str()};
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  AppState state;
  commands::CommandRegistry registry;

  AppFixture() {
    state.db = db::init_database_at(dir / "velvio.db");
    state.sync_state = std::make_shared<SyncState>();
    state.events = events;
    commands::register_all_commands(registry);
  }

  commands::Reply invoke(const std::string& command, const Json& args = Json::object()) {
    return registry.invoke(command, args, state);
  }
  // The value of a command that must succeed.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto reply = invoke(command, args);
    if (!reply.ok) throw std::runtime_error(command + " failed: " + reply.error);
    return reply.value;
  }
  // The error text of a command that must fail.
  std::string error(const std::string& command, const Json& args = Json::object()) {
    auto reply = invoke(command, args);
    if (reply.ok) throw std::runtime_error(command + " unexpectedly succeeded");
    return reply.error;
  }
};

// The "id" of each of the items, in order.
inline std::vector<int64_t> ids(const Json& items) {
  std::vector<int64_t> out;
  for (const auto& item : items) out.push_back(item["id"].get<int64_t>());
  return out;
}

}  // namespace velvio::test
