#pragma once
// The media formats the program knows, in one table: for each, the file-name extensions that
// mark it, whether it is a photo or a video, whether the scanner catalogues it, how its first
// bytes are recognised (where we check them) and which of our decoders reads it. Every "what
// kind of file is this?" question, by name or by content, is answered here.
// The table is constant: every function here may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velvio::image {

// Our decoders, one per format they read; Unknown means none of them.
enum class Format { Unknown, Jpeg, Png, Gif, WebP, Tiff, Bmp, Heif };

enum class MediaKind { Photo, Video };

// Every content check below looks at no more than the file's first 16 bytes.
inline constexpr size_t kSniffBytes = 16;

struct MediaFormat {
  std::string_view name;  // "JPEG", "HEIF", "Matroska", ...
  MediaKind kind;
  // Lower case, without the dot, separated by single spaces: "jpg jpeg".
  std::string_view extensions;
  // The scanner catalogues files with these extensions. A few video containers are not
  // catalogued, yet a catalogued file of theirs is still thumbnailed as a video.
  bool catalogued;
  // True when the file's first bytes are this format's signature; null for formats whose
  // content we do not check (they are known by their extension only).
  bool (*sniff)(std::span<const uint8_t> head);
  // The decoder that reads it; Unknown for camera raw and videos, whose pictures come from ffmpeg.
  Format decoder;

  bool has_extension(std::string_view extension) const;
};

// Every row, in the order the signatures are tried.
std::span<const MediaFormat> media_formats();

// The lower-cased text after the last dot of the path's last component: "JPG" for
// "/p/IMG.JPG" gives "jpg", "name." gives "". None when the component has no dot, or only a
// leading one (".jpg" is a hidden file's name), or when the extension is not valid UTF-8.
std::optional<std::string> extension_of(std::string_view path);

// The row of the path's extension (letter case ignored), or null.
const MediaFormat* format_for_path(std::string_view path);

// The row whose signature the first bytes carry (kSniffBytes are enough), or null.
const MediaFormat* sniff_format(std::span<const uint8_t> head);
// The same for a file's first bytes. Throws Error when the file cannot be read.
const MediaFormat* sniff_file(const std::filesystem::path& path);

// The decoder of a row; Unknown for none.
inline Format decoder_for(const MediaFormat* format) { return format ? format->decoder : Format::Unknown; }

// The major brand of an ISO base media file (its first box is "ftyp"): "isom", "heic", ...
// None for other content.
std::optional<std::string_view> iso_media_brand(std::span<const uint8_t> head);

}  // namespace velvio::image
