/*
 * Builds the JSON for devices and progress, where a missing manufacturer or serial becomes null so
 * the keys stay present, and sends progress as events.
 */
#include "services/devices/device_records.h"

namespace velvio::services {

namespace {
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

void to_json(Json& j, const DeviceInfo& d) {
  j = Json{{"id", d.id},
           {"friendly_name", d.friendly_name},
           {"manufacturer", or_null(d.manufacturer)},
           {"device_type", d.device_type},
           {"serial_number", or_null(d.serial_number)}};
}

void to_json(Json& j, const DeviceProgress& p) {
  j = Json{{"operation", p.operation}, {"current", p.current}, {"total", p.total}, {"current_file", p.current_file}};
}

void emit_device_progress(EventSink& events, Event event, const DeviceProgress& progress) {
  // The JSON is built inside the try, so a failed conversion is dropped just like a failed send.
  try {
    events.emit(event, Json(progress));
  } catch (const std::exception&) {
    let_go("progress is advisory: the work goes on without it");
  }
}

}  // namespace velvio::services
