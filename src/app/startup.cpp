#include "app/startup.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "app/configure_sync.h"
#include "app/logging.h"
#include "commands/commands.h"
#include "db/database.h"
#include "db/settings.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/cache_paths.h"
#include "services/purge.h"
#include "services/updater.h"
#include "services/watcher.h"
#include "sync/pull_jobs.h"
#include "platform/instance_lock.h"
#include "core/log_targets.h"
#include "platform/system.h"
#include "platform/process.h"

namespace velvio::app {
namespace {

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_context_on_large_stack() {
  struct Job {
    std::optional<AppContext> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    pthread_setname_np(pthread_self(), "generated-ctx");
    try {
      j->context = build_app_context();
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

// Locks the catalogue for this process: a second process on it would send every change to the
// sync server a second time. Non-zero, with the reason on stderr, when another process has it or
// the lock cannot be taken: a catalogue that is not locked is never opened.
int lock_catalogue() {
  std::filesystem::path catalogue;
  try {
    catalogue = db::get_db_path();
  } catch (const std::exception&) {
    return 0;  // no data folder: the setup hook reports it
  }
  const auto lock_file = catalogue.parent_path() / "velvio.lock";
  const auto lock = platform::lock_for_process(lock_file);
  switch (lock.state) {
    case platform::InstanceLock::held:
      return 0;
    case platform::InstanceLock::busy:
      std::fprintf(stderr, "Velvio is already running with this catalogue: %s\n", catalogue.c_str());
      return 1;
    case platform::InstanceLock::failed:
      break;
  }
  std::fprintf(stderr, "Velvio could not lock its catalogue with %s: %s\n", lock_file.c_str(), lock.reason.c_str());
  return 1;
}

}  // namespace

void fill_ffmpeg_bin_dir(AppState& state) {
  if (const char* local = std::getenv("LOCALAPPDATA")) {
    std::filesystem::path bin = std::filesystem::path(local) / "Velvio" / "bin";
    std::error_code ec;
    platform::os().create_directories(bin, ec);  // a failure is ignored; the folder is still used
    log::info(log::target::kUtils, "ffmpeg bin dir: {}", bin.string());
    state.ffmpeg_bin_dir = bin;
  }
}

void setup_app(App& app) {
  // 1. The folder for ffmpeg and ffprobe, from the variable LOCALAPPDATA alone.
  AppState& state = app.state();
  fill_ffmpeg_bin_dir(state);

  // 2. The catalogue: write connection, migrations, read connection.
  try {
    state.db = db::init_database();
  } catch (const Error& e) {
    std::fprintf(stderr, "Failed to initialize database: %s\n", e.detailed().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to initialize database: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }

  // 3. to 5. The managed states, in this order: Database (above), WatcherState (no watchers, no
  // pending file events), SyncState (not running, not connected, no last error).
  state.watcher = std::make_shared<WatcherState>();
  state.sync_state = std::make_shared<SyncState>();

  // 6. The watcher auto-start pass, on the job runner.
  services::spawn_watcher_auto_start(state);
  // A pull of the library that the last run did not finish, when sync is off.
  sync::resume_unfinished_pull(state);

  // This version has started: the one an update replaced is no longer needed.
  const auto program = platform::program_path();
  if (!program.empty()) services::remove_previous_version(program.parent_path());
  // An update killed part-way left its staging folder beside the application.
  if (!program.empty()) services::remove_update_staging(program.parent_path());
  // A purge killed before it removed its items' thumbnails and previews left them behind: the
  // removal runs beside the start, as it may have thousands of files to remove.
  services::spawn_leftover_cache_removal(state);
  // A deletion from disk killed part-way left rows of files it had removed.
  try {
    services::finish_killed_disk_deletion(*state.db->lock_write());
  } catch (const std::exception& e) {
    log::warn(log::target::kCommands, "Failed to finish an ended deletion from disk: {}", e.what());
  }
  // A thumbnail job killed part-way left its scratch folders in the cache folders. Finding them
  // lists the whole cache folders (a file per item), so it runs beside the start, not before the
  // window is served; a job that makes a scratch folder meanwhile holds it from the sweep.
  state.jobs->start(state, services::Job{"Scratch folder sweep", std::nullopt,
                                         [](services::JobContext& ctx) {
                                           services::remove_abandoned_scratch_folders(
                                               db::read_shared_root(ctx.connection()));
                                         },
                                         [](const AppState&, const std::optional<std::string>&) {}});
}

int start_app(int argc, char** argv) {
  // The sync set-up runs on its own and exits: no window, no logger file.
  if (argc > 1 && std::string_view(argv[1]) == kConfigureSyncOption) {
    // The catalogue of a running instance is that instance's to change.
    if (int busy = lock_catalogue()) return busy;
    return run_configure_sync(argc, argv);
  }
  LaunchOptions options;
  try {
    options = parse_launch_options(argc, argv);
  } catch (const std::invalid_argument& usage) {
    std::fputs(usage.what(), stderr);
    return 2;
  }
  if (options.help) {
    std::fputs(launch_usage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("velvio %s\n", VELVIO_VERSION);
    return 0;
  }
  // Before the logger, which empties the log file of the process that holds the catalogue.
  if (int status = lock_catalogue(); status != 0) return status;
  ::signal(SIGPIPE, SIG_IGN);  // a page that went away is a failed write, not the end of the process

  // 1. to 4. The logger, with its file in the application's data folder.
  log::init_logging();

  // 5. and 6. The builder: plug-ins in order, the setup hook, then the command dispatcher.
  Builder builder;
  builder.plugin(shell_plugin()).plugin(fs_plugin()).plugin(dialog_plugin()).plugin(updater_plugin()).plugin(
      process_plugin());
  builder.setup(setup_app);
  builder.commands(commands::register_all_commands);
  if (const char* test = std::getenv(kTestCommandsVariable); test && *test) builder.commands(register_test_commands);

  // 7. The application context.
  AppContext context = build_context_on_large_stack();
  if (const char* test = std::getenv(kTestCommandsVariable); test && *test) {
    if (const char* ca = std::getenv(kTestCaFileVariable); ca && *ca) context.config.updater.ca_file = ca;
  }

  // 8. and 9. The application and its event loop.
  std::unique_ptr<App> app;
  try {
    app = builder.build(std::move(context), std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building the application: %s\n", e.what());
    return 1;
  }
  int status = app->run();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);  // closing the window ends the process without waiting for its threads
}

void register_test_commands(commands::CommandRegistry& registry) {
  // Emits `count` events named `event` with the payloads {"n": 1} to {"n": count}.
  registry.add("emit_test_event", [](commands::Invocation& inv) -> Json {
    auto event = inv.arg<std::string>("event");
    auto count = inv.arg<std::optional<int64_t>>("count");
    for (int64_t n = 1; n <= count.value_or(1); ++n) inv.emit(event, Json{{"n", n}});
    return nullptr;
  }).args({"event", "count"});
}

}  // namespace velvio::app
