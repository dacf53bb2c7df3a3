// The BMP reader on any bytes, from memory and from a file (which reads only as many bytes as the
// header says the picture can need): a picture of the stated size, or Error.
#include <algorithm>
#include <span>

#include "image/codecs.h"
#include "image/decode.h"
#include "support.h"
#include "platform/media_file.h"

using namespace velvio;

namespace {

// Small enough that the fuzzer's memory limit is never the reason a picture is refused.
constexpr uint64_t kMaxPixels = 1 << 22;

void check_picture(const image::Image& picture) {
  fuzz::check(picture.width > 0 && picture.height > 0, "a decoded picture has pixels");
  fuzz::check(uint64_t(picture.width) * picture.height <= kMaxPixels, "a decoded picture keeps the limit");
  fuzz::check(picture.pixels.size() == size_t(picture.width) * picture.height * picture.channels,
              "a decoded picture holds all its samples");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const uint64_t bound = image::codecs::encoded_size_bound(bytes.first(std::min<size_t>(size, 64)), size);
  fuzz::check(bound <= size, "the bytes a picture can need lie within the file");
  try {
    check_picture(image::decode_image(bytes, image::Format::Bmp, kMaxPixels));
  } catch (const Error&) {
  }
  const fuzz::InputFile input(data, size);
  try {
    check_picture(image::decode_media_file(platform::MediaFile::open(input.path()), image::Format::Bmp, kMaxPixels));
  } catch (const Error&) {
  }
  return 0;
}
