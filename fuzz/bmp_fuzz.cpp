// The BMP reader on any bytes, from memory and from a file (which reads only as many bytes as the
// header says the picture can need): a picture of the stated size, or Error.
#include <algorithm>
#include <span>

#include "image/codecs.h"
#include "image/decode.h"
#include "support.h"
#include "platform/media_file.h"

using namespace velvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const uint64_t bound = image::codecs::encoded_size_bound(bytes.first(std::min<size_t>(size, 64)), size);
  fuzz::check(bound <= size, "the bytes a picture can need lie within the file");
  try {
    fuzz::check_picture(image::decode_image(bytes, image::Format::Bmp, fuzz::kMaxPixels));
  } catch (const Error&) {
  }
  const fuzz::InputFile input(data, size);
  try {
    fuzz::check_picture(
        image::decode_media_file(platform::MediaFile::open(input.path()), image::Format::Bmp, fuzz::kMaxPixels));
  } catch (const Error&) {
  }
  return 0;
}
