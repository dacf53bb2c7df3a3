// The walk of a PNG file's chunks, and the readers built on it (the EXIF reader's copy of the
// metadata chunks, the header readers, the PNG decoder), on any bytes.
#include <exception>

#include "image/decode.h"
#include "image/dimensions.h"
#include "image/exif_container.h"
#include "image/png_chunks.h"
#include "support.h"
#include "platform/media_file.h"

using namespace velvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::InputFile input(data, size);
  const auto file = platform::MediaFile::open(input.path());

  uint64_t next = image::kPngSignature.size();
  bool ended = false;
  const bool whole = image::walk_png_chunks(file, [&](const image::PngChunk& chunk) {
    fuzz::check(!ended, "no chunk follows IEND");
    fuzz::check(chunk.offset == next, "chunks follow each other");
    fuzz::check(chunk.size >= 12 && chunk.offset + chunk.size <= file.size(), "a chunk lies within the file");
    fuzz::check(chunk.type.size() == 4, "a chunk type has four letters");
    next = chunk.offset + chunk.size;
    ended = chunk.type == "IEND";
    return true;
  });
  fuzz::check(whole == ended, "a walk is whole when it reached IEND");

  try {
    image::read_container_exif(file);
  } catch (const std::exception&) {
    // The EXIF reader's own refusal of a broken file.
  }
  image::read_image_dimensions(input.path());
  image::read_bits_per_sample(input.path());
  try {
    image::decode_media_file(file, image::Format::Png, fuzz::kMaxPixels);
  } catch (const Error&) {
  }
  return 0;
}
