#pragma once
// The application as a benchmark drives it: the catalogue's state with every command registered, and
// one page listening on the event bus, so each progress event is serialised and queued as the window
// gets it.
#include <memory>
#include <stdexcept>
#include <string>

#include "app/event_bus.h"
#include "commands/registry.h"

namespace velvio::bench {

class CommandBench {
 public:
  void open(std::shared_ptr<db::Database> db) {
    state.db = std::move(db);
    state.events = bus_;
    commands::register_all_commands(registry_);
  }
  // The value of a command that must succeed.
  Json invoke(const std::string& command, const Json& args) {
    auto reply = registry_.invoke(command, args, state);
    if (!reply.ok) throw std::runtime_error(command + ": " + reply.error);
    return reply.value;
  }
  // Lets go of the page and of the catalogue.
  void close() {
    page_.reset();
    state.db.reset();
  }

  AppState state;

 private:
  commands::CommandRegistry registry_;
  std::shared_ptr<app::EventBus> bus_ = std::make_shared<app::EventBus>();
  std::shared_ptr<app::EventSubscription> page_ = bus_->subscribe();
};

}  // namespace velvio::bench
