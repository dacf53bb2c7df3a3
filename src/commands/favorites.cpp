// Favourites: one item's flag, or many items' flags through the bulk-change procedure.
#include "commands/commands.h"
#include "commands/database_error.h"
#include "services/favorites.h"

namespace velvio::commands {
namespace {

// Sets the favourite flag on one item or many, reading the arguments before taking the write lock
// so that a malformed call never waits for it.
Json set_media_favorite(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  const auto is_favorite = inv.arg<bool>("isFavorite");
  auto conn = inv.db().lock_write();
  database_work([&] { services::set_media_favorite(*conn, media_id, is_favorite); });
  return nullptr;
}

Json set_bulk_favorite(Invocation& inv) {
  const auto media_ids = inv.distinct_ids("mediaIds");
  const auto is_favorite = inv.arg<bool>("isFavorite");
  auto conn = inv.db().lock_write();
  // The service's return value becomes the reply. The call runs outside database_work, so what it
  // throws goes straight to CommandRegistry::invoke.
  return services::set_bulk_favorite(*conn, *inv.state().events, media_ids, is_favorite);
}

}  // namespace

void register_favorite_commands(CommandRegistry& registry) {
  registry.add("set_media_favorite", set_media_favorite).args({"mediaId", "isFavorite"});
  registry.add("set_bulk_favorite", set_bulk_favorite).args({"mediaIds", "isFavorite"});
}

}  // namespace velvio::commands
