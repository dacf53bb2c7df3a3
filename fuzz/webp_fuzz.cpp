// The WebP decoder (libwebp: still pictures, and the first frame of an animation, from the bytes
// the header says the picture needs) and the header readers on any bytes, opened as the program
// opens a library file.
#include "support.h"

using namespace velvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::decode_file_as(fuzz::InputFile(data, size), image::Format::WebP);
  return 0;
}
