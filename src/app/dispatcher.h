#pragma once
// The one door between the page and the command handlers. Requests reach handle_invoke on the
// event-loop executor in the order they arrive; a synchronous command runs there to its end,
// an asynchronous one is handed to the worker pool, which replies when the handler ends. A long
// command (and a quick one whose resources a long one still works on) goes to the worker pool
// through the resource guard, so the loop stays free while the commands on one resource keep
// their order. While the write lock is taken, a synchronous command is handed to the pool too, and
// such commands take the write lock in the order they arrived.
#include <functional>
#include <string>

#include "commands/registry.h"
#include "core/json.h"
#include "app/resource_guard.h"
#include "app/task_queue.h"
#include "utils/fair_mutex.h"

namespace velvio::app {

struct InvokeRequest {
  std::string command;  // compared byte for byte with the registered names
  Json payload;         // the argument object
  std::function<void(commands::Reply)> reply;  // called exactly once
};

class Dispatcher {
 public:
  Dispatcher(const commands::CommandRegistry& registry, AppState& state, TaskQueue& async_pool)
      : registry_(registry), state_(state), async_pool_(async_pool), guard_(async_pool) {}

  // False, without a reply, when no command has this name; the caller then rejects the call
  // with not_found_text.
  bool handle_invoke(InvokeRequest request);

  static std::string not_found_text(const std::string& command);

 private:
  bool hands_off_to_pool();

  const commands::CommandRegistry& registry_;
  AppState& state_;
  TaskQueue& async_pool_;
  ResourceGuard guard_;
  utils::ArrivalOrder arrivals_;  // of the synchronous commands handed to the pool
};

}  // namespace velvio::app
