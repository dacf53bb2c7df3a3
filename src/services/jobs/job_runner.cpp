// The job runner: see job_runner.h.
#include "services/jobs/job_runner.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "services/app_state.h"

namespace velvio::services {

db::Connection& JobContext::connection() {
  if (!connection_) {
    try {
      connection_ = app.db->open_job_connection();
    } catch (const std::exception& e) {
      throw Error(fmt::format("Failed to create database connection: {}", e.what()));
    }
  }
  return *connection_;
}

void emit_quietly(const AppState& app, Event event, const Json& payload) {
  velvio::emit_quietly(*app.events, event, payload);
}

std::shared_ptr<JobRunner> make_job_runner() { return std::make_shared<JobRunner>(); }

JobRunner::~JobRunner() { stop_all(); }

std::optional<JobRunner::FlagHold> JobRunner::acquire(const std::optional<JobKind>& kind) {
  if (!kind) return FlagHold(nullptr);
  std::atomic<bool>& flag = flags_[static_cast<size_t>(*kind)];
  if (flag.exchange(true)) return std::nullopt;
  return FlagHold(&flag);
}

bool JobRunner::running(JobKind kind) const { return flags_[static_cast<size_t>(kind)].load(); }

void JobRunner::execute(const AppState& app, Job& job, std::stop_token stop, FlagHold flag) {
  std::optional<std::string> failure;
  {
    const FlagHold held = std::move(flag);  // released at the end of this block, before the completion event
    JobContext context(app, std::move(stop));
    try {
      job.work(context);
    } catch (const std::exception& e) {
      failure = e.what();
      log::error(log::target::kCommands, "{} stopped: {}", job.name, *failure);
    } catch (...) {
      failure = fmt::format("{} stopped by an unexpected failure", job.name);
      log::error(log::target::kCommands, "{}", *failure);
    }
  }
  job.complete(app, failure);
}

bool JobRunner::run_here(const AppState& app, Job job, std::stop_token stop) {
  std::optional<FlagHold> flag = acquire(job.kind);
  if (!flag) return false;
  execute(app, job, std::move(stop), std::move(*flag));
  return true;
}

// Starts `body` on a new thread kept in runs_. When the thread cannot start, `body` is destroyed
// with whatever it holds.
template <typename Body>
void JobRunner::launch(Body body) {
  std::lock_guard lock(runs_mutex_);
  join_finished();
  auto run = std::make_unique<Run>();
  std::atomic<bool>& finished = run->finished;
  run->thread = std::jthread([body = std::move(body), &finished](std::stop_token stop) mutable {
    body(std::move(stop));
    finished = true;
  });
  runs_.push_back(std::move(run));
}

bool JobRunner::start(const AppState& app, Job job) {
  std::optional<FlagHold> flag = acquire(job.kind);
  if (!flag) return false;
  // The run's own copy of the state leaves the runner out: a run that outlived every other holder
  // would otherwise end its own runner and join itself.
  AppState own = app;
  own.jobs.reset();
  // When the thread cannot start, the flag hold goes with the body: the flag is free again.
  launch([own = std::move(own), job = std::move(job), flag = std::move(*flag)](std::stop_token stop) mutable {
    execute(own, job, std::move(stop), std::move(flag));
  });
  return true;
}

void JobRunner::spawn(std::function<void(std::stop_token)> work) { launch(std::move(work)); }

// Joins the runs that have ended (their threads are past their last statement). Requires runs_mutex_.
void JobRunner::join_finished() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if ((*it)->finished.load()) {
      (*it)->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void JobRunner::stop_all() {
  for (;;) {
    std::list<std::unique_ptr<Run>> runs;
    {
      std::lock_guard lock(runs_mutex_);
      runs.swap(runs_);
    }
    if (runs.empty()) return;
    for (auto& run : runs) run->thread.request_stop();
    for (auto& run : runs) run->thread.join();
  }
}

}  // namespace velvio::services
