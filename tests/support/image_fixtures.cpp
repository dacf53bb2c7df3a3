/*
 * Paints a four-colour test picture, encodes it in many formats and reads the colours back from a
 * decoded picture. The encoders take 8-bit interleaved samples and return the whole file as bytes;
 * they go through a library's memory writer, a temporary file or, for BMP, hand-written headers.
 * exif_tiff_block supplies the orientation data for both JPEG and HEIF. A test typically encodes a
 * picture, lets the code under test decode it, and compares quadrant_names or quadrant_alphas with
 * the expected order.
 */
#include "support/image_fixtures.h"

#include <gif_lib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/process.h"
#include "platform/file_io.h"

namespace velvio::test {

image::Image quadrant_picture(uint32_t width, uint32_t height) {
  image::Image img(width, height, 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // With an odd size the middle column and row go to the right and bottom: at width 5, columns
      // 0 and 1 are left and 2 to 4 are right.
      const bool right = x >= width / 2, bottom = y >= height / 2;
      const Rgb c = bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b);
    }
  }
  return img;
}

image::Image transparent_quadrants(uint32_t width, uint32_t height) {
  const image::Image rgb = quadrant_picture(width, height);
  image::Image img(width, height, 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const bool right = x >= width / 2, bottom = y >= height / 2;
      uint8_t* p = img.at(x, y);
      std::memcpy(p, rgb.at(x, y), 3);
      // Equal flags mean top-left or bottom-right, which are opaque; of the other two, the right
      // one is top-right (0) and the remaining one is bottom-left (128).
      p[3] = right == bottom ? 255 : right ? 0 : 128;
      if (p[3] == 0) p[0] = p[1] = p[2] = 0;
    }
  }
  return img;
}

std::vector<int> quadrant_alphas(const image::Image& picture) {
  std::vector<int> out;
  // Samples lie at one and three quarters of each side, far from the colour borders, so blur from
  // scaling or lossy coding hardly reaches them. In an 8 by 8 picture they are (2,2), (6,2), (2,6)
  // and (6,6).
  for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
    const uint8_t* p = picture.at(picture.width * uint32_t(fx) / 4, picture.height * uint32_t(fy) / 4);
    // Two channels mean grey plus alpha, so the alpha is the second sample there.
    out.push_back(picture.channels == 4 ? p[3] : picture.channels == 2 ? p[1] : 255);
  }
  return out;
}

std::vector<Rgb> quadrant_colours(const image::Image& picture) {
  // Converting first lets the loop read three samples per pixel whatever the channel count of the
  // input.
  auto rgb = image::to_rgb(picture);
  std::vector<Rgb> out;
  for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
    const uint8_t* p = rgb.at(rgb.width * uint32_t(fx) / 4, rgb.height * uint32_t(fy) / 4);
    out.push_back({p[0], p[1], p[2]});
  }
  return out;
}

bool near(Rgb a, Rgb e, int tolerance) {
  return std::abs(a.r - e.r) <= tolerance && std::abs(a.g - e.g) <= tolerance && std::abs(a.b - e.b) <= tolerance;
}

// Distance is the sum of the channel differences, and more than 150 from all four colours gives
// "other". For example, (200, 40, 30) is 55 + 40 + 30 = 125 from red and is named "red", while
// mid-grey (128, 128, 128) is 381 from white, its nearest, and becomes "other".
std::string colour_name(Rgb c) {
  const std::pair<const char*, Rgb> named[] = {{"red", kRed}, {"green", kGreen}, {"blue", kBlue}, {"white", kWhite}};
  const char* best = "?";
  int best_distance = 1 << 30;
  for (auto [name, ref] : named) {
    int d = std::abs(c.r - ref.r) + std::abs(c.g - ref.g) + std::abs(c.b - ref.b);
    if (d < best_distance) best_distance = d, best = name;
  }
  return best_distance <= 150 ? best : "other";
}

