#pragma once
// Process start-up: the logger, the builder with its plug-ins, the setup hook and the command
// dispatcher, the application context built on a thread with an 8 MiB stack, and the event loop.
#include "app/app.h"

namespace velvio::app {

// The process entry: returns the process's exit status.
int start_app(int argc, char** argv);

// The setup hook: the ffmpeg folder, the catalogue and the managed states. Runs once on the
// main thread when the event loop is ready, before any command is served. A catalogue that
// cannot be opened ends the process with "Failed to initialize database".
void setup_app(App& app);

// The setup hook's first step: sets the state's ffmpeg folder (AppState::ffmpeg_bin_dir) to
// `Velvio/bin` under the folder that LOCALAPPDATA names, creating it; nothing when it is unset.
void fill_ffmpeg_bin_dir(AppState& state);

// Commands that exist only for tests, registered when VELVIO_TEST_COMMANDS is set.
inline constexpr const char* kTestCommandsVariable = "VELVIO_TEST_COMMANDS";
void register_test_commands(commands::CommandRegistry& registry);
// With test commands on: a certificate file that the updater trusts (a test's own HTTPS server).
inline constexpr const char* kTestCaFileVariable = "VELVIO_TEST_CA_FILE";

}  // namespace velvio::app
