// Perceptual-hash commands: the pending count and the background job.
#include <system_error>
#include <thread>

#include "commands/commands.h"
#include "commands/database_error.h"
#include "services/phash_job.h"

namespace velvio::commands {
namespace {

Json get_phash_pending_count(app::Invocation& inv) {
  auto conn = inv.db().lock_read();
  return database_work([&] { return services::get_phash_pending_count(*conn); });
}

Json compute_phashes(app::Invocation& inv) {
  const int64_t batch_size = inv.arg<std::optional<int64_t>>("batchSize").value_or(services::kUnlimitedHashBatch);
  if (services::hash_generation_flag().exchange(true)) throw app::CommandError("Hash generation already in progress");
  const AppState app = inv.state();
  try {
    std::thread([batch_size, app] { services::run_hash_batch(batch_size, app); }).detach();
  } catch (const std::system_error& e) {
    services::hash_generation_flag().store(false);
    throw app::CommandError(fmt::format("Failed to start hash generation: {}", e.what()));
  }
  return nullptr;
}

}  // namespace

void register_hash_commands(app::CommandRegistry& registry) {
  registry.add("get_phash_pending_count", get_phash_pending_count);
  registry.add("compute_phashes", compute_phashes);
}

}  // namespace velvio::commands
