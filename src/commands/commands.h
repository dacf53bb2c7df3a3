#pragma once
// Each area's commands, registered by register_all_commands (registry.cpp).
#include "app/commands.h"

namespace velvio::commands {

void register_duplicate_commands(app::CommandRegistry& registry);

}  // namespace velvio::commands
