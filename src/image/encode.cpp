// The writers of rendered pictures; see encode.h. Each encodes into memory and then writes the
// bytes to the caller's file, except TIFF, which libtiff writes through a copy of the descriptor.
#include "image/encode.h"

#include <gif_lib.h>
#include <sys/mman.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "image/jpeg.h"
#include "platform/system.h"

namespace velvio::image {
namespace {

using Bytes = std::vector<uint8_t>;

}  // namespace

// Only for pictures with 2 or 4 channels: the sample just after the colours is read as alpha, at
// index 1 for grey and 3 for RGBA. as_rgb and encode_picture check the channel count before they
// call this.
Image over_white(const Image& in) {
  const uint32_t colours = in.channels == 2 ? 1 : 3;
  Image out(in.width, in.height, colours);
  out.budget = in.budget;  // a full-size picture's reservation covers its flattened copy too
  const size_t count = size_t(in.width) * in.height;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* src = &in.pixels[i * in.channels];
    const uint32_t a = src[colours];
    // Adding 127 before the division rounds to the nearest value. A sample of 100 with alpha 128
    // gives (12800 + 32385 + 127) / 255 = 177; alpha 255 returns the sample unchanged and alpha 0
    // gives 255.
    for (uint32_t k = 0; k < colours; ++k) out.pixels[i * colours + k] = uint8_t((src[k] * a + 255 * (255 - a) + 127) / 255);
  }
  return out;
}

namespace {

// The picture as RGB: itself when it already is, else a converted copy kept in `storage` (a
// picture with alpha laid over white).
const Image& as_rgb(const Image& in, Image& storage) {
  // The result may refer to `in` or to `storage`, so both must outlive its use.
  if (in.channels == 3) return in;
  // Grey with alpha needs both steps: it is flattened to one channel here and widened to three on
  // the next line. RGBA is already RGB after this one.
  storage = in.channels == 2 || in.channels == 4 ? over_white(in) : in;
  if (storage.channels == 1) storage = to_rgb(std::move(storage));
  return storage;
}

// One write may take only part of the data, so the loop goes on from `done` until everything is
// out. A signal that interrupts the call leads to another try.
void write_all(int fd, const Bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = platform::os().write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as EIO; without this case the loop could spin
    // forever.
    if (n <= 0) throw Error(std::strerror(n < 0 ? errno : EIO));
    done += size_t(n);
  }
}

// Runs libpng's simplified writer twice: with no buffer it only reports the size needed, then it
// fills a buffer of that size.
Bytes encode_png(const Image& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  static constexpr png_uint_32 kFormats[] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  // Indexed by channel count less one, so the order of the table must stay grey, grey and alpha,
  // RGB, RGBA.
  png.format = kFormats[image.channels - 1];
  png_alloc_size_t size = 0;
  // A row stride of 0 tells libpng that the rows follow each other without padding.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) throw Error(png.message);
  Bytes out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) throw Error(png.message);
  out.resize(size);
  return out;
}