std::vector<std::string> quadrant_names(const image::Image& picture) {
  std::vector<std::string> out;
  for (Rgb c : quadrant_colours(picture)) out.push_back(colour_name(c));
  return out;
}

Bytes encode_png(const image::Image& picture) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = picture.width;
  png.height = picture.height;
  // Any channel count but 4 is declared as RGB, so the picture must have 3 or 4 channels.
  png.format = picture.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer libpng just reports the size needed; the second call does the writing. A
  // row stride of 0 means that the rows are packed without gaps.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, picture.pixels.data(), 0, nullptr))
    throw std::runtime_error(png.message);
  Bytes out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, picture.pixels.data(), 0, nullptr))
    throw std::runtime_error(png.message);
  // The second call sets size to the bytes really written, so the buffer is cut to that.
  out.resize(size);
  return out;
}

Bytes encode_png16(const image::Image& picture) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = picture.width;
  png.height = picture.height;
  png.format = PNG_FORMAT_LINEAR_RGB;
  std::vector<uint16_t> wide(picture.pixels.size());
  // Multiplying by 257 repeats the byte in both halves and spans the full range: 255 becomes 65535
  // and 128 becomes 32896 (0x8080).
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = uint16_t(picture.pixels[i] * 257);
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, wide.data(), 0, nullptr)) throw std::runtime_error(png.message);
  Bytes out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, wide.data(), 0, nullptr)) throw std::runtime_error(png.message);
  out.resize(size);
  return out;
}

// The writer keeps the address of `out` as its user data, so the vector must stay in place until
// the writer is closed.
GifFileType* open_gif_writer(Bytes& out) {
  struct Sink {
    static int write(GifFileType* gif, const GifByteType* data, int size) {
      auto* out = static_cast<Bytes*>(gif->UserData);
      out->insert(out->end(), data, data + size);
      // Returning the full size tells giflib that the write succeeded.
      return size;
    }
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&out, Sink::write, &error);
  if (!gif) throw std::runtime_error("EGifOpen failed");
  return gif;
}

Bytes encode_gif(const image::Image& picture) {
  Bytes out;
  int error = 0;
  GifFileType* gif = open_gif_writer(out);
  const Rgb palette[4] = {kRed, kGreen, kBlue, kWhite};
  GifColorType colours[4];
  for (int i = 0; i < 4; ++i)
    colours[i] = {GifByteType(palette[i].r), GifByteType(palette[i].g), GifByteType(palette[i].b)};
  // Index 4 is the transparent colour of pictures with alpha.
  const bool alpha = picture.channels == 4;
  // Colour maps have a power-of-two size, so five colours need 8 entries. The unused ones and
  // index 4 stay black, which matches the zeroed samples of transparent_quadrants.
  GifColorType entries[8] = {};
  std::copy(colours, colours + 4, entries);
  ColorMapObject* map = GifMakeMapObject(alpha ? 8 : 4, entries);
  // Transparency needs the GIF89a version, as the older one has no graphics control extension.
  EGifSetGifVersion(gif, alpha);
  EGifPutScreenDesc(gif, int(picture.width), int(picture.height), alpha ? 3 : 2, 0, map);
  if (alpha) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, 4};
    GifByteType block[4];
    // The control block applies to the image that follows it, so it must come before the image
    // descriptor.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(EGifGCBToExtension(&gcb, block)), block);
  }
  EGifPutImageDesc(gif, 0, 0, int(picture.width), int(picture.height), false, nullptr);
  std::vector<GifPixelType> line(picture.width);
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.at(x, y);
      int best = 0, best_distance = 1 << 30;
      for (int i = 0; i < 4; ++i) {
        int d = std::abs(p[0] - palette[i].r) + std::abs(p[1] - palette[i].g) + std::abs(p[2] - palette[i].b);
        if (d < best_distance) best_distance = d, best = i;
      }
      // GIF has no partial alpha: alpha 128 is written as the opaque nearest colour, and just
      // alpha 0 takes index 4.
      line[x] = GifPixelType(alpha && p[3] == 0 ? 4 : best);
    }
    EGifPutLine(gif, line.data(), int(picture.width));
  }
  // Closing writes the end of the file through the sink, so `out` is complete only after this
  // call.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

