/*
 * Loads the window module from the program's own folder at run time and turns its entry function's
 * result into an owned Desktop; each failed lookup throws.
 */
#include "app/window.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/process.h"

namespace velvio::app {

std::unique_ptr<Desktop> load_desktop() {
  const std::filesystem::path module = platform::program_path().parent_path() / kWindowModule;
  // Never closed: GTK cannot be unloaded once it has run.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes unresolved functions fail here too, not at their first call.
  if (!handle) throw std::runtime_error(fmt::format("The window module could not be loaded: {}", ::dlerror()));
  auto* make = reinterpret_cast<MakeDesktop*>(::dlsym(handle, kWindowModuleEntry));
  if (!make) throw std::runtime_error(fmt::format("The window module {} has no {}", module.string(), kWindowModuleEntry));
  // The module stays loaded, so the Desktop's code outlives the pointer.
  return std::unique_ptr<Desktop>(make());
}

}  // namespace velvio::app
