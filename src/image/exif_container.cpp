// The EXIF data of a picture file; see exif_container.h.
#include "image/exif_container.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "image/png_chunks.h"

namespace velvio::image {
namespace {

constexpr uint64_t kMaxMetadataBytes = 64ull << 20;  // metadata chunks copied, together

// The chunks the reader takes metadata from: the header, the text chunks (EXIF, IPTC and XMP as
// raw profiles) and the EXIF chunk.
bool holds_metadata(std::string_view type) {
  return type == "IHDR" || type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "eXIf";
}

// The signature, the metadata chunks of the file in their order, and an IEND chunk.
std::vector<uint8_t> png_metadata_copy(const platform::MediaFile& file) {
  std::vector<uint8_t> out(kPngSignature.begin(), kPngSignature.end());
  walk_png_chunks(file, [&](const PngChunk& chunk) {
    if (!holds_metadata(chunk.type) || out.size() + chunk.size > kMaxMetadataBytes) return true;
    const size_t at = out.size();
    out.resize(at + chunk.size);
    if (file.read_at(chunk.offset, std::span(out).subspan(at)) == chunk.size) return true;
    out.resize(at);
    return false;
  });
  constexpr std::array<uint8_t, 12> kEnd{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  out.insert(out.end(), kEnd.begin(), kEnd.end());
  return out;
}

}  // namespace

Exiv2::ExifData read_container_exif(const platform::MediaFile& file) {
  const std::vector<uint8_t> start = file.read_head(kPngSignature.size());
  const bool png = std::string_view(reinterpret_cast<const char*>(start.data()), start.size()) == kPngSignature;
  // The reader reads the copy in place: it outlives the reader's image.
  const std::vector<uint8_t> copy = png ? png_metadata_copy(file) : std::vector<uint8_t>{};
  // Otherwise the container is recognised by its content; the reader opens the file checked by the caller.
  std::unique_ptr<Exiv2::Image> image(png ? Exiv2::ImageFactory::open(copy.data(), static_cast<long>(copy.size())).release()
                                          : Exiv2::ImageFactory::open(file.proc_path()).release());
  image->readMetadata();
  return image->exifData();
}

}  // namespace velvio::image
