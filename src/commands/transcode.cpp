// Video commands: transcoding a video the window cannot play, and finding its transcoded file.
#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/database_error.h"
#include "core/error.h"
#include "db/database.h"
#include "db/queries.h"
#include "services/transcode.h"
#include "utils/utf8.h"

namespace velvio::commands {
namespace {

Json transcode_video(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  // Only the row lookup holds the read connection; ffmpeg may run for minutes after it.
  std::string file_path;
  {
    auto conn = inv.db().lock_read();
    auto row = database_work([&] { return db::get_media_detail_row(*conn, media_id); });
    // Thrown outside the try below, so an unknown id is answered with this text alone, without the
    // "Transcode failed" prefix.
    if (!row) throw CommandError(fmt::format("Media not found: {}", media_id));
    // The path is copied out because both the row and the connection end with this block, while
    // the transcode below still needs it.
    file_path = row->file_path;
  }
  try {
    return utils::lossy_utf8(services::transcode_video(*inv.state().events, media_id, file_path, inv.state().ffmpeg_bin_dir).native());
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Transcode failed: {}", e.what()));
  }
}

// Does no catalogue lookup, so this command itself never answers "Media not found".
Json has_transcoded_video(Invocation& inv) { return services::has_valid_transcode(inv.arg<int64_t>("mediaId")); }

// A null reply means there is no valid transcode, which is an ordinary answer; an error reply with
// the prefix below means the path itself could not be produced.
Json get_transcoded_path(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  if (!services::has_valid_transcode(media_id)) return nullptr;
  try {
    return utils::lossy_utf8(services::transcoded_path(media_id).native());
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("Failed to get path: {}", e.what()));
  }
}

}  // namespace

void register_transcode_commands(CommandRegistry& registry) {
  // The name given to media_resource must stay the same as the argument the handler reads.
  registry.add_long("transcode_video", transcode_video, media_resource("mediaId")).args({"mediaId"});
  registry.add("has_transcoded_video", has_transcoded_video).args({"mediaId"});
  registry.add("get_transcoded_path", get_transcoded_path).args({"mediaId"});
}

}  // namespace velvio::commands