Bytes encode_webp(const image::Image& picture) {
  uint8_t* data = nullptr;
  const auto encode = picture.channels == 4 ? WebPEncodeLosslessRGBA : WebPEncodeLosslessRGB;
  size_t size = encode(picture.pixels.data(), int(picture.width), int(picture.height), int(picture.row_bytes()), &data);
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  // The buffer belongs to libwebp, so it is copied out and then given back with WebPFree.
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

Bytes encode_tiff(const image::Image& picture) {
  std::string name = (std::filesystem::temp_directory_path() / "velvio-fixture-XXXXXX").string();
  // mkstemp replaces the X's in place and creates the file, which reserves a unique name; TIFFOpen
  // then reopens it by path.
  int fd = mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  TIFF* tif = TIFFOpen(name.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, picture.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, picture.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(picture.channels));
  if (picture.channels == 4) {
    // Unassociated alpha says that the colour samples are not premultiplied, which is how the
    // picture holds them.
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, picture.height);
  for (uint32_t y = 0; y < picture.height; ++y) TIFFWriteScanline(tif, const_cast<uint8_t*>(picture.row(y)), y, 0);
  // Closing flushes the strip and the directory, so the file can be read back only afterwards.
  TIFFClose(tif);
  Bytes out = read_bytes(name);
  std::remove(name.c_str());
  return out;
}

Bytes encode_bmp(const image::Image& picture) {
  // BMP rows are padded to a multiple of 4 bytes: width 5 gives 15 bytes and a stride of 16, width
  // 4 gives 12 and needs no padding.
  const uint32_t stride = (picture.width * 3 + 3) & ~3u;
  const uint32_t data_size = stride * picture.height;
  // The headers take 14 + 40 = 54 bytes. Zero filling also sets the row padding and the fields not
  // written below, among them compression 0 (none).
  Bytes out(54 + data_size, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  put32(2, uint32_t(out.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, picture.width);
  put32(22, picture.height);
  out[26] = 1, out[28] = 24;
  put32(34, data_size);
  for (uint32_t y = 0; y < picture.height; ++y) {
    // The last picture row is stored first: with height 3, row 0 lands in stored row 2.
    uint8_t* row = out.data() + 54 + size_t(picture.height - 1 - y) * stride;
    for (uint32_t x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.at(x, y);
      // BMP stores each pixel as blue, green, red.
      row[x * 3] = p[2], row[x * 3 + 1] = p[1], row[x * 3 + 2] = p[0];
    }
  }
  return out;
}

Bytes encode_heif(const image::Image& picture, int orientation) {
  auto check = [](heif_error e) {
    if (e.code != heif_error_Ok) throw std::runtime_error(e.message);
  };
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  check(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder));
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_image* img = nullptr;
  check(heif_image_create(int(picture.width), int(picture.height), heif_colorspace_RGB,
                          picture.channels == 4 ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &img));
  check(heif_image_add_plane(img, heif_channel_interleaved, int(picture.width), int(picture.height), 8));
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  // libheif chooses the plane's stride, which can exceed the picture's row length, so rows are
  // copied one at a time.
  for (uint32_t y = 0; y < picture.height; ++y) std::memcpy(plane + size_t(y) * size_t(stride), picture.row(y), picture.row_bytes());
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = heif_orientation(orientation);
  heif_image_handle* handle = nullptr;
  check(heif_context_encode_image(ctx, img, encoder, options, &handle));
  // Orientation 1 means upright, so such files carry no EXIF. The block is attached to the encoded
  // image's handle and must be added before the context is written.
  if (orientation != 1) {
    Bytes exif = exif_tiff_block(orientation);
    check(heif_context_add_exif_metadata(ctx, handle, exif.data(), int(exif.size())));
  }
  struct Sink {
    static heif_error write(heif_context*, const void* data, size_t size, void* user) {
      auto* out = static_cast<Bytes*>(user);
      out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
      return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    }
  };
  Bytes out;
  heif_writer writer{1, Sink::write};
  check(heif_context_write(ctx, &writer, &out));
  heif_encoding_options_free(options);
  heif_image_handle_release(handle);
  heif_image_release(img);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
  return out;
}

// Offsets count from the start of this block. IFD0 starts at 8, right after the header, and
// orientation 0 leaves it empty rather than omitting it.
Bytes exif_tiff_block(int orientation, const std::optional<Bytes>& thumbnail) {
  Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&](uint32_t v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); };
  auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  const uint32_t entries0 = orientation ? 1 : 0;
  // Each IFD is a 2-byte count, 12 bytes per entry and a 4-byte link to the next. With an
  // orientation IFD1 starts at 8 + 2 + 12 + 4 = 26, without one at 14.
  const uint32_t ifd1 = 8 + 2 + 12 * entries0 + 4;
  put16(entries0);
  // The value is a 16-bit number in a 4-byte field, so two zero bytes follow it.
  if (orientation) put16(0x0112), put16(3), put32(1), put16(uint32_t(orientation)), put16(0);
  put32(thumbnail ? ifd1 : 0);
  if (thumbnail) {
    // The thumbnail follows IFD1 and its two entries: from 26 this gives 26 + 2 + 24 + 4 = 56.
    const uint32_t data_at = ifd1 + 2 + 2 * 12 + 4;
    put16(2);
    // These two entries hold the offset and the length of the thumbnail; tags must ascend within
    // an IFD.
    put16(0x0201), put16(4), put32(1), put32(data_at);
    put16(0x0202), put16(4), put32(1), put32(uint32_t(thumbnail->size()));
    put32(0);
    out.insert(out.end(), thumbnail->begin(), thumbnail->end());
  }
  return out;
}