// Low byte first, as BMP stores its numbers: 54 becomes 36 00 in hexadecimal.
void put16(Bytes& b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void put32(Bytes& b, uint32_t v) { put16(b, v & 0xffff), put16(b, v >> 16); }

// 24-bit, bottom-up rows padded to four bytes.
Bytes encode_bmp(const Image& in) {
  Image storage;
  const Image& rgb = as_rgb(in, storage);
  // Rounds each row up to a multiple of four: a width of 5 has 15 bytes of samples and takes 16.
  // The sum is done in 64 bits so that the size check below sees the true value.
  const uint64_t row = (uint64_t(rgb.width) * 3 + 3) / 4 * 4, data = row * rgb.height;
  // The file size, headers included, has to fit the 32-bit field in the header. The 54 bytes are
  // the 14-byte file header and the 40-byte info header.
  if (data + 54 > UINT32_MAX) throw Error("Image is too large for BMP");
  Bytes out;
  out.reserve(size_t(data) + 54);
  out.push_back('B'), out.push_back('M');
  put32(out, uint32_t(data + 54)), put32(out, 0), put32(out, 54);
  // A positive height declares bottom-up rows, which is why the loop below starts with the last
  // one.
  put32(out, 40), put32(out, rgb.width), put32(out, rgb.height), put16(out, 1), put16(out, 24);
  put32(out, 0), put32(out, uint32_t(data)), put32(out, 2835), put32(out, 2835), put32(out, 0), put32(out, 0);
  // Testing before decrementing lets the unsigned counter run from height - 1 down to 0 without
  // wrapping, and skips a picture of no rows.
  for (uint32_t y = rgb.height; y-- > 0;) {
    const uint8_t* px = rgb.row(y);
    // BMP stores blue, green, red.
    for (uint32_t x = 0; x < rgb.width; ++x, px += 3) out.push_back(px[2]), out.push_back(px[1]), out.push_back(px[0]);
    out.resize(out.size() + size_t(row - uint64_t(rgb.width) * 3), 0);
  }
  return out;
}

// Lossless, with alpha when the picture has it.
Bytes encode_webp(const Image& in) {
  uint8_t* output = nullptr;
  size_t size = 0;
  if (in.channels == 4) {
    size = WebPEncodeLosslessRGBA(in.pixels.data(), int(in.width), int(in.height), int(in.row_bytes()), &output);
  } else {
    Image storage;
    const Image& src = as_rgb(in, storage);
    size = WebPEncodeLosslessRGB(src.pixels.data(), int(src.width), int(src.height), int(src.row_bytes()), &output);
  }
  // libwebp reports failure as a size of 0. The buffer belongs to the library, so it goes back
  // through WebPFree on this path and, once copied, on the normal one.
  if (size == 0) {
    WebPFree(output);
    throw Error("WebP encoding failed");
  }
  Bytes out(output, output + size);
  WebPFree(output);
  return out;
}

// One frame with a palette chosen by median cut: 256 colours, or 255 and a transparent one for
// pictures with alpha (pixels below half opacity become transparent).
Bytes encode_gif(const Image& in) {
  // True for four channels only; other pictures, grey with alpha included, go through as_rgb and
  // come out opaque.
  const bool alpha = in.channels == 4;
  Image storage;
  const Image& rgb = alpha ? in : as_rgb(in, storage);
  const size_t count = size_t(rgb.width) * rgb.height;
  const uint32_t c = rgb.channels;
  // The quantizer takes each colour as a plane of its own, so the interleaved samples are split
  // first.
  std::vector<GifByteType> r(count), g(count), b(count), indices(count);
  for (size_t i = 0; i < count; ++i) r[i] = rgb.pixels[i * c], g[i] = rgb.pixels[i * c + 1], b[i] = rgb.pixels[i * c + 2];
  const int kTransparent = 255;
  // Asking for 255 colours keeps index 255 out of the quantizer's hands, free to mean transparent.
  // A pixel with alpha 127 is then moved to that index, while one with 128 keeps its colour.
  int colours = alpha ? 255 : 256;
  GifColorType palette[256] = {};
  if (GifQuantizeBuffer(rgb.width, rgb.height, &colours, r.data(), g.data(), b.data(), indices.data(), palette) == GIF_ERROR)
    throw Error("GIF colour reduction failed");
  if (alpha)
    for (size_t i = 0; i < count; ++i)
      if (rgb.pixels[i * 4 + 3] < 128) indices[i] = kTransparent;
  Bytes out;
  int error = 0;
  // giflib hands its output to this callback, which appends it to `out` through UserData;
  // returning the full length reports success.
  GifFileType* gif = EGifOpen(&out, [](GifFileType* file, const GifByteType* data, int length) {
    auto* sink = static_cast<Bytes*>(file->UserData);
    sink->insert(sink->end(), data, data + length);
    return length;
  }, &error);
  if (!gif) throw Error(GifErrorString(error));
  // Transparency needs a GIF89a extension, so pictures with alpha ask for that version.
  EGifSetGifVersion(gif, alpha);
  ColorMapObject* map = GifMakeMapObject(256, palette);
  bool ok = map && EGifPutScreenDesc(gif, int(rgb.width), int(rgb.height), 8, 0, map) != GIF_ERROR;
  // The control block applies to the image that follows it, so it has to be written before the
  // image descriptor.
  if (ok && alpha) {
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, kTransparent};
    GifByteType block[4];
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(EGifGCBToExtension(&control, block)), block) != GIF_ERROR;
  }
  ok = ok && EGifPutImageDesc(gif, 0, 0, int(rgb.width), int(rgb.height), false, nullptr) != GIF_ERROR;
  for (uint32_t y = 0; ok && y < rgb.height; ++y)
    ok = EGifPutLine(gif, indices.data() + size_t(y) * rgb.width, int(rgb.width)) != GIF_ERROR;
  // The text is fetched before EGifCloseFile, which frees `gif`.
  const std::string reason = ok ? "" : GifErrorString(gif->Error);
  GifFreeMapObject(map);
  // Closing also writes the trailer, so `out` is complete only after it. It runs after a failure
  // too, to release the handle, and the earlier error is then the one reported.
  if (EGifCloseFile(gif, &error) == GIF_ERROR && ok) throw Error(GifErrorString(error));
  if (!ok) throw Error(reason);
  return out;
}

