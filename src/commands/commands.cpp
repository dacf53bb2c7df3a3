// The one place where every area's commands are registered; see commands.h.
#include "commands/commands.h"

namespace velvio::commands {

// Passes one registry by reference through the areas' register functions, each of which adds its
// own commands to it in place. A new area needs its function declared in commands.h and a call in
// this list. An area left out still compiles and links, but this function then does not add its
// commands, so the omission shows only when one of them is asked for.
void register_all_commands(CommandRegistry& registry) {
  register_cloud_commands(registry);
  register_exif_commands(registry);
  register_library_commands(registry);
  register_source_commands(registry);
  register_thumbnail_commands(registry);
  register_maintenance_commands(registry);
  register_purge_commands(registry);
  register_file_info_commands(registry);
  register_duplicate_commands(registry);
  register_hash_commands(registry);
  register_regeneration_commands(registry);
  register_favorite_commands(registry);
  register_trash_commands(registry);
  register_album_commands(registry);
  register_tag_commands(registry);
  register_ffmpeg_commands(registry);
  register_video_commands(registry);
  register_transcode_commands(registry);
  register_device_commands(registry);
  register_slideshow_commands(registry);
  register_edit_commands(registry);
  register_export_commands(registry);
  register_sync_commands(registry);
  register_device_import_commands(registry);
  register_shared_root_discovery_commands(registry);
  register_sync_root_commands(registry);
}

}  // namespace velvio::commands
