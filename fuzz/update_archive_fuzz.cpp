// The updater's unpacking of a downloaded archive, on any bytes: a folder that holds the archive's
// program, or Error; never a file outside that folder.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "services/updater.h"
#include "support.h"

using namespace velvio;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxUnpackedBytes = 1 << 20;

// Removes what an unpacking left, folders it made unreadable or unwritable included: each pass
// opens the folders it reaches (one without permissions hides those below it until the next pass).
void remove_tree(const fs::path& path) {
  constexpr auto kFailed = static_cast<std::uintmax_t>(-1);
  std::error_code ec;
  for (int pass = 0; pass < 64 && fs::remove_all(path, ec) == kFailed; ++pass) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fuzz::check(!fs::exists(fs::symlink_status(path, ec)), "an unpacked folder can be removed");
}

// A folder of this process's own, with nothing but the unpacked folder in it; removed at exit.
struct WorkFolder {
  fs::path path;
  WorkFolder() {
    std::string pattern = (fs::temp_directory_path() / "velvio-fuzz-XXXXXX").string();
    fuzz::check(mkdtemp(pattern.data()) != nullptr, "a work folder can be made");
    path = pattern;
  }
  ~WorkFolder() { remove_tree(path); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const WorkFolder folder;
  const fs::path& work = folder.path;
  const fs::path target = work / "app";
  const fuzz::InputFile archive(data, size);
  try {
    services::unpack_update_archive(archive.path(), target, kMaxUnpackedBytes);
    fuzz::check(fs::is_regular_file(fs::symlink_status(target / services::kApplicationProgram)),
                "an unpacked folder holds the program");
  } catch (const Error&) {
  }
  for (const auto& entry : fs::directory_iterator(work)) {
    fuzz::check(entry.path() == target, "nothing is written beside the unpacked folder");
  }
  remove_tree(target);
  return 0;
}
