#include "platform/temp_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"
#include "platform/system.h"

namespace velvio::platform {

namespace {

std::filesystem::path system_temp() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : base;
}

}  // namespace

TempFolder::TempFolder(std::string_view prefix) : TempFolder(system_temp(), prefix) {}

TempFolder::TempFolder(const std::filesystem::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the unique name over the X's in place, so path_ can be set only afterwards.
  if (!os().mkdtemp(tmpl.data())) throw Error("Failed to create a temporary folder", {std::strerror(errno)});
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // A failed removal is dropped, since a destructor must not throw.
  os().remove_all(path_, ec);
}

}  // namespace velvio::platform
