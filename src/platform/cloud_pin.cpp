#include "platform/cloud_pin.h"

#include "app/logging.h"

namespace velvio::platform {

std::optional<std::string> unpin_file(const std::string& path) {
  log::debug("velvio_lib::platform", "Unpinning cloud files is not available on Linux; {} left as it is", path);
  return std::nullopt;
}

}  // namespace velvio::platform
