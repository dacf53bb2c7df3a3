/*
 * Puts each input's bytes into a memory file, lets the decoders and header readers open it through
 * its path, and checks what they return. A broken property or a failed system call aborts the
 * process, which is how libFuzzer learns of it; a refusal by the decoder is an expected end.
 * Either end is hashed into one shared counter array, so a new kind of outcome counts as progress.
 * Logging and the EXIF reader are set up once, before any input.
 */
#include "support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "image/decode.h"
#include "image/dimensions.h"
#include "image/orientation.h"
#include "platform/media_file.h"

// Once before the first input: the readers' warnings would flood the fuzzer's output and slow it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velvio::log::configure({.filter = "off", .to_stderr = false});
  velvio::image::init_exif_reader();
  return 0;
}

namespace velvio::fuzz {
namespace {

// libFuzzer reads the counters of this section as coverage beside the compiler's own.
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t outcome_counters[4096];

}  // namespace

InputFile::InputFile(const uint8_t* data, size_t size) {
  fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  // One write may take fewer bytes than asked, so each turn resumes where the last stopped. An
  // empty input skips the loop and leaves an empty file.
  for (size_t done = 0; done < size;) {
    const ssize_t wrote = write(fd_, data + done, size - done);
    if (wrote <= 0) {
      std::perror("write");
      std::abort();
    }
    done += size_t(wrote);
  }
  // Opening this link gives a new file description with its own offset, so readers start at byte 0
  // although fd_ stands at the end.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

InputFile::~InputFile() { close(fd_); }

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

void check_picture(const image::Image& picture) {
  check(picture.width > 0 && picture.height > 0, "a decoded picture has pixels");
  check(uint64_t(picture.width) * picture.height <= kMaxPixels, "a decoded picture keeps the limit");
  check(picture.pixels.size() == size_t(picture.width) * picture.height * picture.channels,
        "a decoded picture holds all its samples");
  check(picture.budget.bytes() >= picture.pixels.size(), "a decoded picture's share of the budget covers its samples");
}

void note_outcome(std::string_view outcome) {
  // Numbers (sizes, offsets, counts, markers in hexadecimal) would make every input an outcome of
  // its own: a word with a digit in it is left out.
  std::string words;
  for (size_t at = 0; at < outcome.size();) {
    size_t end = at;
    while (end < outcome.size() && std::isalnum(static_cast<unsigned char>(outcome[end]))) ++end;
    // A separator becomes a word of one byte, so the loop always advances. "bad tag 0x1F" is kept
    // as "bad tag " with its last word dropped.
    const std::string_view word = outcome.substr(at, std::max(end, at + 1) - at);
    if (std::none_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      words += word;
    at += word.size();
  }
  outcome_counters[std::hash<std::string>{}(words) % sizeof outcome_counters] = 1;
}

void decode_file_as(const InputFile& input, image::Format format) {
  try {
    const image::Image picture = image::decode_media_file(platform::MediaFile::open(input.path()), format, kMaxPixels);
    check_picture(picture);
    note_outcome(fmt::format("a picture of {} channels", picture.channels));
  } catch (const Error& e) {
    note_outcome(e.what());
  }
  // The picture went out of scope with the try block, so its share must be back whether decoding
  // succeeded or threw.
  check(image::decode_budget().held() == 0, "a finished decode holds nothing of the budget");
  if (auto size = image::read_image_dimensions(input.path())) {
    check(size->width > 0 && size->height > 0, "a size has no zero side");
  }
  image::read_bits_per_sample(input.path());
}

}  // namespace velvio::fuzz
