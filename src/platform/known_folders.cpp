#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velvio::platform {
namespace {
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) return std::filesystem::path(value);
  return std::nullopt;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_path("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> local_app_data() {
  if (auto dir = env_path("LOCALAPPDATA")) return dir;
  if (auto dir = env_path("XDG_DATA_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> velvio_data_dir() {
  if (auto dir = local_app_data()) return *dir / "Velvio";
  return std::nullopt;
}

}  // namespace velvio::platform