void write_tiff(const Image& image, int fd) {
  // TIFFClose closes the descriptor it was given, so libtiff gets a duplicate and the caller's
  // stays open.
  const int copy = ::dup(fd);
  if (copy < 0) throw Error(std::strerror(errno));
  TIFF* tiff = TIFFFdOpen(copy, "output.tiff", "w");
  if (!tiff) {
    // When the open fails, libtiff has not taken over the copy, so it is closed here.
    platform::os().close(copy);
    throw Error("TIFF file could not be started");
  }
  const uint16_t c = uint16_t(image.channels);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, c);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, c >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // The default strip size is worked out from the width, samples and bits set above, so this has
  // to follow them.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  if (c == 2 || c == 4) {
    // Declares the extra channel as alpha whose colours have not been multiplied by it.
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  bool ok = true;
  for (uint32_t y = 0; ok && y < image.height; ++y)
    ok = TIFFWriteScanline(tiff, const_cast<uint8_t*>(image.row(y)), y, 0) >= 0;
  TIFFClose(tiff);  // flushes and closes the copy
  if (!ok) throw Error("TIFF scanline could not be written");
}

}  // namespace

std::optional<OutputFormat> output_format_for_extension(std::string_view extension) {
  std::string ext(extension);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can be.
  for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == "jpg" || ext == "jpeg") return OutputFormat::Jpeg;
  if (ext == "png") return OutputFormat::Png;
  if (ext == "gif") return OutputFormat::Gif;
  if (ext == "bmp") return OutputFormat::Bmp;
  if (ext == "tif" || ext == "tiff") return OutputFormat::Tiff;
  if (ext == "webp") return OutputFormat::WebP;
  return std::nullopt;
}

std::vector<uint8_t> encode_picture(const Image& image, OutputFormat format, int quality) {
  switch (format) {
    case OutputFormat::Jpeg:
      if (image.channels == 1 || image.channels == 3) return encode_jpeg(image, quality);
      return encode_jpeg(over_white(image), quality);
    case OutputFormat::Png: return encode_png(image);
    case OutputFormat::Gif: return encode_gif(image);
    case OutputFormat::Bmp: return encode_bmp(image);
    case OutputFormat::WebP: return encode_webp(image);
    case OutputFormat::Tiff: break;
  }
  // libtiff writes to a file: an anonymous one in memory, read back.
  const int fd = ::memfd_create("velvio-tiff", MFD_CLOEXEC);
  if (fd < 0) throw Error(std::strerror(errno));
  // Closes the memory file on every way out, including the throws below.
  struct Close {
    int fd;
    ~Close() { platform::os().close(fd); }
  } close_fd{fd};
  write_tiff(image, fd);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) throw Error(std::strerror(errno));
  Bytes out(size_t(size), 0);
  size_t done = 0;
  while (done < out.size()) {
    // pread takes its own offset, so the position that lseek left at the end does not matter.
    const ssize_t n = platform::os().pread(fd, out.data() + done, out.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error(std::strerror(n < 0 ? errno : EIO));
    done += size_t(n);
  }
  return out;
}

// Encoding finishes before the first byte is written, so a picture that cannot be encoded leaves
// the caller's file untouched.
void write_picture(const Image& image, OutputFormat format, int quality, int fd) {
  write_all(fd, encode_picture(image, format, quality));
}

}  // namespace velvio::image
