// The ffmpeg commands: whether it can be run, and its installation into the `bin` folder.
#include "commands/commands.h"
#include "services/ffmpeg_install.h"

namespace velvio::commands {
namespace {

Json check_ffmpeg(Invocation& inv) { return services::to_json(services::check_ffmpeg(inv.state().ffmpeg_bin_dir)); }

Json download_ffmpeg(Invocation& inv) {
  switch (services::start_ffmpeg_install(inv.state(), inv.state().ffmpeg_bin_dir)) {
    case services::FfmpegInstallStart::AlreadyRunning: throw CommandError("ffmpeg download already in progress");
    case services::FfmpegInstallStart::NoBinDir: throw CommandError("Could not determine app bin directory");
    case services::FfmpegInstallStart::Started: break;
  }
  return nullptr;
}

}  // namespace

void register_ffmpeg_commands(CommandRegistry& registry) {
  registry.add("check_ffmpeg", check_ffmpeg).args({});
  registry.add("download_ffmpeg", download_ffmpeg, /*async=*/true).args({});
}

}  // namespace velvio::commands
