#include "platform/cloud_pin.h"

#include "core/log.h"
#include "core/log_targets.h"

namespace velvio::platform {

std::optional<std::string> unpin_file(const std::string& path) {
  log::debug(log::target::kPlatform, "Unpinning cloud files is not available on Linux; {} left as it is", path);
  return std::nullopt;
}

}  // namespace velvio::platform
