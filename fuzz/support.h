#pragma once
// What the fuzz targets share: the input as a file, a check that stops the run, and the decoders'
// common properties.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/formats.h"
#include "image/image.h"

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

// The pixel limit the targets decode with: small enough that the fuzzer's memory limit is never
// the reason a picture is refused, and that a header claiming a large picture stays quick.
inline constexpr uint64_t kMaxPixels = 1 << 20;

// What every decoded picture keeps: pixels within the limit, all its samples, and a share of the
// decode budget that covers them.
void check_picture(const image::Image& picture);

// Counts how a decode ended (a picture of so many channels, or the library's reason for refusing
// it, its numbers left out) as coverage of its own: the libraries are not instrumented, so an input
// that makes one fail in a new way is kept as if it had reached new code.
void note_outcome(std::string_view outcome);

// The program's decode of a library file in the given format (as the thumbnails, previews, hashes
// and edits open it) and its header readers, on any bytes: every picture keeps check_picture's
// properties, and once it is gone nothing of the decode budget stays held.
void decode_file_as(const InputFile& input, image::Format format);

}  // namespace velvio::fuzz
