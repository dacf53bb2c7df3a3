#pragma once
// A command whose work runs on the job runner while the command waits for its one answer (device
// scans and imports); the work is given the runner's stop, and the runner joins it. The answer's
// failures become the command's replies: a thread that cannot start "{failure}: Failed to start
// the {what} thread: {}", a thread that ends without an answer "Channel receive error", the
// work's own failure "{failure}: {}".
#include <fmt/format.h>

#include <future>
#include <memory>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <utility>

#include "commands/registry.h"
#include "services/jobs/job_runner.h"

namespace velvio::commands {

template <typename Work>
auto wait_for_worker_thread(services::JobRunner& runner, std::string_view failure, std::string_view what, Work work)
    -> decltype(work(std::stop_token())) {
  using Result = decltype(work(std::stop_token()));
  auto channel = std::make_shared<std::promise<Result>>();
  std::future<Result> answer = channel->get_future();
  try {
    runner.spawn([body = std::move(work), channel](std::stop_token stop) mutable {
      try {
        channel->set_value(body(std::move(stop)));
      } catch (...) {
        channel->set_exception(std::current_exception());
      }
    });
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
