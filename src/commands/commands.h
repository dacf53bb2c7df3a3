#pragma once
// Each area's commands, registered by register_all_commands.
#include "app/commands.h"

namespace velvio::commands {

void register_library_commands(app::CommandRegistry& registry);

}  // namespace velvio::commands
