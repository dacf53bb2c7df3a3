#pragma once
// The running application: its configuration, managed states, command registry, event bus,
// the event-loop executor and the worker pool, the framework operations and the transport, and
// in window mode the desktop (the window). The Builder assembles it in start-up order.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.h"
#include "app/config.h"
#include "app/dispatcher.h"
#include "app/event_bus.h"
#include "app/operations.h"
#include "services/app_state.h"
#include "app/task_queue.h"
#include "app/transport.h"

namespace velvio::app {

class Desktop;

struct LaunchOptions {
  bool headless = false;
  bool help = false;                              // print the usage and exit
  bool version = false;                           // print the version and exit
  std::optional<std::filesystem::path> url_file;  // headless: also write the address here (mode 0600)
  std::vector<std::string> argv;                  // the command line, for a restart
};

// Reads `--headless`, `--url-file F`, `--help` and `--version`; throws std::invalid_argument with the usage text.
LaunchOptions parse_launch_options(int argc, char** argv);
// The usage text of the command line: the window, the headless mode and the sync set-up.
std::string launch_usage();

class App : public PluginHost {
 public:
  using SetupHook = std::function<void(App&)>;

  App(AppContext context, LaunchOptions options, const std::vector<Plugin>& plugins, SetupHook setup,
      const std::vector<std::function<void(commands::CommandRegistry&)>>& command_sets);
  ~App() override;

  // Runs the event loop until the window closes (or, headless, until exit or restart); the
  // background jobs are stopped and joined before it returns or the process ends.
  int run();

  AppState& state() { return state_; }
  EventBus& events() { return *events_; }
  const AppContext& context() const { return context_; }
  const LaunchOptions& options() const { return options_; }

  // PluginHost
  const AppConfig& config() const override { return context_.config; }
  platform::DialogProvider& dialogs() override { return *state_.dialogs; }
  void request_exit(int code) override;
  void request_restart() override;
  AppState* managed_state() override { return &state_; }
  void set_restart_program(const std::filesystem::path& program) override;

 private:
  enum class Action { None, Exit, Restart };
  int run_headless();
  int run_window();
  void serve();
  void publish_address();
  void perform(Action action, int code);
  // What the end of the process does first: it asks the running background jobs to stop and waits
  // for them, then folds the catalogue's write-ahead log in (the process ends without closing its
  // connections, which would).
  void stop_jobs();
  void open_external(const std::string& uri);

  AppContext context_;
  LaunchOptions options_;
  SetupHook setup_;
  AppState state_;
  std::shared_ptr<EventBus> events_;
  commands::CommandRegistry registry_;
  FrameworkOperations operations_;
  AssetScope asset_scope_;
  TaskQueue event_loop_;
  TaskQueue async_pool_;
  Dispatcher dispatcher_;
  std::unique_ptr<HttpTransport> transport_;
  std::unique_ptr<Desktop> desktop_;  // window mode only

  std::mutex action_mutex_;
  std::condition_variable action_ready_;
  Action action_ = Action::None;
  int exit_code_ = 0;
  std::optional<std::filesystem::path> restart_program_;  // under action_mutex_
};

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& setup(App::SetupHook hook);
  Builder& commands(std::function<void(commands::CommandRegistry&)> register_commands);
  std::unique_ptr<App> build(AppContext context, LaunchOptions options);

 private:
  std::vector<Plugin> plugins_;
  App::SetupHook setup_;
  std::vector<std::function<void(commands::CommandRegistry&)>> command_sets_;
};

}  // namespace velvio::app
