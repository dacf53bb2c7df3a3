/*
 * Finds the user's folders from environment variables, the XDG user-dirs file and the password
 * database, in a fixed order of preference. Each lookup returns the first source that gives a
 * value and falls through to the next otherwise. The results are only computed paths: nothing here
 * creates a folder or checks that it exists.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/file_io.h"

namespace velvio::platform {
namespace {
// A variable that is set but empty counts as unset, so callers go on to their next source.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) return std::filesystem::path(value);
  return std::nullopt;
}

// One entry of user-dirs.dirs: XDG_PICTURES_DIR="$HOME/Pictures". Relative values and values
// naming the home folder itself mean "not set", as the XDG rules say.
std::optional<std::filesystem::path> xdg_user_dir(const char* key, const std::filesystem::path& home) {
  std::filesystem::path config = env_path("XDG_CONFIG_HOME").value_or(home / ".config");
  // An unreadable or missing file is treated as empty text, so the loop finds nothing and the
  // caller uses its fallback.
  std::istringstream in(read_text_file(config / "user-dirs.dirs").value_or(""));
  std::string line;
  std::string prefix = std::string(key) + "=";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the character after it kept as it is; a lone one at the very
      // end stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    std::filesystem::path dir;
    // The five characters of "$HOME" are replaced: with the home /home/u, "$HOME/Pictures" gives
    // /home/u/Pictures.
    if (unescaped.rfind("$HOME", 0) == 0) dir = home.string() + unescaped.substr(5);
    else if (!unescaped.empty() && unescaped.front() == '/') dir = unescaped;
    if (!dir.empty() && dir.lexically_normal() != home.lexically_normal()) return dir;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_dir(const char* key, const char* fallback) {
  // The home folder is required even when the file names an absolute path, since both the parsing
  // and the fallback use it.
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto dir = xdg_user_dir(key, *home)) return dir;
  return *home / fallback;
}
}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_path("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> pictures_dir() { return user_dir("XDG_PICTURES_DIR", "Pictures"); }
std::optional<std::filesystem::path> documents_dir() { return user_dir("XDG_DOCUMENTS_DIR", "Documents"); }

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
