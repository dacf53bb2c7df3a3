// Forced regeneration of thumbnails, previews and EXIF for selected items, and the count of items
// without a date.
#include "commands/commands.h"
#include "commands/database_error.h"

namespace velvio::commands {
namespace {

Json get_missing_date_count(app::Invocation& inv) {
  auto conn = inv.db().lock_read();
  return database_work([&] {
    return conn->query_int("SELECT COUNT(*) FROM media WHERE date_taken IS NULL AND is_deleted = FALSE AND file_size > 0")
        .value_or(0);
  });
}

}  // namespace

void register_regeneration_commands(app::CommandRegistry& registry) {
  registry.add("get_missing_date_count", get_missing_date_count);
}

}  // namespace velvio::commands
