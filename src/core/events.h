#pragma once
// Events to the window: a kebab-case name and a JSON payload, sent from any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/word_table.h"

namespace velvio {

// Every event the back end sends under a fixed name. The front end's map of events
// (EventPayloads in frontend/src/lib/api/events.ts) names the same set, and a test holds the two
// together, so a name changed on one side alone fails the tests instead of going unheard.
enum class Event {
  scan_progress,
  scan_complete,
  watcher_file_added,
  cloud_download_progress,
  thumbnail_progress,
  thumbnail_ready,
  thumbnail_complete,
  reconcile_thumbnails_complete,
  regen_thumbnail_progress,
  regen_thumbnail_complete,
  gps_extraction_progress,
  gps_extraction_complete,
  hash_progress,
  hash_complete,
  duplicate_scan_progress,
  duplicate_scan_complete,
  bulk_progress,
  transcode_progress,
  export_progress,
  export_complete,
  ffmpeg_download_progress,
  ffmpeg_download_complete,
  device_scan_progress,
  device_import_progress,
  sync_progress,
  sync_update,
  sync_error,
  reconcile_progress,
  reconcile_complete,
};

// Every event with its name, in the order of the enumeration.
inline constexpr std::pair<Event, std::string_view> kEvents[] = {
    {Event::scan_progress, "scan-progress"},
    {Event::scan_complete, "scan-complete"},
    {Event::watcher_file_added, "watcher-file-added"},
    {Event::cloud_download_progress, "cloud-download-progress"},
    {Event::thumbnail_progress, "thumbnail-progress"},
    {Event::thumbnail_ready, "thumbnail-ready"},
    {Event::thumbnail_complete, "thumbnail-complete"},
    {Event::reconcile_thumbnails_complete, "reconcile-thumbnails-complete"},
    {Event::regen_thumbnail_progress, "regen-thumbnail-progress"},
    {Event::regen_thumbnail_complete, "regen-thumbnail-complete"},
    {Event::gps_extraction_progress, "gps-extraction-progress"},
    {Event::gps_extraction_complete, "gps-extraction-complete"},
    {Event::hash_progress, "hash-progress"},
    {Event::hash_complete, "hash-complete"},
    {Event::duplicate_scan_progress, "duplicate-scan-progress"},
    {Event::duplicate_scan_complete, "duplicate-scan-complete"},
    {Event::bulk_progress, "bulk-progress"},
    {Event::transcode_progress, "transcode-progress"},
    {Event::export_progress, "export-progress"},
    {Event::export_complete, "export-complete"},
    {Event::ffmpeg_download_progress, "ffmpeg-download-progress"},
    {Event::ffmpeg_download_complete, "ffmpeg-download-complete"},
    {Event::device_scan_progress, "device-scan-progress"},
    {Event::device_import_progress, "device-import-progress"},
    {Event::sync_progress, "sync-progress"},
    {Event::sync_update, "sync-update"},
    {Event::sync_error, "sync-error"},
    {Event::reconcile_progress, "reconcile-progress"},
    {Event::reconcile_complete, "reconcile-complete"},
};

static_assert(in_enumeration_order(kEvents), "kEvents lists the events in the order of the enumeration");

constexpr std::string_view event_name(Event event) { return kEvents[static_cast<size_t>(event)].second; }

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends an event by its name as it stands. The back end's own events go through the typed form
  // below; this one is for the names a caller makes (an update's download channel, the test command).
  virtual void emit(const std::string& event, const Json& payload) = 0;
  void emit(Event event, const Json& payload) { emit(std::string(event_name(event)), payload); }
};

// Sends an event, dropping it when it cannot be delivered: nobody waits for the window, so a
// failed delivery never fails the work that reports through it.
inline void emit_quietly(EventSink& events, Event event, const Json& payload) {
  try {
    events.emit(event, payload);
  } catch (...) {
    let_go("an event that cannot be delivered never fails the work that reports through it");
  }
}

// Drops every event: for code run without a window.
class NullEventSink : public EventSink {
 public:
  using EventSink::emit;
  void emit(const std::string&, const Json&) override {}
};

}  // namespace velvio
