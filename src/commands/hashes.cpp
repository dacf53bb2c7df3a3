// Perceptual-hash commands: the pending count and the background job.
#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/hashes.h"
#include "services/phash_job.h"

namespace velvio::commands {
namespace {

// Counts the unhashed photos under the read lock, and starts the hashing job without taking a lock
// in the handler.
Json get_phash_pending_count(Invocation& inv) {
  auto conn = inv.db().lock_read();
  return database_work([&] { return db::count_unhashed_photos(*conn); });
}

Json compute_phashes(Invocation& inv) {
  // An absent or null batchSize selects kUnlimitedHashBatch; a given number, zero included, is
  // passed on as it is.
  const int64_t batch_size = inv.arg<std::optional<int64_t>>("batchSize").value_or(services::kUnlimitedHashBatch);
  if (!services::start_hash_generation(batch_size, inv.state())) {
    throw CommandError("Hash generation already in progress");
  }
  // Null says that the job was started, not that it has finished.
  return nullptr;
}

}  // namespace

void register_hash_commands(CommandRegistry& registry) {
  registry.add("get_phash_pending_count", get_phash_pending_count).args({});
  registry.add("compute_phashes", compute_phashes).args({"batchSize"});
}

}  // namespace velvio::commands
