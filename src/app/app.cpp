/*
 * Parses the command line, wires the command registry, the operations and the HTTP transport
 * together, and runs them with a window or headless. The constructor already binds the transport,
 * so its origin is known before serving; in both modes the setup hook runs before the transport
 * starts. A request to exit or restart is recorded under action_mutex_, then carried out by the
 * waiting headless thread or by a task on the desktop's main thread. That last step ends or
 * replaces the process, so no destructor runs after it.
 */
#include "app/app.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "app/configure_sync.h"
#include "app/window.h"
#include "db/connections.h"
#include "platform/system.h"
#include "services/jobs/job_runner.h"

namespace velvio::app {
namespace {
constexpr size_t kAsyncWorkers = 8;

constexpr const char* kUsage =
    "usage: velvio [--headless [--url-file FILE]]\n"
    "  (no option)      open the application window\n"
    "  --headless       serve the interface on 127.0.0.1 without a window and print the address to open\n"
    "  --url-file FILE  with --headless: also write that address to FILE (readable by the owner only)\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Setting sync up (with the program closed):\n";

// Writes the address next to `file` and renames it into place, so a reader sees all or nothing.
void write_private_file(const std::filesystem::path& file, const std::string& text) {
  // The temporary file must share the target's folder, because a rename is atomic only within one
  // filesystem. A bare name such as "url.txt" has no parent, so "." is used and the pattern
  // becomes "./url.txt.XXXXXX".
  std::string tmpl = (file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path()) /
                     (file.filename().string() + ".XXXXXX");
  platform::System& system = platform::os();
  int fd = system.mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) throw std::runtime_error(fmt::format("cannot create {}: {}", file.string(), std::strerror(errno)));
  // A short write counts as a failure. In the next two steps ok stands last in the condition, so
  // the descriptor is closed even after an earlier step failed.
  bool ok = system.write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = system.fchmod(fd, 0600) == 0 && ok;
  ok = system.close(fd) == 0 && ok;
  if (!ok || system.rename(tmpl.c_str(), file.c_str()) != 0) {
    system.unlink(tmpl.c_str());
    throw std::runtime_error(fmt::format("cannot write {}", file.string()));
  }
}

}  // namespace

std::string launch_usage() { return std::string(kUsage) + configure_sync_usage(); }

LaunchOptions parse_launch_options(int argc, char** argv) {
  LaunchOptions options;
  // The full list, program name included, is kept because a restart passes it on unchanged.
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--url-file" && i + 1 < argc) {
      options.url_file = argv[++i];
    } else if (arg.rfind("--url-file=", 0) == 0) {
      // The prefix "--url-file=" is 11 characters long, so "--url-file=/tmp/u" gives "/tmp/u". The
      // spaced form without a value after it matches no branch and ends in the usage text.
      options.url_file = std::string(arg.substr(11));
    } else {
      throw std::invalid_argument(launch_usage());
    }
  }
  // Tested after the loop, so the two options may come in either order.
  if (options.url_file && !options.headless) throw std::invalid_argument(launch_usage());
  return options;
}

// The initializers of operations_ and asset_scope_ read the member context_, not the moved-from
// parameter, so context_ must be declared ahead of them. The core operations are installed before
// the plugins' own, and all commands are registered before the transport is made.
App::App(AppContext context, LaunchOptions options, const std::vector<Plugin>& plugins, SetupHook setup,
         const std::vector<std::function<void(commands::CommandRegistry&)>>& command_sets)
    : context_(std::move(context)),
      options_(std::move(options)),
      setup_(std::move(setup)),
      events_(std::make_shared<EventBus>()),
      operations_(context_.permissions),
      asset_scope_(AssetScope::from_config(context_.config.asset_scope)),
      event_loop_("event-loop", 1),
      async_pool_("async-worker", kAsyncWorkers),
      dispatcher_(registry_, state_, async_pool_) {
  state_.events = events_;
  state_.dialogs = platform::ScriptedDialogs::from_environment();
  install_core_operations(operations_, *this);
  for (const auto& plugin : plugins) plugin.install(operations_, *this);
  for (const auto& register_commands : command_sets) register_commands(registry_);
  transport_ = std::make_unique<HttpTransport>(
      TransportServices{*events_, event_loop_, dispatcher_, operations_, *context_.assets, asset_scope_,
                        context_.config.window.label, options_.headless});
  transport_->bind();
}

App::~App() {
  if (transport_) transport_->stop();
  events_->close();
}

int App::run() { return options_.headless ? run_headless() : run_window(); }

void App::serve() {
  transport_->start();
  publish_address();
}

