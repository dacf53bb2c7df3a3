#pragma once
// The one runner of background work. Every job runs through it, on a thread of its own that the
// runner keeps and joins, and every run ends the same way: an error that escapes the job is caught
// and logged, the job's "already running" flag is released, and then the job's completion event
// goes out. A job reads the catalogue on a connection of its own, opened from the Database of the
// state it was started with, and stops early, between items, when the runner asks it to.
//
// Thread-safe: any thread may start jobs, ask whether one is running and stop them all.
#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "core/events.h"
#include "core/json.h"
#include "db/sqlite.h"
#include "services/jobs/job_runner_handle.h"

namespace velvio {
struct AppState;  // services/app_state.h
}

namespace velvio::services {

// The jobs that admit one run at a time; the runner keeps a flag for each.
enum class JobKind { MediaProcessing, HashGeneration, GpsExtraction, DuplicateScan, FfmpegInstall, Export };
inline constexpr size_t kJobKinds = 6;

// What a run's work is given. Used only by the run's own thread (and the pool workers it starts).
class JobContext {
 public:
  JobContext(const AppState& app, std::stop_token stop) : app(app), stop(std::move(stop)) {}

  // The state the job was started with (without the runner: a job never keeps its runner alive).
  const AppState& app;
  // Set when the runner stops; the work ends at the next item boundary.
  const std::stop_token stop;
  bool stop_requested() const { return stop.stop_requested(); }

  // The run's own catalogue connection, opened on first use from app.db. Throws Error
  // "Failed to create database connection: {reason}".
  db::Connection& connection();

 private:
  std::unique_ptr<db::Connection> connection_;
};

struct Job {
  // The job's name in the log: "{name} stopped: {error}".
  std::string name;
  // One run at a time of this kind; none: runs may overlap.
  std::optional<JobKind> kind;
  // The work; anything it throws ends the run as a failure.
  std::function<void(JobContext&)> work;
  // Sends the completion event once the flag is released; `failure` is the text of the error that
  // ended the work early, if one did. Must not throw.
  std::function<void(const AppState& app, const std::optional<std::string>& failure)> complete;
};

// Sends an event; a failure to send is ignored.
void emit_quietly(const AppState& app, Event event, const Json& payload);

class JobRunner {
 public:
  JobRunner() = default;
  // Stops and joins every run still going.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Starts the job on a new thread; false when a run of its kind is already going. Throws
  // std::system_error when no thread can be started (the flag is released again).
  bool start(const AppState& app, Job job);

  // Runs `work` on a thread that the runner keeps, asks to stop and joins like a job's: the
  // background work that has no kind, no completion event and no copy of the state of its own (the
  // sync task, the watchers' start-up pass, a command's worker). `work` must not throw. Throws
  // std::system_error when no thread can be started.
  void spawn(std::function<void(std::stop_token)> work);

  // Runs the job on the calling thread with the same flag and ending as a started one; false when
  // a run of its kind is already going. For tests and benchmarks.
  bool run_here(const AppState& app, Job job, std::stop_token stop = {});

  bool running(JobKind kind) const;

  // Asks every run to stop and waits until all have ended (each still sends its completion event).
  void stop_all();

 private:
  // Holds a kind's flag (or none) and releases it when it goes, whatever ends the run.
  class FlagHold {
   public:
    explicit FlagHold(std::atomic<bool>* flag) : flag_(flag) {}
    FlagHold(FlagHold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    FlagHold& operator=(FlagHold&&) = delete;
    ~FlagHold() {
      if (flag_) flag_->store(false);
    }

   private:
    std::atomic<bool>* flag_;
  };
  struct Run {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };

  std::optional<FlagHold> acquire(const std::optional<JobKind>& kind);
  template <typename Body>
  void launch(Body body);
  static void execute(const AppState& app, Job& job, std::stop_token stop, FlagHold flag);
  void join_finished();

  std::array<std::atomic<bool>, kJobKinds> flags_{};
  mutable std::mutex runs_mutex_;
  std::list<std::unique_ptr<Run>> runs_;
};

}  // namespace velvio::services
