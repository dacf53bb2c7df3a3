// The updater's unpacking of a downloaded archive, on any bytes: a folder that holds the archive's
// program, or Error; never a file outside that folder.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/error.h"
#include "services/updater.h"
#include "support.h"

using namespace velvio;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxUnpackedBytes = 1 << 20;

// A folder of this process's own, with nothing but the unpacked folder in it.
const fs::path& work_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "velvio-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fuzz::check(false, "a work folder can be made");
    return fs::path(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& work = work_folder();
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
  fs::remove_all(target);
  return 0;
}
