// The sync events; see events.h.
#include "sync/events.h"

namespace velvio::sync {

// Builds the JSON payloads of three sync events and hands them to emit_quietly, a SyncProgress
// being converted by to_json's four keys.
void to_json(Json& j, const SyncProgress& p) {
  j = Json::object();
  j["phase"] = p.phase;
  j["current"] = p.current;
  j["total"] = p.total;
  j["message"] = p.message;
}

void emit_sync_progress(EventSink& events, const SyncProgress& progress) {
  emit_quietly(events, Event::sync_progress, progress);
}

void emit_sync_update(EventSink& events, const Json& update) { emit_quietly(events, Event::sync_update, update); }

void emit_sync_error(EventSink& events, const std::string& error) {
  // The inner braces form a key-value pair, so the payload is an object, not an array.
  emit_quietly(events, Event::sync_error, Json{{"error", error}});
}

}  // namespace velvio::sync
