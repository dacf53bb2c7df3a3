#pragma once
// The members of outbox payloads that name rows, one declaration for the services that queue
// changes, the catalogue's statements that rewrite queued ones and the sync task that sends them.
// Like the action texts (core/outbox_action.h), they are stored (sync_outbox.payload_json) and
// read back by later builds, so a name never changes.
#include <string>

namespace velvio {

// How a payload names one row: by its server id, or, while the row has none yet, by its local id,
// which the sync task turns into the server id once the row is on the server.
struct PayloadIds {
  const char* remote;
  const char* local;
};

// The row a change is about: the tag of a "tag_update", the item of a "media_favorite".
inline constexpr PayloadIds kPayloadOwnIds{"remote_id", "local_id"};
// The two ends of a link change ("media_tag_add", "album_media_remove").
inline constexpr PayloadIds kPayloadTagIds{"tag_remote_id", "tag_local_id"};
inline constexpr PayloadIds kPayloadAlbumIds{"album_remote_id", "album_local_id"};
inline constexpr PayloadIds kPayloadMediaIds{"media_remote_id", "media_local_id"};

// A member's path in SQLite's JSON functions ("$.remote_id").
inline std::string payload_path(const char* member) { return std::string("$.") + member; }

}  // namespace velvio
