#include "support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>

#include "core/log.h"
#include "image/orientation.h"

// Once before the first input: the readers' warnings would flood the fuzzer's output and slow it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velvio::log::configure({.filter = "off", .to_stderr = false});
  velvio::image::init_exif_reader();
  return 0;
}

namespace velvio::fuzz {

InputFile::InputFile(const uint8_t* data, size_t size) {
  fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  for (size_t done = 0; done < size;) {
    const ssize_t wrote = write(fd_, data + done, size - done);
    if (wrote <= 0) {
      std::perror("write");
      std::abort();
    }
    done += size_t(wrote);
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

InputFile::~InputFile() { close(fd_); }

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace velvio::fuzz
