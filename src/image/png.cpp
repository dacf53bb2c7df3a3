// PNG through libpng's simplified reading interface (no setjmp in our code).
#include <png.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "image/codecs.h"
#include "image/png_chunks.h"
#include "core/error.h"
#include "platform/system.h"

namespace velvio::image::codecs {

namespace {

// libpng sets a chunk's stated length aside (and clears it) before it reads the chunk, so a few
// bytes claiming a text chunk of 2 GB ahead of the picture would take 2 GB and seconds, only to
// fail on the short file. Every chunk up to the picture data must lie within the source; a file
// that breaks this would fail to decode anyway.
void check_chunks_before_data(const ByteSource& source) {
  bool reached_data = false;
  walk_png_chunks(source, [&](const PngChunk& chunk) {
    reached_data = chunk.type == "IDAT";
    return !reached_data;
  });
  if (!reached_data) throw Error("PNG file has no picture data within its size");
}

}  // namespace

Image decode_png(const ByteSource& source, uint64_t max_pixels) {
  check_chunks_before_data(source);
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  // A file is streamed through its own descriptor (a copy, so closing the stream leaves the
  // file's open); libpng reads chunk by chunk and stops at the picture's end or its first fault.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(nullptr, &std::fclose);
  if (const platform::MediaFile* file = source.file()) {
    const int fd = ::dup(file->fd());
    if (fd < 0 || !(stream.reset(::fdopen(fd, "rb")), stream)) {
      if (fd >= 0) platform::os().close(fd);
      throw Error("PNG file could not be read");
    }
  }
  const bool begun = stream ? png_image_begin_read_from_stdio(&png, stream.get())
                            : png_image_begin_read_from_memory(&png, source.memory().data(), source.memory().size());
  if (!begun) throw Error(png.message);
  struct Release {
    png_image* p;
    ~Release() { png_image_free(p); }
  } release{&png};
  PixelBudget::Lease lease = reserve_pixels(png.width, png.height, max_pixels);
  // Transparency (an alpha channel or a tRNS chunk) is kept as RGBA.
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  Image picture(png.width, png.height, alpha ? 4 : 3);
  if (!png_image_finish_read(&png, nullptr, picture.pixels.data(), 0, nullptr)) throw Error(png.message);
  picture.budget = std::move(lease);
  return picture;
}

}  // namespace velvio::image::codecs
