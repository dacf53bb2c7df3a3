// TIFF through libtiff's RGBA interface (every photometric kind and compression it knows). The
// rows are kept in their stored order: the picture's orientation is applied later from EXIF,
// exactly once.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/error.h"
#include "image/codecs.h"

namespace velvio::image::codecs {
namespace {

struct Stream {
  const ByteSource& source;
  toff_t offset = 0;
  std::string error;
};

tmsize_t read_proc(thandle_t handle, void* out, tmsize_t size) {
  auto* s = static_cast<Stream*>(handle);
  if (size <= 0) return 0;
  const size_t n = s->source.read_at(s->offset, std::span<uint8_t>(static_cast<uint8_t*>(out), size_t(size)));
  s->offset += n;
  return tmsize_t(n);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<Stream*>(handle);
  toff_t base = whence == SEEK_CUR ? s->offset : whence == SEEK_END ? s->source.size() : 0;
  s->offset = base + offset;
  return s->offset;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<Stream*>(handle)->source.size(); }
// Memory is handed over as it is; a file is read, never mapped.
int map_proc(thandle_t handle, void** base, toff_t* size) {
  auto* s = static_cast<Stream*>(handle);
  if (s->source.file()) return 0;
  *base = const_cast<uint8_t*>(s->source.memory().data());
  *size = s->source.memory().size();
  return 1;
}
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  auto* s = static_cast<Stream*>(user_data);
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  if (s->error.empty()) s->error = module ? std::string(module) + ": " + text : text;
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Whether the first extra sample is alpha (associated or not).
bool has_alpha(TIFF* tif) {
  uint16_t count = 0;
  uint16_t* kinds = nullptr;
  return TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 &&
         (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA);
}

}  // namespace

Image decode_tiff(const ByteSource& source, uint64_t max_pixels) {
  Stream stream{source, 0, {}};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &stream);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, &stream);
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &stream, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                map_proc, unmap_proc, options);
  TIFFOpenOptionsFree(options);
  if (!tif) throw Error(stream.error.empty() ? "TIFF could not be opened" : stream.error);
  struct Close {
    TIFF* t;
    ~Close() { TIFFClose(t); }
  } close{tif};

  uint32_t width = 0, height = 0;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  PixelBudget::Lease lease = reserve_pixels(width, height, max_pixels);

  std::vector<uint32_t> raster(size_t(width) * height);
  // Asking for the file's own orientation keeps the stored row order.
  if (!TIFFReadRGBAImageOriented(tif, width, height, raster.data(), orientation, 0))
    throw Error(stream.error.empty() ? "TIFF picture could not be decoded" : stream.error);

  // libtiff's RGBA samples are premultiplied by alpha; they are divided back.
  const bool alpha = has_alpha(tif);
  Image picture(width, height, alpha ? 4 : 3);
  picture.budget = std::move(lease);
  uint8_t* dst = picture.pixels.data();
  for (uint32_t abgr : raster) {
    const uint32_t a = TIFFGetA(abgr);
    for (uint32_t c : {TIFFGetR(abgr), TIFFGetG(abgr), TIFFGetB(abgr)})
      *dst++ = uint8_t(!alpha || a == 255 ? c : a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a));
    if (alpha) *dst++ = uint8_t(a);
  }
  return picture;
}

}  // namespace velvio::image::codecs
