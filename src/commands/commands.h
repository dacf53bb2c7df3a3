#pragma once
// Each area of commands registers its handlers here (each area lives in its own file), and
// register_all_commands is the one place that calls them all.
#include "commands/registry.h"

namespace velvio::commands {

// Every area's commands (src/commands/*), registered once at start.
void register_all_commands(CommandRegistry& registry);

void register_cloud_commands(CommandRegistry& registry);
void register_exif_commands(CommandRegistry& registry);
void register_library_commands(CommandRegistry& registry);
void register_source_commands(CommandRegistry& registry);
void register_thumbnail_commands(CommandRegistry& registry);
void register_maintenance_commands(CommandRegistry& registry);
void register_purge_commands(CommandRegistry& registry);
void register_file_info_commands(CommandRegistry& registry);
void register_duplicate_commands(CommandRegistry& registry);
void register_hash_commands(CommandRegistry& registry);
void register_regeneration_commands(CommandRegistry& registry);
void register_favorite_commands(CommandRegistry& registry);
void register_trash_commands(CommandRegistry& registry);
void register_album_commands(CommandRegistry& registry);
void register_tag_commands(CommandRegistry& registry);
void register_ffmpeg_commands(CommandRegistry& registry);
void register_video_commands(CommandRegistry& registry);
void register_transcode_commands(CommandRegistry& registry);
void register_device_commands(CommandRegistry& registry);
void register_slideshow_commands(CommandRegistry& registry);
void register_edit_commands(CommandRegistry& registry);
void register_export_commands(CommandRegistry& registry);
void register_sync_commands(CommandRegistry& registry);
void register_device_import_commands(CommandRegistry& registry);
void register_shared_root_discovery_commands(CommandRegistry& registry);
void register_sync_root_commands(CommandRegistry& registry);

}  // namespace velvio::commands
