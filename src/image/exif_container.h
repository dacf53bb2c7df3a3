#pragma once
// The EXIF data of a picture file as the EXIF reader (exiv2) finds it in its container. A PNG keeps
// its metadata in chunks, and the reader's own walk of them steps through whatever follows the
// signature 12 bytes at a time for as long as the file lasts (a sparse file of gigabytes takes
// minutes). So a PNG reaches the reader as a copy of only its metadata chunks, found by a walk of
// our own that ends at IEND, at a chunk whose type is not four letters (a hole reads as zeros), at a
// chunk that runs past the file's size, or after kMaxPngChunks chunks (image/png_chunks.h).
//
// init_exif_reader (image/orientation.h) must have run. Any thread; no state is kept.
#include <exiv2/exiv2.hpp>

#include <cstddef>

#include "image/png_chunks.h"
#include "platform/media_file.h"

namespace velvio::image {

// Throws what the reader throws for a file it cannot read.
Exiv2::ExifData read_container_exif(const platform::MediaFile& file);

}  // namespace velvio::image
