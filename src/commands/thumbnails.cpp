// Thumbnail and preview commands.
#include "commands/commands.h"

namespace velvio::commands {

void register_thumbnail_commands(app::CommandRegistry& registry) { (void)registry; }

}  // namespace velvio::commands