namespace {
// The big-endian length counts its own two bytes but not the marker: a 6-byte identifier and a
// 26-byte block give 34, stored as 0x00 0x22. It has to fit in 16 bits, so identifier and payload
// together may take at most 65533 bytes.
Bytes app1(std::string_view id, std::span<const uint8_t> payload) {
  const size_t length = 2 + id.size() + payload.size();
  Bytes out(2 + length);
  out[0] = 0xFF, out[1] = 0xE1, out[2] = uint8_t(length >> 8), out[3] = uint8_t(length);
  std::memcpy(out.data() + 4, id.data(), id.size());
  std::memcpy(out.data() + 4 + id.size(), payload.data(), payload.size());
  return out;
}
}  // namespace

// The input needs at least its two-byte start marker; everything after that is copied unchanged
// behind the new segments.
Bytes with_exif(const Bytes& jpeg, int orientation, const std::optional<Bytes>& thumbnail, bool xmp_first) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  if (xmp_first) {
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>";
    // The explicit length keeps the terminating zero byte, which is part of the identifier;
    // without it the view would end before that byte. The same holds for the 6 bytes of "Exif"
    // below.
    Bytes seg = app1(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29), Bytes(xmp.begin(), xmp.end()));
    out.insert(out.end(), seg.begin(), seg.end());
  }
  Bytes seg = app1(std::string_view("Exif\0\0", 6), exif_tiff_block(orientation, thumbnail));
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

void write_bytes(const std::filesystem::path& path, std::span<const uint8_t> data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes read_bytes(const std::filesystem::path& path) { return platform::read_file_bytes(path); }

bool run_ffmpeg(const std::vector<std::string>& arguments) {
  platform::Command command("ffmpeg");
  // These options come before the caller's arguments and limit ffmpeg's messages to errors.
  command.args({"-hide_banner", "-loglevel", "error"});
  for (const auto& a : arguments) command.arg(a);
  return command.output().success();
}

}  // namespace velvio::test
