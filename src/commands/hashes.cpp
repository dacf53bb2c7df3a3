// Perceptual-hash commands: the pending count and the background job.
#include "commands/commands.h"
#include "commands/database_error.h"
#include "services/phash_job.h"

namespace velvio::commands {
namespace {

Json get_phash_pending_count(app::Invocation& inv) {
  auto conn = inv.db().lock_read();
  return database_work([&] { return services::get_phash_pending_count(*conn); });
}

}  // namespace

void register_hash_commands(app::CommandRegistry& registry) {
  registry.add("get_phash_pending_count", get_phash_pending_count);
}

}  // namespace velvio::commands
