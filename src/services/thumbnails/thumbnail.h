#pragma once
// Thumbnails (JPEG fitting 300 x 300) and previews (JPEG fitting 1600 x 1600) of photos, and
// thumbnails of videos (one frame two seconds in, 300 pixels wide). Plain functions without
// catalogue access: the caller names the source and the destination and records the outcome.
// Every file is written beside its destination and renamed into place, so a reader never sees
// a half-written picture.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"

namespace velvio::services {

inline constexpr uint32_t kThumbnailBox = 300;
inline constexpr uint32_t kPreviewBox = 1600;
inline constexpr int kThumbnailQuality = 75;
inline constexpr int kPreviewQuality = 85;

// ffmpeg, the last resort for a photo that no decoder of ours reads, is bounded: a crafted file
// (a huge sparse one, a header that claims billions of pixels) could keep it busy for minutes.
// It decodes at most the pixels that our own decoders may hold at once, and is stopped after this
// long. A file it could not convert is not given to it again until the file changes.
inline constexpr std::chrono::milliseconds kPhotoFfmpegTimeLimit{30000};
// For tests: a shorter limit while the object lives.
class ScopedPhotoFfmpegTimeLimit {
 public:
  explicit ScopedPhotoFfmpegTimeLimit(std::chrono::milliseconds limit);
  ~ScopedPhotoFfmpegTimeLimit();
  ScopedPhotoFfmpegTimeLimit(const ScopedPhotoFfmpegTimeLimit&) = delete;
  ScopedPhotoFfmpegTimeLimit& operator=(const ScopedPhotoFfmpegTimeLimit&) = delete;
};

// By the extension (any letter case), as image/formats knows them: a format that one of our
// decoders reads (jpg, png, heic, ...; camera raw is not among them).
bool is_supported_image(const std::filesystem::path& path);
// heic, heif.
bool is_heic_file(const std::filesystem::path& path);
// Any video format, catalogued or not (mp4, mov, ..., m4v, 3gp, mts, m2ts).
bool is_video_file(const std::filesystem::path& path);
// By content: the file's first bytes are FF D8 FF.
bool is_jpeg_file(const std::filesystem::path& path);

// ffmpeg's -vf text that fits a photo with the given EXIF orientation into the thumbnail box and
// turns it upright; preview_filter likewise for the preview box.
std::string thumbnail_filter(int orientation);
std::string preview_filter(int orientation);

// A JPEG decoded at the largest DCT reduction (1/8, 1/4, 1/2) that keeps its longer side above
// `target`, as RGB. Throws Error.
image::Image decode_scaled_jpeg(const std::filesystem::path& path, uint32_t target);

// Fits the picture into a box x box square, turns it upright by the EXIF orientation and returns
// its JPEG bytes. Throws Error.
std::vector<uint8_t> render_jpeg(const image::Image& decoded, uint32_t box, int orientation, int quality);

// The JPEG as a "data:image/jpeg;base64,..." text that an image element shows directly.
std::string jpeg_data_url(std::span<const uint8_t> jpeg);

// One JPEG photo decoded once for both its thumbnail and its preview: at the preview's scale, by
// whichever of the two asks first. The thumbnail is made from it, shrunk to the scale of the 1/8
// reduced decode that the thumbnail alone would use: that decode keeps only each 8 x 8 block's
// mean, which the shrunk picture gives within rounding when the preview's decode is reduced too
// (at full size the colour planes are smoothed differently). So a camera's or a phone's photo
// (long side above 3,200 pixels) is decoded once, its entropy decoding, most of a decode's cost,
// paid once. Held by one item's work on one thread.
class SharedDecode {
 public:
  // The picture at the preview's scale, decoded on the first call. Throws the decode's Error, on
  // later calls too (without decoding again).
  const image::Image& at_preview_scale(const std::filesystem::path& source);
  // The picture at the thumbnail's scale, shrunk from the one above; none for a photo so small
  // that the preview's decode is not reduced or the thumbnail's own would be reduced less than
  // 1/8 (that decode is cheap then). Throws as at_preview_scale.
  std::optional<image::Image> at_thumbnail_scale(const std::filesystem::path& source);

 private:
  struct Reductions {
    uint32_t thumbnail = 1;  // the thumbnail's own decode: 8, 4, 2 or 1
    uint32_t preview = 1;
  };
  const Reductions& reductions(const std::filesystem::path& source);

  std::optional<Reductions> reductions_;
  std::optional<image::Image> picture_;
  std::optional<std::string> failure_;
};

// Makes the thumbnail of a photo: ffmpeg first for HEIC/HEIF, then the embedded EXIF thumbnail
// (orientation 1, not forced), the scaled JPEG decode, the full decode, ffmpeg, and finally the
// placeholder. An existing destination is kept unless `force`. Throws Error with the failure text.
// Here and below, ffmpeg is looked for in `bin_dir` first (the state's ffmpeg folder). With
// `shared`, a JPEG is decoded through it, once for the thumbnail and the preview together.
void generate_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination, bool force,
                        const std::optional<std::filesystem::path>& bin_dir, SharedDecode* shared = nullptr);

// Makes the preview of a photo by the same paths without the embedded thumbnail and without the
// placeholder. An existing destination is always kept. Throws Error.
void generate_preview(const std::filesystem::path& source, const std::filesystem::path& destination,
                      const std::optional<std::filesystem::path>& bin_dir, SharedDecode* shared = nullptr);

// Writes the 300 x 225 placeholder picture. Throws Error("Failed to save placeholder thumbnail: ...").
void make_placeholder_thumbnail(const std::filesystem::path& destination);
// The placeholder thumbnail as that file reads back, decoded once.
const image::Image& stored_placeholder_thumbnail();

// Makes the thumbnail of a video with up to three ffmpeg runs (seek before the input, seek after
// it, first frame), else the placeholder. An existing destination is kept. Throws Error.
void generate_video_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination,
                              const std::optional<std::filesystem::path>& bin_dir);

}  // namespace velvio::services
