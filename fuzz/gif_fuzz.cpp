// The GIF decoder (giflib: the first frame on its logical screen) and the header readers on any
// bytes, opened as the program opens a library file.
#include "support.h"

using namespace velvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::decode_file_as(fuzz::InputFile(data, size), image::Format::Gif);
  return 0;
}
