// The media type of a device's file; see device_media_type.h.
#include "services/devices/device_media_type.h"

#include "image/formats.h"

namespace velvio::services {

std::optional<std::string> device_media_type(std::string_view name) {
  // The library's own formats table: a file the library would not catalogue is not offered for
  // import (it would be copied and never seen again).
  const image::MediaFormat* format = image::format_for_path(name);
  if (!format || !format->catalogued) return std::nullopt;
  return format->kind == image::MediaKind::Video ? "video" : "photo";
}

}  // namespace velvio::services
