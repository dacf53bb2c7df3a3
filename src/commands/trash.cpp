// The trash: moving items into it, its count and pages, and restoring items from it. A move of many
// items holds the write lock until its one commit (seconds at a million items), so the moves run off
// the command loop: reads answer meanwhile from the state before the move, then from the state after.
#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/trash.h"
#include "services/trash.h"

namespace velvio::commands {
namespace {

Json delete_media_items(Invocation& inv) {
  const auto media_ids = inv.distinct_ids("mediaIds");
  auto conn = inv.db().lock_write();
  return services::delete_media_items(*conn, *inv.state().events, media_ids);
}

Json get_trash_count(Invocation& inv) {
  auto conn = inv.db().lock_read();
  return database_work([&] { return db::count_trashed_media(*conn); });
}

Json get_trashed_media(Invocation& inv) {
  const auto offset = inv.arg<int64_t>("offset");
  const auto limit = inv.arg<int64_t>("limit");
  auto conn = inv.db().lock_read();
  return database_work([&] { return Json(db::get_trashed_media(*conn, offset, limit)); });
}

Json restore_media_items(Invocation& inv) {
  const auto media_ids = inv.distinct_ids("mediaIds");
  auto conn = inv.db().lock_write();
  return database_work([&] { return Json(services::restore_media_items(*conn, media_ids)); });
}

}  // namespace

void register_trash_commands(CommandRegistry& registry) {
  registry.add_long("delete_media_items", delete_media_items, fixed_resource("trash")).args({"mediaIds"});
  registry.add("get_trash_count", get_trash_count).args({});
  registry.add("get_trashed_media", get_trashed_media).args({"offset", "limit"});
  registry.add_long("restore_media_items", restore_media_items, fixed_resource("trash")).args({"mediaIds"});
}

}  // namespace velvio::commands