void App::publish_address() {
  if (!options_.headless) return;
  std::string url = transport_->bootstrap_url();
  std::fprintf(stdout, "%s\n", url.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a program waiting for the address
  // might not see it.
  std::fflush(stdout);
  if (options_.url_file) write_private_file(*options_.url_file, url + "\n");
}

int App::run_headless() {
  setup_(*this);
  serve();
  std::unique_lock lock(action_mutex_);
  // The predicate also covers a request made before the wait began, for instance by the setup
  // hook, whose notification nobody was there to receive.
  action_ready_.wait(lock, [&] { return action_ != Action::None; });
  Action action = action_;
  int code = exit_code_;
  // A restart locks action_mutex_ again inside perform(), so holding it here would deadlock.
  lock.unlock();
  perform(action, code);
  return code;
}

int App::run_window() {
  std::string program = options_.argv.empty() ? "velvio" : options_.argv[0];
  try {
    desktop_ = load_desktop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (!desktop_->connect(program, context_.config.product_name)) {
    std::fprintf(stderr,
                 "No display found, so no window can open. To serve the interface to a browser instead, run:\n"
                 "  %s --headless\n"
                 "and open the address it prints.\n",
                 program.c_str());
    return 1;
  }
  desktop_->open_window(context_.config.window, transport_->origin(),
                        [this](const std::string& uri) { open_external(uri); });
  // Replaces the scripted dialogs set by the constructor, and must come before serve() lets
  // commands in.
  state_.dialogs = desktop_->dialogs();
  // The setup hook runs once the event loop is ready, before any command is served.
  desktop_->run_on_main_thread([this] {
    setup_(*this);
    serve();
    desktop_->load(transport_->bootstrap_url());
  });
  // Returns when the desktop's loop ends by itself. A requested exit or restart does not come back
  // here, since perform() ends the process from within the loop.
  desktop_->run();
  stop_jobs();
  return 0;
}

// With a window, desktop_ must already be loaded, which holds from the setup hook onwards. The
// code travels with the posted task, while the headless thread reads it from exit_code_.
void App::request_exit(int code) {
  {
    std::lock_guard lock(action_mutex_);
    action_ = Action::Exit;
    exit_code_ = code;
  }
  if (options_.headless) action_ready_.notify_all();
  else desktop_->run_on_main_thread([this, code] { perform(Action::Exit, code); });
}

void App::request_restart() {
  {
    std::lock_guard lock(action_mutex_);
    action_ = Action::Restart;
  }
  if (options_.headless) action_ready_.notify_all();
  else desktop_->run_on_main_thread([this] { perform(Action::Restart, 0); });
}

void App::set_restart_program(const std::filesystem::path& program) {
  std::lock_guard lock(action_mutex_);
  restart_program_ = program;
}

// Ends or replaces the process: like closing the window, it waits for no thread but the
// background jobs', which stop at their next item.
void App::perform(Action action, int code) {
  stop_jobs();
  // Neither execv nor _Exit writes out stdio buffers, so pending output would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  if (action == Action::Restart) {
    log::info(log::target::kApp, "Restarting");
    // Nothing but the standard streams may reach the new process image.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      // Used where the kernel lacks the call or its flag; numbers that are not open just fail.
      // Marking instead of closing keeps the descriptors, and so the log, usable if execv fails.
      for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    std::vector<char*> args;
    // The pointers lead into options_.argv, which must stay unchanged until execv; the list has to
    // end with a null pointer.
    for (auto& arg : options_.argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::string program = "/proc/self/exe";
    {
      std::lock_guard lock(action_mutex_);
      if (restart_program_) program = restart_program_->string();  // the version an update installed
    }
    // Returns only on failure, and then the process ends with code 1.
    platform::os().execv(program.c_str(), args.data());
    log::error(log::target::kApp, "Restart failed: {}", std::strerror(errno));
    code = 1;
  }
  std::_Exit(code);
}

void App::stop_jobs() {
  log::debug(log::target::kApp, "Stopping background jobs");
  // Jobs stop first, so that they add nothing more to the write-ahead log while it is emptied. A
  // failure to empty it is only logged and does not hold up the exit.
  state_.jobs->stop_all();
  // Left in place, the log of a large change is read through by the next start.
  if (!state_.db) return;
  try {
    db::empty_write_ahead_log(*state_.db->open_job_connection(), true);
  } catch (const std::exception& e) {
    log::warn(log::target::kApp, "Could not fold the catalogue's write-ahead log in: {}", e.what());
  }
}

void App::open_external(const std::string& uri) {
  try {
    Json args = {{"path", uri}};
    // A refusal comes back in the reply and other failures are thrown; both end as a warning, so
    // nothing escapes into the desktop's callback.
    commands::Reply reply = operations_.call("shell:open", args, Caller{context_.config.window.label, true}).reply;
    if (!reply.ok) log::warn(log::target::kApp, "Could not open {}: {}", uri, reply.error);
  } catch (const std::exception& e) {
    log::warn(log::target::kApp, "Could not open {}: {}", uri, e.what());
  }
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(App::SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::commands(std::function<void(commands::CommandRegistry&)> register_commands) {
  command_sets_.push_back(std::move(register_commands));
  return *this;
}

std::unique_ptr<App> Builder::build(AppContext context, LaunchOptions options) {
  // The constructor dereferences assets, so a missing front end is refused before anything is
  // built.
  if (!context.assets) throw std::runtime_error("the application context has no front end");
  // Without a setup hook an empty function is passed, so both run modes can call it untested.
  return std::make_unique<App>(std::move(context), std::move(options), plugins_,
                               setup_ ? setup_ : [](App&) {}, command_sets_);
}

}  // namespace velvio::app
