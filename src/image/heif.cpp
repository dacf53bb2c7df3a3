// HEIF and HEIC through libheif. Its own rotation and mirroring (irot, imir) stay off: the EXIF
// orientation is applied afterwards, as for every other format.
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <optional>

#include "image/codecs.h"
#include "image/heif.h"
#include "core/error.h"
#include "platform/media_file.h"

namespace velvio::image::codecs {
namespace {

void check(heif_error error) {
  if (error.code != heif_error_Ok) throw Error(error.message ? error.message : "HEIF decoding failed");
}

// Owns one libheif object and frees it with the matching call.
template <typename T, auto Free>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p) Free(p);
  }
};

// libheif sizes what it decodes by the coded stream, which may claim any size whatever the boxes
// say. It may decode no side longer than the picture's own by more than one coded tile (the last
// tiles of a grid picture overhang it, and a picture is coded in whole blocks), so a small file
// cannot make it allocate gigabytes outside the picture's share of the decode budget.
constexpr int kCodedOverhang = 4096;
// libheif's own limit, which it keeps while reading the boxes: the one above never loosens it.
constexpr int kLibheifSideLimit = 32768;

void init_heif() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

}  // namespace

Image decode_heif(const ByteSource& source, uint64_t max_pixels) {
  init_heif();

  Owned<heif_context, heif_context_free> context{heif_context_alloc()};
  if (!context.p) throw Error("HEIF context could not be created");
  if (const platform::MediaFile* file = source.file()) {
    // libheif reads the boxes it needs from the file itself, through the name of the open file.
    check(heif_context_read_from_file(context.p, file->proc_path().c_str(), nullptr));
  } else {
    check(heif_context_read_from_memory_without_copy(context.p, source.memory().data(), source.memory().size(), nullptr));
  }
  Owned<heif_image_handle, heif_image_handle_release> handle;
  check(heif_context_get_primary_image_handle(context.p, &handle.p));
  const int declared_width = std::max(heif_image_handle_get_width(handle.p), 0);
  const int declared_height = std::max(heif_image_handle_get_height(handle.p), 0);
  PixelBudget::Lease lease = reserve_pixels(uint64_t(declared_width), uint64_t(declared_height), max_pixels);
  // libheif refuses a side from this limit on.
  heif_context_set_maximum_image_size_limit(
      context.p, std::min(std::max(declared_width, declared_height) + kCodedOverhang + 1, kLibheifSideLimit));

  Owned<heif_decoding_options, heif_decoding_options_free> options{heif_decoding_options_alloc()};
  options.p->ignore_transformations = 1;
  Owned<heif_image, heif_image_release> decoded;
  const bool alpha = heif_image_handle_has_alpha_channel(handle.p);
  check(heif_decode_image(handle.p, &decoded.p, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.p));

  int width = heif_image_get_width(decoded.p, heif_channel_interleaved);
  int height = heif_image_get_height(decoded.p, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(decoded.p, heif_channel_interleaved, &stride);
  if (!plane || width <= 0 || height <= 0) throw Error("HEIF picture has no pixels");
  if (width != declared_width || height != declared_height) {
    // The stream decoded to another size than the boxes said: the share is taken again for the size
    // the picture has (the first given back before, so that it never waits while holding one).
    lease = {};
    lease = reserve_pixels(uint64_t(width), uint64_t(height), max_pixels);
  }
  Image picture(uint32_t(width), uint32_t(height), alpha ? 4 : 3);
  picture.budget = std::move(lease);
  for (int y = 0; y < height; ++y)
    std::memcpy(picture.row(uint32_t(y)), plane + size_t(y) * size_t(stride), picture.row_bytes());
  return picture;
}

}  // namespace velvio::image::codecs

namespace velvio::image {

namespace {

// The primary image of a HEIF file, read from its boxes without decoding; false when the file
// cannot be read.
struct PrimaryImage {
  codecs::Owned<heif_context, heif_context_free> context{heif_context_alloc()};
  codecs::Owned<heif_image_handle, heif_image_handle_release> handle;

  bool open(const std::filesystem::path& path) {
    codecs::init_heif();
    std::optional<platform::MediaFile> file;
    try {
      file = platform::MediaFile::open(path);
    } catch (const std::exception&) {
      return false;
    }
    return context.p && heif_context_read_from_file(context.p, file->proc_path().c_str(), nullptr).code == heif_error_Ok &&
           heif_context_get_primary_image_handle(context.p, &handle.p).code == heif_error_Ok;
  }
};

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> heif_dimensions(const std::filesystem::path& path) {
  PrimaryImage image;
  if (!image.open(path)) return std::nullopt;
  const int width = heif_image_handle_get_width(image.handle.p), height = heif_image_handle_get_height(image.handle.p);
  if (width <= 0 || height <= 0) return std::nullopt;
  return std::pair{uint32_t(width), uint32_t(height)};
}

std::optional<uint32_t> heif_bits_per_sample(const std::filesystem::path& path) {
  PrimaryImage image;
  if (!image.open(path)) return std::nullopt;
  const int bits = heif_image_handle_get_luma_bits_per_pixel(image.handle.p);
  if (bits <= 0) return std::nullopt;
  return uint32_t(bits);
}

std::optional<std::vector<uint8_t>> heif_exif_block(const std::filesystem::path& path) {
  PrimaryImage image;
  if (!image.open(path)) return std::nullopt;
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(image.handle.p, "Exif", &id, 1) < 1) return std::nullopt;
  std::vector<uint8_t> item(heif_image_handle_get_metadata_size(image.handle.p, id));
  if (item.size() < 4 || heif_image_handle_get_metadata(image.handle.p, id, item.data()).code != heif_error_Ok)
    return std::nullopt;
  // The item starts with the big-endian offset of the TIFF header after these four bytes.
  const uint64_t offset = uint64_t(item[0]) << 24 | uint64_t(item[1]) << 16 | uint64_t(item[2]) << 8 | item[3];
  if (4 + offset >= item.size()) return std::nullopt;
  return std::vector<uint8_t>(item.begin() + 4 + std::ptrdiff_t(offset), item.end());
}

}  // namespace velvio::image
