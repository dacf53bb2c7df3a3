// The TIFF decoder (libtiff's RGBA reading, fed piece by piece from the file) and the header
// readers (libtiff opening the file by its name) on any bytes, opened as the program opens a
// library file.
#include "support.h"

using namespace velvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::decode_file_as(fuzz::InputFile(data, size), image::Format::Tiff);
  return 0;
}
