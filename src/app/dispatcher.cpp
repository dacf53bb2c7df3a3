#include "app/dispatcher.h"

#include <fmt/format.h>

namespace velvio::app {

std::string Dispatcher::not_found_text(const std::string& command) {
  return fmt::format("Command {} not found", command);
}

bool Dispatcher::handle_invoke(InvokeRequest request) {
  const commands::CommandEntry* entry = registry_.find(request.command);
  if (!entry) return false;
  if (entry->async) {
    auto reply = request.reply;
    bool queued = async_pool_.post([this, request = std::move(request)] {
      request.reply(registry_.invoke(request.command, request.payload, state_));
    });
    if (!queued) reply(commands::Reply{false, nullptr, "The application is shutting down"});
  } else {
    request.reply(registry_.invoke(request.command, request.payload, state_));
  }
  return true;
}

}  // namespace velvio::app
