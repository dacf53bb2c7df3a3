#include "app/dispatcher.h"

#include <fmt/format.h>

#include "db/database.h"

namespace velvio::app {

std::string Dispatcher::not_found_text(const std::string& command) {
  return fmt::format("Command {} not found", command);
}

namespace {
const commands::Reply kShuttingDown{false, nullptr, "The application is shutting down"};
}

// While the catalogue's write lock is taken (a large move to the trash holds it until its commit), a
// command that may wait for it runs on the worker pool: on the loop it would hold every command sent
// after it, the reads too, which answer from their own connection meanwhile. The commands handed off
// keep their arrival order at the write lock; and until each has asked for it (or ended), later
// commands are handed off too, so that none runs on the loop ahead of those still waiting.
bool Dispatcher::hands_off_to_pool() {
  return arrivals_.pending() || (state_.db && state_.db->write_lock_taken());
}

bool Dispatcher::handle_invoke(InvokeRequest request) {
  const commands::CommandEntry* entry = registry_.find(request.command);
  if (!entry) return false;
  std::vector<std::string> resources;
  if (entry->resources) {
    try {
      resources = entry->resources(request.payload);
    } catch (const std::exception&) {
      let_go("arguments that name nothing: the handler refuses them with its own text");
    }
  }
  auto reply = request.reply;
  auto work = [this, request = std::move(request)] {
    request.reply(registry_.invoke(request.command, request.payload, state_));
  };
  if (entry->long_running || (!resources.empty() && guard_.busy(resources))) {
    guard_.run(std::move(resources), std::move(work), [reply] { reply(kShuttingDown); });
  } else if (entry->async) {
    if (!async_pool_.post(std::move(work))) reply(kShuttingDown);
  } else if (hands_off_to_pool()) {
    const uint64_t place = arrivals_.arrive();
    auto in_order = [this, place, work = std::move(work)] {
      // Waiting for the write lock, the command gives its pool thread to the commands behind it.
      utils::HeldPlace held(arrivals_, place, [] { TaskQueue::replace_current_thread(); });
      work();
    };
    if (!async_pool_.post(std::move(in_order))) {
      arrivals_.settle(place);
      reply(kShuttingDown);
    }
  } else {
    work();
  }
  return true;
}

}  // namespace velvio::app
