#include "image/orientation.h"

#include <exiv2/exiv2.hpp>

#include <cstring>
#include <mutex>

#include "image/exif_container.h"
#include "image/formats.h"
#include "image/heif.h"
#include "platform/media_file.h"

namespace velvio::image {

namespace {
// The XMP toolkit inside the EXIF reader is not thread-safe on its own; jobs read EXIF from many
// threads, so it gets a lock.
void lock_xmp(void* data, bool lock) {
  auto* mutex = static_cast<std::mutex*>(data);
  if (lock) mutex->lock();
  else mutex->unlock();
}
}  // namespace

void init_exif_reader() {
  static std::once_flag once;
  static std::mutex xmp_mutex;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::enableBMFF(true);
    Exiv2::XmpParser::initialize(lock_xmp, &xmp_mutex);
  });
}

namespace {

int orientation_of(const Exiv2::ExifData& exif) {
  auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (it == exif.end() || it->typeId() != Exiv2::unsignedShort || it->count() < 1) return 1;
  long value = it->toLong(0);
  return value >= 2 && value <= 8 ? int(value) : 1;
}

}  // namespace

int read_exif_orientation(const std::filesystem::path& path) {
  init_exif_reader();
  try {
    // The EXIF reader misses the EXIF item of some HEIF layouts (grid images); libheif finds it.
    if (decoder_for(sniff_file(path)) == Format::Heif) {
      auto block = heif_exif_block(path);
      if (!block) return 1;
      Exiv2::ExifData exif;
      Exiv2::ExifParser::decode(exif, block->data(), uint32_t(block->size()));
      return orientation_of(exif);
    }
    return orientation_of(read_container_exif(platform::MediaFile::open(path)));
  } catch (...) {
    return 1;
  }
}

Image apply_orientation(Image image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const uint32_t w = image.width, h = image.height, c = image.channels;
  const bool swaps = orientation >= 5;
  Image out(swaps ? h : w, swaps ? w : h, c);
  // For each output pixel (x, y): the source pixel it comes from.
  for (uint32_t y = 0; y < out.height; ++y) {
    uint8_t* dst = out.row(y);
    for (uint32_t x = 0; x < out.width; ++x, dst += c) {
      uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        case 8: sx = w - 1 - y, sy = x; break;
      }
      std::memcpy(dst, image.at(sx, sy), c);
    }
  }
  return out;
}

}  // namespace velvio::image
