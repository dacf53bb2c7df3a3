// EXIF and GPS commands: the pending counts, one item's extraction, and the GPS back-fill.
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/media_metadata.h"
#include "db/queries.h"
#include "services/exif.h"
#include "services/gps_backfill.h"
#include "platform/system.h"

namespace velvio::commands {
namespace {

// Counts the items still waiting for EXIF or GPS reading, extracts EXIF for one item, and starts
// the GPS back-fill. The single extraction finishes before its reply, whereas extract_gps_data
// only starts its work and replies null.
Json get_exif_pending_count(Invocation& inv) {
  return database_work([&] { return db::count_exif_pending(*inv.db().lock_read()); });
}

Json get_gps_pending_count(Invocation& inv) {
  return database_work([&] { return db::count_gps_pending(*inv.db().lock_read()); });
}

// One item, read and stored while the write connection stays locked.
Json extract_exif_metadata(Invocation& inv) {
  auto media_id = inv.arg<int64_t>("mediaId");
  auto conn = inv.db().lock_write();
  database_work([&] {
    auto media = db::get_media_file(*conn, media_id);
    // A CommandError passes through database_work unchanged, so the reply is this plain text
    // without the "Database error" prefix.
    if (!media) throw CommandError("Media not found");
    struct stat st;
    // Checked before the read because an Error from read_exif marks the item as done. Without this
    // check, a file that is merely absent could be marked and not offered again once it is back.
    if (platform::os().stat(media->file_path.c_str(), &st) != 0) throw CommandError("File not found on disk");
    std::optional<services::ExifData> exif;
    try {
      exif = services::read_exif(media->file_path);
    } catch (const Error&) {
      let_go("no readable EXIF: the item is marked so it is not offered again");
    }
    // An empty exif means the read failed; the item is then only marked, with no metadata saved.
    if (exif) db::save_exif_metadata(*conn, media_id, *exif);
    else db::mark_metadata_extracted(*conn, media_id);
  });
  return nullptr;
}

Json extract_gps_data(Invocation& inv) {
  auto batch_size = inv.arg<std::optional<int64_t>>("batchSize");
  try {
    // A missing batchSize means 1000. The refusal thrown below is not a system_error, so the catch
    // leaves its text alone.
    if (!services::start_gps_backfill(batch_size.value_or(1000), inv.state())) {
      throw CommandError("GPS extraction already in progress");
    }
  } catch (const std::system_error& e) {
    throw CommandError(fmt::format("Failed to start GPS extraction: {}", e.what()));
  }
  return nullptr;
}

}  // namespace

void register_exif_commands(CommandRegistry& registry) {
  registry.add("get_exif_pending_count", get_exif_pending_count).args({});
  registry.add("extract_exif_metadata", extract_exif_metadata).args({"mediaId"});
  registry.add("get_gps_pending_count", get_gps_pending_count).args({});
  registry.add("extract_gps_data", extract_gps_data).args({"batchSize"});
}

}  // namespace velvio::commands
