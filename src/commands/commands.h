#pragma once
// Each area of commands registers its handlers here; register_all_commands calls them all.
#include "app/commands.h"

namespace velvio::commands {

void register_cloud_commands(app::CommandRegistry& registry);
void register_exif_commands(app::CommandRegistry& registry);
void register_library_commands(app::CommandRegistry& registry);
void register_source_commands(app::CommandRegistry& registry);
void register_thumbnail_commands(app::CommandRegistry& registry);
void register_maintenance_commands(app::CommandRegistry& registry);
void register_file_info_commands(app::CommandRegistry& registry);
void register_duplicate_commands(app::CommandRegistry& registry);
void register_hash_commands(app::CommandRegistry& registry);
void register_regeneration_commands(app::CommandRegistry& registry);

}  // namespace velvio::commands
