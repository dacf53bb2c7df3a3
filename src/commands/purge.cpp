// Purge and deletion from disk: purging chosen items or the whole trash (rows stay as tombstones,
// files on disk stay), and deleting items' files from disk together with their rows. The purge takes
// the write lock for each of its batches; the deletion from disk holds it from its first read until
// its last sync change is queued.
#include "commands/commands.h"
#include "commands/database_error.h"
#include "services/purge.h"

namespace velvio::commands {
namespace {

Json permanent_delete_media(Invocation& inv) {
  const auto ids = inv.distinct_ids("mediaIds");
  return database_work([&] { return Json(services::permanent_delete_media(inv.db(), ids)); });
}

Json empty_trash(Invocation& inv) {
  return database_work([&] { return Json(services::empty_trash(inv.db())); });
}

Json delete_from_disk(Invocation& inv) {
  const auto ids = inv.distinct_ids("mediaIds");
  auto conn = inv.db().lock_write();
  return database_work([&] { return Json(services::delete_from_disk(*conn, ids)); });
}

}  // namespace

void register_purge_commands(CommandRegistry& registry) {
  // The trash is one resource: a purge and the moves into and out of the trash keep their order.
  registry.add_long("permanent_delete_media", permanent_delete_media, fixed_resource("trash")).args({"mediaIds"});
  registry.add_long("empty_trash", empty_trash, fixed_resource("trash")).args({});
  registry.add_long("delete_from_disk", delete_from_disk, fixed_resource("trash")).args({"mediaIds"});
}

}  // namespace velvio::commands
