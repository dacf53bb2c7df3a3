// GIF through giflib: the first frame, placed on the logical screen. With a transparent colour the
// picture is RGBA, and pixels outside the frame or of that colour are transparent; without one it
// is RGB, and pixels outside the frame are black.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "image/codecs.h"

namespace velvio::image::codecs {
namespace {

// Serves as giflib's user data for one decode. It only refers to the source, so both must outlive
// the GIF handle; offset is the position of the next byte to read.
struct Reader {
  const ByteSource& source;
  uint64_t offset = 0;
};

// Near the end of the source this returns fewer bytes than asked for, and giflib treats a short
// count as a failed read. A negative length counts as zero.
int read_from_source(GifFileType* gif, GifByteType* out, int length) {
  auto* reader = static_cast<Reader*>(gif->UserData);
  const size_t n = reader->source.read_at(reader->offset, std::span<uint8_t>(out, size_t(std::max(length, 0))));
  reader->offset += n;
  return int(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// GifErrorString returns null for a code it does not know, hence the fallback text.
Error gif_error(int code) {
  const char* text = GifErrorString(code);
  return Error(fmt::format("GIF decoding failed: {}", text ? text : "unknown error"));
}

}  // namespace

Image decode_gif(const ByteSource& source, uint64_t max_pixels) {
  Reader reader{source};
  int error = 0;
  // DGifOpen already reads the header through the callback, so the reader must be ready before
  // this call. Being declared first, it is also destroyed after the handle.
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, read_from_source, &error));
  if (!gif) throw gif_error(error);
  // The share is reserved before the canvas is allocated, so an oversized screen is refused before
  // it costs memory.
  PixelBudget::Lease lease =
      reserve_pixels(uint64_t(std::max(gif->SWidth, 0)), uint64_t(std::max(gif->SHeight, 0)), max_pixels);
  // The samples start at zero, so a pixel that no frame row writes keeps alpha 0.
  Image canvas(uint32_t(gif->SWidth), uint32_t(gif->SHeight), 4);
  int transparent = NO_TRANSPARENT_COLOR;

  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) throw gif_error(gif->Error);
    if (record == TERMINATE_RECORD_TYPE) throw Error("GIF holds no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) throw gif_error(gif->Error);
      // The block's first byte is its length and the data follows it, so the fields are parsed
      // from block + 1.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be read up to the null that ends them, or the next record
      // type would be read from the middle of the extension.
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) throw gif_error(gif->Error);
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) throw gif_error(gif->Error);
    const GifImageDesc& desc = gif->Image;
    // The frame's own colour table takes precedence over the screen's.
    const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!colours) throw Error("GIF has no colour table");
    if (desc.Width <= 0 || desc.Height <= 0) throw Error("GIF frame has no pixels");
    check_pixel_limit(uint64_t(desc.Width), uint64_t(desc.Height), max_pixels);

    std::vector<GifPixelType> line(size_t(desc.Width));
    // Clips to the screen: with Left 5, Width 10 and a screen 12 wide, x 0 to 6 land in columns 5
    // to 11 and the rest are dropped.
    auto put_row = [&](int y) {
      int cy = desc.Top + y;
      if (cy < 0 || cy >= gif->SHeight) return;
      for (int x = 0; x < desc.Width; ++x) {
        int cx = desc.Left + x;
        int index = line[size_t(x)];
        if (cx < 0 || cx >= gif->SWidth || index == transparent || index >= colours->ColorCount) continue;
        const GifColorType& c = colours->Colors[index];
        uint8_t* p = canvas.at(uint32_t(cx), uint32_t(cy));
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    };
    if (desc.Interlace) {
      // Interlaced rows arrive in four passes. For a height of 10: 0, 8, then 4, then 2, 6, then
      // 1, 3, 5, 7, 9.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) throw gif_error(gif->Error);
          put_row(y);
        }
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) throw gif_error(gif->Error);
        put_row(y);
      }
    }
    Image picture = transparent == NO_TRANSPARENT_COLOR ? to_rgb(std::move(canvas)) : std::move(canvas);
    // The lease is attached last because to_rgb may hand back a different Image.
    picture.budget = std::move(lease);
    return picture;
  }
}

}  // namespace velvio::image::codecs
