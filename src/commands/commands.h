#pragma once
// Each area's command registration; register_all_commands (app/commands.h) calls them all.
#include "app/commands.h"

namespace velvio::app {

void register_source_commands(CommandRegistry& registry);

}  // namespace velvio::app
