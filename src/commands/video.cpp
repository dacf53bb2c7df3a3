// Video probing: whether an item or a file is a real video, its codec and whether the window can
// play it, with the codec of catalogued items recorded so the next question needs no ffprobe run.
#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/queries.h"
#include "db/video_codec.h"
#include "services/video.h"
#include "utils/path_text.h"

namespace velvio::commands {
namespace {

services::VideoProbeResult probe(Invocation& inv, const std::string& path) {
  try {
    return services::probe_video_file(path, inv.state().ffmpeg_bin_dir);
  } catch (const services::ProbeError& e) {
    throw CommandError(fmt::format("Probe failed: {}", e.what()));
  }
}

// The errors of the cache are not the caller's concern: the probe answer stands without it.
std::optional<std::string> recorded_codec(db::Connection& conn, int64_t media_id) {
  try {
    return db::get_video_codec(conn, media_id);
  } catch (const db::DbError&) {
    return std::nullopt;
  }
}

// No catalogue lock is held while ffprobe runs, so other commands go on meanwhile.
Json probe_video(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  std::string file_path;
  {
    auto conn = inv.db().lock_read();
    auto row = database_work([&] { return db::get_media_detail_row(*conn, media_id); });
    if (!row) throw CommandError(fmt::format("Media not found: {}", media_id));
    if (auto codec = recorded_codec(*conn, media_id)) {
      return services::VideoProbeResult{true, *codec, services::can_play_native(*codec)};
    }
    file_path = row->file_path;
  }
  const auto result = probe(inv, file_path);
  if (result.is_real_video && result.codec) {
    auto conn = inv.db().lock_write();
    try {
      db::set_video_codec(*conn, media_id, result.codec);
    } catch (const db::DbError&) {
      let_go("the answer stands; the next call probes again");
    }
  }
  return result;
}

// Only an absolute local path reaches ffprobe: any other text could name one of its protocols
// ("http:", "concat:" ...) instead of a file.
Json probe_video_by_path(Invocation& inv) {
  const auto file_path = inv.arg<std::string>("filePath");
  if (!utils::without_long_path_prefix(file_path).starts_with('/')) {
    throw CommandError(fmt::format("Probe failed: Invalid path: {}", file_path));
  }
  return probe(inv, file_path);
}

Json set_video_codec_cmd(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  const auto codec = inv.arg<std::optional<std::string>>("codec");
  auto conn = inv.db().lock_write();
  database_work("DB error", [&] { db::set_video_codec(*conn, media_id, codec); });
  return nullptr;
}

}  // namespace

void register_video_commands(CommandRegistry& registry) {
  // A probe only reads the file: it waits for no other command.
  registry.add_long("probe_video", probe_video, nullptr).args({"mediaId"});
  registry.add_long("probe_video_by_path", probe_video_by_path, nullptr).args({"filePath"});
  registry.add("set_video_codec_cmd", set_video_codec_cmd).args({"mediaId", "codec"});
}

}  // namespace velvio::commands
