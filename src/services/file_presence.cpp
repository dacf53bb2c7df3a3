#include "services/file_presence.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "utils/path_text.h"
#include "utils/utf8.h"
#include "platform/system.h"

namespace velvio::services {
namespace {

// An older scan stored a name that is not valid UTF-8 with replacement characters in it: such a
// path names no file, while the file it stood for may well be there. Its first component with a
// replacement character is looked for among the names of the folder before it, as they read as text.
bool name_not_text_may_be_there(const std::string& file_path) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  const size_t at = file_path.find(kReplacement);
  if (at == std::string::npos) return false;
  const size_t start = file_path.rfind('/', at);
  if (start == std::string::npos) return false;
  const size_t end = file_path.find('/', at);
  const std::string folder = start == 0 ? "/" : file_path.substr(0, start);
  const std::string stored = file_path.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  for (const std::string& name : platform::names_in_folder(folder)) {
    if (name != stored && utils::lossy_utf8(name) == stored) return true;
  }
  return false;
}

}  // namespace

FileState FilePresence::check(const std::string& file_path, std::optional<int64_t> source_id) {
  if (file_path.find('\0') != std::string::npos) return {FileCheck::Unreachable, "Invalid path"};
  if (platform::file_metadata(file_path)) return {FileCheck::Present, {}};
  const int error = errno;
  // ENOTDIR: a folder on the way is now a file, so the file cannot be there either.
  if (error != ENOENT && error != ENOTDIR) return {FileCheck::Unreachable, std::strerror(error)};
  if (name_not_text_may_be_there(file_path)) return {FileCheck::Unreachable, kNameNotText};
  const std::string folder = holding_folder(file_path, source_id);
  if (const int folder_errno = folder_error(folder)) {
    return {FileCheck::Unreachable,
            fmt::format("Folder {} cannot be read: {}", utils::quoted_path(folder), std::strerror(folder_errno))};
  }
  return {FileCheck::Gone, {}};
}

std::string FilePresence::holding_folder(const std::string& file_path, std::optional<int64_t> source_id) const {
  if (source_id) {
    for (const auto& [id, path] : source_folders_) {
      if (id == *source_id) return path;
    }
  }
  return utils::parent_of(file_path);
}

int FilePresence::folder_error(const std::string& folder) {
  for (const auto& [known, error] : folders_) {
    if (known == folder) return error;
  }
  int error = ENOENT;
  if (folder.find('\0') == std::string::npos) {
    if (DIR* dir = platform::os().opendir(folder.c_str())) {
      error = 0;
      ::closedir(dir);
    } else {
      error = errno;
    }
  }
  folders_.emplace_back(folder, error);
  return error;
}

}  // namespace velvio::services
