// The HEIF decoder (libheif reading the file by its name) and what libheif finds for the other
// readers (the size, the bits per sample, the EXIF item that the orientation and the EXIF fields
// are read from) on any bytes, opened as the program opens a library file.
#include "image/orientation.h"
#include "services/exif.h"
#include "support.h"

using namespace velvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::InputFile input(data, size);
  fuzz::decode_file_as(input, image::Format::Heif);
  const int orientation = image::read_exif_orientation(input.path());
  fuzz::check(orientation >= 1 && orientation <= 8, "an orientation is 1 to 8");
  try {
    services::read_exif_fields(input.path());
  } catch (const Error& e) {
    fuzz::note_outcome(e.what());
  }
  return 0;
}
