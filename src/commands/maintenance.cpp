// Catalogue maintenance and diagnosis: purging the rows of vanished files and of cloud temporary
// files, deleting orphaned thumbnail and preview files, and explaining missing thumbnails. Each
// command holds the catalogue lock it takes for its whole run, file-system work included.
#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/database_error.h"
#include "services/maintenance.h"

namespace velvio::commands {
namespace {

Json cleanup_orphaned_media(Invocation& inv) {
  auto conn = inv.db().lock_write();
  return database_work([&] {
    try {
      return services::cleanup_orphaned_media(*conn);
    } catch (const services::PurgeError& e) {
      throw CommandError(fmt::format("Failed to delete orphans: {}", e.what()));
    }
  });
}

Json cleanup_cloud_placeholders(Invocation& inv) {
  auto conn = inv.db().lock_write();
  return database_work([&] {
    auto [found, deleted] = services::cleanup_cloud_placeholders(*conn);
    return Json::array({found, deleted});
  });
}

Json cleanup_orphaned_thumbnails(Invocation& inv) {
  auto conn = inv.db().lock_read();
  return database_work([&] { return services::cleanup_orphaned_thumbnails(*conn); });
}

Json diagnose_missing_thumbnails(Invocation& inv) {
  auto sample_limit = inv.arg<std::optional<int64_t>>("sampleLimit").value_or(50);
  auto conn = inv.db().lock_read();
  return database_work([&] { return services::diagnose_missing_thumbnails(*conn, sample_limit, inv.state().ffmpeg_bin_dir); });
}

}  // namespace

void register_maintenance_commands(CommandRegistry& registry) {
  // It checks every live row's file under the write lock: off the command loop, so reads answer
  // meanwhile, and in order with the purges of the trash.
  registry.add_long("cleanup_orphaned_media", cleanup_orphaned_media, fixed_resource("trash")).args({});
  registry.add("cleanup_cloud_placeholders", cleanup_cloud_placeholders).args({});
  registry.add("cleanup_orphaned_thumbnails", cleanup_orphaned_thumbnails).args({});
  registry.add("diagnose_missing_thumbnails", diagnose_missing_thumbnails).args({"sampleLimit"});
}

}  // namespace velvio::commands
