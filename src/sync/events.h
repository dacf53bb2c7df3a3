#pragma once
// The three events through which sync code reports to the window: `sync-progress` with a
// SyncProgress, `sync-update` with an object whose keys depend on the sender, and `sync-error` with
// {"error": text}. Any thread may send them; a failure to deliver is ignored.
#include <cstdint>
#include <string>

#include "core/events.h"
#include "core/json.h"

namespace velvio::sync {

struct SyncProgress {
  std::string phase;
  int64_t current = 0;
  int64_t total = 0;
  std::string message;
};
void to_json(Json& j, const SyncProgress& p);

void emit_sync_progress(EventSink& events, const SyncProgress& progress);
void emit_sync_update(EventSink& events, const Json& update);
void emit_sync_error(EventSink& events, const std::string& error);

}  // namespace velvio::sync
