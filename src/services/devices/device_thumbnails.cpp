// Device thumbnails: the copy into a private folder, the stream choice, ffmpeg, and libheif for
// the HEIC photos that ffmpeg cannot read.
#include "services/devices/device_thumbnails.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "image/decode.h"
#include "image/orientation.h"
#include "platform/process.h"
#include "platform/temp_folder.h"
#include "services/devices/device_browse.h"
#include "services/devices/devices_ios.h"
#include "services/thumbnails/thumbnail.h"
#include "platform/file_io.h"
#include "utils/utf8.h"
#include "platform/system.h"

namespace velvio::services {
namespace dev = platform::devices;
namespace fs = std::filesystem;
namespace {

using log::target::kIos;
// In bytes: a copy of 999 is refused, one of 1000 goes on.
constexpr uint64_t kSmallestDownload = 1000;
constexpr size_t kSmallestJpeg = 100;
constexpr int kFallbackQuality = 90;  // close to ffmpeg's -q:v 2

// The whole text must be the number: from_chars stops at the first character it cannot use, so
// "12x" or "12 " ends short of the text's end and gives none. Empty text and values too large for
// T give none too.
template <typename T>
std::optional<T> parse_whole(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Cuts after the last dot and lowers the rest, so "IMG_0001.HEIC" gives "heic". A path without a
// dot comes back whole, in lower case.
std::string extension_of(std::string_view path) {
  const size_t dot = path.rfind('.');
  return utils::lower_utf8(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

// The exit status is not looked at: whatever ffprobe printed is parsed, and output without a
// usable line ends as stream 0, the same answer as when ffprobe cannot be started. A bad probe
// therefore does not end the request by itself.
ChosenStream probe_streams(const fs::path& input, const std::optional<fs::path>& bin_dir) {
  platform::ProcessOutput out;
  try {
    out = platform::new_hidden_command("ffprobe", bin_dir)
              .args({"-v", "error", "-select_streams", "v", "-show_entries", "stream=index,width,height", "-of", "csv=p=0"})
              .arg(input.string())
              .output();
  } catch (const platform::SpawnError& e) {
    log::warn(kIos, "ffprobe cannot be started ({}); using stream 0", e.what());
    return {};
  }
  return choose_picture_stream(utils::lossy_utf8(out.standard_output));
}

// The HEIC or HEIF photo through libheif, fitted and turned upright like the library's thumbnails.
std::vector<uint8_t> heif_thumbnail(const fs::path& input) {
  try {
    const image::Image decoded = image::decode_image_file(input);
    // The orientation is read from the file separately and handed to the renderer, because the
    // decoded image and the turn it needs are two arguments there.
    return render_jpeg(decoded, kThumbnailBox, image::read_exif_orientation(input), kFallbackQuality);
  } catch (const std::exception& e) {
    log::error(kIos, "libheif cannot make the thumbnail: {}", full_message(e));
    throw Error("Failed to decode HEIC image", {e.what()});
  }
}

// ffmpeg's picture, or none when it failed on a HEIC photo, which libheif then reads instead.
std::optional<std::vector<uint8_t>> ffmpeg_thumbnail(const fs::path& input, const fs::path& output, int stream,
                                                     bool heic, const std::optional<fs::path>& bin_dir) {
  platform::ProcessOutput out;
  try {
    out = platform::new_hidden_command("ffmpeg", bin_dir)
              .args({"-y", "-i"})
              .arg(input.string())
              .args({"-map"})
              .arg(fmt::format("0:v:{}", stream))
              .args({"-vf"})
              .arg(fmt::format("scale={}:{}:force_original_aspect_ratio=decrease", kThumbnailBox, kThumbnailBox))
              .args({"-frames:v", "1", "-pix_fmt", "yuvj420p", "-q:v", "2", "-f", "mjpeg"})
              .arg(output.string())
              .output();
  } catch (const platform::SpawnError& e) {
    // The input file is left in place on this path and on the other HEIC return below, because
    // heif_thumbnail reads it next.
    if (heic) {
      log::info(kIos, "ffmpeg cannot be started ({}); decoding HEIC with libheif", e.what());
      return std::nullopt;
    }
    throw Error("Failed to execute ffmpeg", {e.what()});
  }
  std::error_code ec;
  if (!out.success()) {
    const std::string text = out.error_text();
    // A failed run may leave a partial picture behind. Errors of these removals go into ec and are
    // ignored, since the caller's temporary folder is removed with its contents anyway.
    platform::os().remove(output, ec);
    if (heic) {
      log::info(kIos, "ffmpeg cannot read this HEIC photo; decoding with libheif");
      return std::nullopt;
    }
    platform::os().remove(input, ec);
    log::error(kIos, "ffmpeg thumbnail creation failed: {}", text);
    throw Error(fmt::format("ffmpeg failed: {}", text));
  }
  // ffmpeg has finished with the photo and no fallback follows a successful run, so the copy can
  // go before the result is read.
  platform::os().remove(input, ec);
  std::vector<uint8_t> jpeg;
  try {
    jpeg = platform::read_file_bytes(output);
  } catch (const std::exception& e) {
    throw Error("Failed to read thumbnail JPEG", {e.what()});
  }
  platform::os().remove(output, ec);
  return jpeg;
}

}  // namespace

// Reads one line at a time, with or without a carriage return, and skips lines with fewer than
// three fields or a field that is not a whole number; fields after the third are ignored. For
// "0,512,512" and then "1,4032,3024" the counts are 262144 and 12192768, so stream 1 is chosen.
ChosenStream choose_picture_stream(std::string_view text) {
  ChosenStream chosen;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      const size_t comma = line.find(',', start);
      fields.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (fields.size() < 3) continue;
    const auto index = parse_whole<int32_t>(fields[0]);
    const auto width = parse_whole<int64_t>(fields[1]);
    const auto height = parse_whole<int64_t>(fields[2]);
    if (!index || !width || !height) continue;
    const int64_t pixels = *width * *height;
    log::info(kIos, "Stream {}: {}x{} ({} pixels)", *index, *width, *height, pixels);
    // Strictly greater keeps the earlier stream on a tie. As the count starts at 0, a stream of 0
    // pixels never replaces the default.
    if (pixels > chosen.pixels) chosen = {*index, pixels};
  }
  return chosen;
}

// Copies the photo, checks the copy, probes it, converts it and checks the JPEG before encoding it
// as text. Each step relies on the one before, and a failed check throws, so no partial picture is
// returned.
std::string get_ios_thumbnail(dev::IosClient& client, const std::string& udid, const std::string& device_path,
                              const std::optional<fs::path>& bin_dir) {
  const std::string ext = extension_of(device_path);
  // Checked before the device is opened for the copy, so a video or unknown type costs no
  // transfer.
  if (ios_media_type(ext) != "photo") throw Error("Thumbnails only supported for photos");
  const bool heic = ext == "heic" || ext == "heif";
  log::info(kIos, "Getting iOS thumbnail for: {} (heic={})", device_path, heic);

  // Everything of this request lives in its own private folder, which goes with it.
  const platform::TempFolder folder("velvio-thumbs");
  // Thread id and nanosecond clock together form the file names. The input keeps the photo's
  // extension, while the output always ends in ".jpg".
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      platform::os().now().time_since_epoch())
                      .count();
  const std::string tag = fmt::format("ThreadId({})", static_cast<long>(gettid()));
  const fs::path input = folder / fmt::format("input_{}_{}.{}", tag, ns, ext);
  const fs::path output = folder / fmt::format("output_{}_{}.jpg", tag, ns);

  log::info(kIos, "Downloading file for thumbnail: {}", device_path);
  // The four texts are the error messages for opening the device file and for creating, writing
  // and syncing the local one. The returned byte count is what the next two checks compare
  // against.
  const uint64_t bytes =
      copy_ios_file(client, udid, device_path, input.string(),
                    {"Failed to open file: {}", "Failed to create temp image file", "Failed to write image data",
                     "Failed to sync image file"});
  if (bytes < kSmallestDownload) throw Error(fmt::format("File too small: {} bytes for {}", bytes, device_path));
  log::info(kIos, "Read {} bytes ({:.2f} MB) from {}", bytes, static_cast<double>(bytes) / 1048576.0, device_path);
  const auto written = platform::file_metadata(input.string());
  // A file whose metadata cannot be read counts as 0 bytes. At least 1000 were reported by this
  // point, so that case fails the comparison below as well.
  const uint64_t size = written ? static_cast<uint64_t>(written->st_size) : 0;
  if (size != bytes) throw Error(fmt::format("Image file write incomplete: expected {} bytes, wrote {}", bytes, size));

  log::info(kIos, "Running ffmpeg to create thumbnail ({} bytes, {}): {}", bytes, ext, input.string());
  const ChosenStream stream = probe_streams(input, bin_dir);
  log::info(kIos, "Using stream {} (largest with {} pixels)", stream.index, stream.pixels);
  auto jpeg = ffmpeg_thumbnail(input, output, stream.index, heic, bin_dir);
  // None comes back only for HEIC and HEIF; for other photos ffmpeg_thumbnail either returns bytes
  // or throws. The libheif result then passes the same checks as ffmpeg's.
  if (!jpeg) jpeg = heif_thumbnail(input);
  // This size check must stay ahead of the next line, which reads the first two bytes without
  // looking at the length.
  if (jpeg->size() < kSmallestJpeg) throw Error(fmt::format("ffmpeg produced invalid output ({} bytes)", jpeg->size()));
  // A JPEG begins with the start-of-image marker FF D8.
  if ((*jpeg)[0] != 0xFF || (*jpeg)[1] != 0xD8) throw Error("ffmpeg output is not a valid JPEG");
  log::info(kIos, "Thumbnail generated: {} bytes", jpeg->size());
  return jpeg_data_url(*jpeg);
}

std::string get_device_thumbnail(dev::IosClient& client, const std::string& device_id, const std::string& object_id,
                                 const std::optional<fs::path>& bin_dir) {
  log::debug(log::target::kDevice, "get_device_thumbnail called for device={}, object={}", device_id, object_id);
  if (!is_ios_device_id(device_id)) {
    throw Error("Device thumbnails not yet implemented - select files by name and import to see thumbnails");
  }
  // Drops the four characters of "ios:", leaving the UDID. The id check above has to come first,
  // as substr throws on a text shorter than four characters.
  return get_ios_thumbnail(client, device_id.substr(4), object_id, bin_dir);
}

}  // namespace velvio::services
