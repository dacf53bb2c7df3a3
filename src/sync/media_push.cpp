// The initial and incremental media push; see media_push.h.
#include "sync/media_push.h"

namespace velvio::sync {

std::string sync_relative_path(std::string_view, std::string_view, const std::optional<std::string>&) {
  throw SyncError("not built yet");
}

void push_initial_state(EventSink&, const SyncConfig&, const SyncClient&, const std::atomic<bool>&,
                        const db::Database&) {
  throw SyncError("not built yet");
}

void push_new_media(EventSink&, const SyncClient&, const SyncConfig&, const db::Database&) {}

}  // namespace velvio::sync
