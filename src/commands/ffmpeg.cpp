// The ffmpeg commands: whether it can be run, and its installation into the `bin` folder.
#include "commands/commands.h"
#include "platform/ffmpeg_bin_dir.h"
#include "services/ffmpeg_install.h"

namespace velvio::commands {
namespace {

Json check_ffmpeg(Invocation&) { return services::to_json(services::check_ffmpeg(platform::ffmpeg_bin_dir())); }

Json download_ffmpeg(Invocation& inv) {
  switch (services::start_ffmpeg_install(inv.state(), platform::ffmpeg_bin_dir())) {
    case services::FfmpegInstallStart::AlreadyRunning: throw CommandError("ffmpeg download already in progress");
    case services::FfmpegInstallStart::NoBinDir: throw CommandError("Could not determine app bin directory");
    case services::FfmpegInstallStart::Started: break;
  }
  return nullptr;
}

}  // namespace

void register_ffmpeg_commands(CommandRegistry& registry) {
  registry.add("check_ffmpeg", check_ffmpeg);
  registry.add("download_ffmpeg", download_ffmpeg, /*async=*/true);
}

}  // namespace velvio::commands
