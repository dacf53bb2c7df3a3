// The EXIF data of a picture file; see exif_container.h.
#include "image/exif_container.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace velvio::image {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr uint64_t kMaxPngChunkLength = 0x7fffffff;  // the largest the format allows
constexpr uint64_t kMaxMetadataBytes = 64ull << 20;  // metadata chunks copied, together

uint32_t big_endian_u32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool is_chunk_type(const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    const bool letter = (p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z');
    if (!letter) return false;
  }
  return true;
}

// The chunks the reader takes metadata from: the header, the text chunks (EXIF, IPTC and XMP as
// raw profiles) and the EXIF chunk.
bool holds_metadata(std::string_view type) {
  return type == "IHDR" || type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "eXIf";
}

// The signature, the metadata chunks of the file in their order, and an IEND chunk.
std::vector<uint8_t> png_metadata_copy(const utils::MediaFile& file) {
  std::vector<uint8_t> out(kPngSignature.begin(), kPngSignature.end());
  uint64_t offset = kPngSignature.size();
  for (size_t chunks = 0; chunks < kMaxPngChunks && offset + 12 <= file.size(); ++chunks) {
    std::array<uint8_t, 8> head{};
    if (file.read_at(offset, head) != head.size() || !is_chunk_type(head.data() + 4)) break;
    const uint64_t length = big_endian_u32(head.data());
    const std::string_view type(reinterpret_cast<const char*>(head.data() + 4), 4);
    if (length > kMaxPngChunkLength || length + 12 > file.size() - offset || type == "IEND") break;
    if (holds_metadata(type) && out.size() + length + 12 <= kMaxMetadataBytes) {
      const size_t at = out.size();
      out.resize(at + length + 12);
      if (file.read_at(offset, std::span(out).subspan(at)) != length + 12) {
        out.resize(at);
        break;
      }
    }
    offset += length + 12;
  }
  constexpr std::array<uint8_t, 12> kEnd{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  out.insert(out.end(), kEnd.begin(), kEnd.end());
  return out;
}

}  // namespace

Exiv2::ExifData read_container_exif(const utils::MediaFile& file) {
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
