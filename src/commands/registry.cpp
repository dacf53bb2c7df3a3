// Registers every area's commands. Each area lives in its own file and adds its commands here.
#include "commands/commands.h"

namespace velvio::app {

void register_all_commands(CommandRegistry& registry) {
  commands::register_cloud_commands(registry);
  commands::register_exif_commands(registry);
  commands::register_library_commands(registry);
  commands::register_source_commands(registry);
  commands::register_thumbnail_commands(registry);
  commands::register_maintenance_commands(registry);
  commands::register_file_info_commands(registry);
  commands::register_duplicate_commands(registry);
  commands::register_hash_commands(registry);
  commands::register_regeneration_commands(registry);
}

}  // namespace velvio::app
