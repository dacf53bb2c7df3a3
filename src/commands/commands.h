#pragma once
// Each area's command registration; register_all_commands (registry.cpp) calls them all.
#include "app/commands.h"

namespace velvio::commands {

void register_exif_commands(app::CommandRegistry& registry);
void register_thumbnail_commands(app::CommandRegistry& registry);

}  // namespace velvio::commands
