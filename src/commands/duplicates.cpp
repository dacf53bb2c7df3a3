// Duplicate commands: the background scan, the lists and statistics, keepers and resolution.
#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/duplicate_groups.h"
#include "services/duplicates.h"

namespace velvio::commands {
namespace {


// Starts the duplicate scan and serves the groups kept in the catalogue. find_duplicates replies
// null once the scan has been started, so its caller learns nothing of the outcome from that
// reply; statistics and groups are fetched by separate commands. Those two take a read connection,
// while choosing a keeper, resolving and clearing take the write connection. Catalogue calls go
// through database_work, which gives their failures the common "Database error" text.
Json find_duplicates(Invocation& inv) {
  // Only a missing threshold gets the default; an explicit 0 is passed on as 0.
  const uint32_t threshold = inv.arg<std::optional<uint32_t>>("threshold").value_or(services::kDefaultDuplicateThreshold);
  // A false return means a scan is already running, so a second request is refused and not queued.
  if (!services::start_duplicate_scan(threshold, inv.state())) throw CommandError("Duplicate scan already in progress");
  return nullptr;
}

Json get_duplicate_stats(Invocation& inv) {
  auto conn = inv.db().lock_read();
  // The conversion to Json happens inside the work, while the read connection is still held.
  return database_work([&] { return Json(db::get_duplicate_stats(*conn)); });
}

Json get_duplicate_groups(Invocation& inv) {
  auto conn = inv.db().lock_read();
  return database_work([&] { return Json(db::get_duplicate_groups(*conn)); });
}

Json set_duplicate_keeper(Invocation& inv) {
  const auto group_id = inv.arg<int64_t>("groupId");
  const auto media_id = inv.arg<int64_t>("mediaId");
  auto conn = inv.db().lock_write();
  database_work([&] { db::set_duplicate_keeper(*conn, group_id, media_id); });
  return nullptr;
}

Json resolve_duplicate_group(Invocation& inv) {
  const auto group_id = inv.arg<int64_t>("groupId");
  auto conn = inv.db().lock_write();
  database_work([&] { db::mark_duplicate_group_resolved(*conn, group_id); });
  return nullptr;
}

Json auto_resolve_duplicates(Invocation& inv) {
  const auto remove_non_keepers = inv.arg<bool>("removeNonKeepers");
  auto conn = inv.db().lock_write();
  // One hold of the write connection spans the whole pass, and the flag is handed to the service
  // unchanged.
  return database_work([&] { return Json(services::auto_resolve_duplicates(*conn, remove_non_keepers)); });
}

Json clear_duplicate_groups(Invocation& inv) {
  auto conn = inv.db().lock_write();
  database_work([&] { db::clear_unresolved_duplicate_groups(*conn); });
  return nullptr;
}

}  // namespace

void register_duplicate_commands(CommandRegistry& registry) {
  registry.add("find_duplicates", find_duplicates).args({"threshold"});
  registry.add("get_duplicate_stats", get_duplicate_stats).args({});
  registry.add("get_duplicate_groups", get_duplicate_groups).args({});
  registry.add("set_duplicate_keeper", set_duplicate_keeper).args({"groupId", "mediaId"});
  registry.add("resolve_duplicate_group", resolve_duplicate_group).args({"groupId"});
  registry.add("auto_resolve_duplicates", auto_resolve_duplicates).args({"removeNonKeepers"});
  registry.add("clear_duplicate_groups", clear_duplicate_groups).args({});
}

}  // namespace velvio::commands
