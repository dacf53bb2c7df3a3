#pragma once
// The small JPEG that cameras embed in the EXIF block (IFD1).
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace velvio::image {

// The (offset, length) of the JPEG that IFD1 of a TIFF block points to, offsets counted from the
// block's first byte; none when the block is malformed, has no IFD1 or no thumbnail.
std::optional<std::pair<uint32_t, uint32_t>> find_exif_thumbnail(std::span<const uint8_t> tiff);

// The embedded JPEG in the first bytes of a JPEG file: the first APP1 marker (FF E1) decides; when
// it is an "Exif" segment whose IFD1 thumbnail lies wholly inside `head`, its bytes; else none.
std::optional<std::span<const uint8_t>> embedded_exif_thumbnail(std::span<const uint8_t> head);

}  // namespace velvio::image
