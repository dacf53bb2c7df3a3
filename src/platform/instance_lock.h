#pragma once
// One process per catalogue: an exclusive lock on a file beside it, taken without waiting and held
// until the process ends. The lock goes with the process (also when it is killed); a restart that
// replaces the program image drops it and the new image takes it again.
#include <filesystem>

namespace velvio::platform {

enum class InstanceLock {
  held,         // this process holds the lock now
  busy,         // another process holds it
  unavailable,  // the lock file could not be opened (a read-only folder): nothing is locked
};

// Creates `file` when missing and locks it for the rest of the process's life.
InstanceLock lock_for_process(const std::filesystem::path& file);

}  // namespace velvio::platform
