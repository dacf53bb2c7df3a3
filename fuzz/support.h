#pragma once
// What the fuzz targets share: the input as a file, and a check that stops the run.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velvio::fuzz {

// The input as a file, for the readers that take a path or an open file: the bytes go into an
// anonymous memory file, named by its /proc link, so no disk is touched and nothing is left behind.
class InputFile {
 public:
  InputFile(const uint8_t* data, size_t size);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens the same file as long as this object lives.
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A property every input must keep; a break aborts, which the fuzzer reports with the input.
void check(bool holds, const char* what);

}  // namespace velvio::fuzz
