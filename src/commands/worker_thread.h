#pragma once
// A command whose work runs on a thread of its own while the command waits for its one answer
// (device scans and imports). The answer's failures become the command's replies: a thread that
// cannot start "{failure}: Failed to start the {what} thread: {}", a thread that ends without an
// answer "Channel receive error", the work's own failure "{failure}: {}".
#include <fmt/format.h>

#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/registry.h"

namespace velvio::commands {

template <typename Work>
auto wait_for_worker_thread(std::string_view failure, std::string_view what, Work work) -> decltype(work()) {
  using Result = decltype(work());
  std::promise<Result> channel;
  std::future<Result> answer = channel.get_future();
  try {
    std::thread(
        [](Work body, std::promise<Result> reply) {
          try {
            reply.set_value(body());
          } catch (...) {
            reply.set_exception(std::current_exception());
          }
        },
        std::move(work), std::move(channel))
        .detach();
  } catch (const std::system_error& e) {
    throw CommandError(fmt::format("{}: Failed to start the {} thread: {}", failure, what, e.what()));
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    throw CommandError("Channel receive error");
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("{}: {}", failure, e.what()));
  }
}

}  // namespace velvio::commands
