// The JPEG decoder (libjpeg-turbo) on any bytes, in every way the program calls it: at full size
// (hashes, edits, the fallback of thumbnails), reduced for the thumbnail and preview boxes, row by
// row (an edited picture fitted to a box), and from memory keeping grey (the camera's embedded
// thumbnail); the header readers besides.
#include <span>

#include "image/jpeg.h"
#include "platform/media_file.h"
#include "services/thumbnails/thumbnail.h"
#include "support.h"

using namespace velvio;

namespace {

// Runs one decode: its picture keeps the common properties, and its failure counts as an outcome.
template <typename Decode>
void try_decode(Decode decode) {
  try {
    const image::Image picture = decode();
    fuzz::check_picture(picture);
    fuzz::note_outcome("a picture");
  } catch (const Error& e) {
    fuzz::note_outcome(e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::InputFile input(data, size);
  fuzz::decode_file_as(input, image::Format::Jpeg);

  const auto file = platform::MediaFile::open(input.path());
  for (uint32_t box : {services::kThumbnailBox, services::kPreviewBox}) {
    try_decode([&] { return image::decode_jpeg_file(file, {.target = box, .max_pixels = fuzz::kMaxPixels}); });
  }
  try_decode([&] {
    image::Image picture = image::decode_jpeg(std::span(data, size), {.max_pixels = fuzz::kMaxPixels, .keep_grey = true});
    fuzz::check(picture.channels == 1 || picture.channels == 3, "a picture kept grey is grey or RGB");
    return picture;
  });

  uint32_t width = 0, height = 0, rows = 0;
  try {
    image::decode_jpeg_rows(file,
                            {.size = [&](uint32_t w, uint32_t h) { width = w, height = h; },
                             .row =
                                 [&](const uint8_t* rgb) {
                                   // Its last sample is read, so the address sanitizer sees a short row.
                                   [[maybe_unused]] const volatile uint8_t last = rgb[3 * size_t(width) - 1];
                                   ++rows;
                                 }},
                            fuzz::kMaxPixels);
    fuzz::check(width > 0 && rows == height, "every row of the picture arrives");
  } catch (const Error& e) {
    fuzz::note_outcome(e.what());
  }
  fuzz::check(image::decode_budget().held() == 0, "a finished decode holds nothing of the budget");
  return 0;
}
