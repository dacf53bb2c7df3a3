// Edit records, edited copies and prints: argument reading and reply texts; the work is in
// services/edits.
#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/edits.h"
#include "image/edits.h"
#include "platform/printer.h"
#include "services/edits.h"

namespace velvio::commands {
namespace {

// Stores, clears and reads the edit text of one media item, and starts edited copies and prints.
// Saving and clearing meet in services::store_edits, where a text or nullopt tells them apart.
// These two and get_edits wrap their catalogue work with a phrase of their own, while
// export_edited and print_media let their service's errors through as they are.
Json save_edits(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  const auto edits_json = inv.arg<std::string>("editsJson");
  try {
    // The parsed result is dropped: parsing is only a check, and the text is stored exactly as it
    // was received.
    image::parse_edit_instructions(edits_json);  // refused before the catalogue is touched
  } catch (const std::exception& e) {
    throw CommandError(std::string("Invalid edit instructions: ") + e.what());
  }
  auto conn = inv.db().lock_write();
  database_work("Failed to save edits", [&] { services::store_edits(*conn, media_id, edits_json); });
  return nullptr;
}

Json clear_edits(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  auto conn = inv.db().lock_write();
  database_work("Failed to clear edits", [&] { services::store_edits(*conn, media_id, std::nullopt); });
  return nullptr;
}

Json get_edits(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  auto conn = inv.db().lock_read();
  const auto text = database_work("Failed to get edits", [&] { return db::get_edits_json(*conn, media_id); });
  // An item without stored edits answers null, and stored edits go back as a JSON string, not as a
  // parsed object.
  return text ? Json(*text) : Json();
}

Json export_edited(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  // The write connection is held until the export service returns.
  auto conn = inv.db().lock_write();
  return services::export_edited(*conn, media_id, inv.state().ffmpeg_bin_dir);
}

Json print_media(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  // No connection is locked here; the service receives the database itself and the default
  // printer.
  services::print_media(inv.db(), media_id, platform::default_printer());
  return nullptr;
}

}  // namespace

void register_edit_commands(CommandRegistry& registry) {
  registry.add("save_edits", save_edits).args({"mediaId", "editsJson"});
  registry.add("clear_edits", clear_edits).args({"mediaId"});
  registry.add("get_edits", get_edits).args({"mediaId"});
  registry.add("export_edited", export_edited).args({"mediaId"});
  registry.add_long("print_media", print_media, media_resource("mediaId")).args({"mediaId"});
}

}  // namespace velvio::commands
