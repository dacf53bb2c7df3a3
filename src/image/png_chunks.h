#pragma once
// The chunks of a PNG file, walked from the signature by their stated lengths. The walk reads only
// the eight bytes of each chunk's head, never past the file's size, and ends at IEND, at a chunk
// whose type is not four letters (a hole of a sparse file reads as zeros), at a chunk that runs
// past the end of the file, or after kMaxPngChunks chunks. Any thread; no state is kept.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "image/byte_source.h"
#include "platform/media_file.h"

namespace velvio::image {

inline constexpr size_t kMaxPngChunks = 1'000'000;
inline constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

struct PngChunk {
  std::string_view type;  // four letters, valid during the visit only
  uint64_t offset;        // of the chunk's length field
  uint64_t size;          // of the whole chunk: length, type, data and CRC
};

// Visits the chunks in file order, IEND included, while `visit` answers true. True when the walk
// reached IEND (the file is a whole PNG); false otherwise, also for a file without the signature.
// Throws Error when the file cannot be read.
bool walk_png_chunks(const platform::MediaFile& file, const std::function<bool(const PngChunk&)>& visit);
// The same over a decoder's source; bytes that cannot be read end the walk.
bool walk_png_chunks(const ByteSource& source, const std::function<bool(const PngChunk&)>& visit);

// The chunks that carry metadata rather than the picture: EXIF, text (XMP and raw profiles among
// them) and the time of the last change. Colour chunks (ICC profile, gamma) belong to the picture.
bool is_png_metadata_chunk(std::string_view type);

}  // namespace velvio::image
