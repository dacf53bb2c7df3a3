#pragma once
// Which files of a device are offered for import: those the library itself would catalogue.
#include <optional>
#include <string>
#include <string_view>

namespace velvio::services {

// "photo" or "video" by the name's extension, as the library's formats table catalogues it (the
// scanner's extensions); none for anything else, a name without an extension too.
std::optional<std::string> device_media_type(std::string_view name);

}  // namespace velvio::services
