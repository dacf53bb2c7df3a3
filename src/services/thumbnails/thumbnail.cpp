/*
 * Turns photos and videos into thumbnail and preview JPEGs by trying several ways in turn. A
 * photo's source is checked first; then come ffmpeg for HEIC, the embedded thumbnail or a scaled
 * decode for JPEG, the full decoder, and ffmpeg as the last resort. The first way that gives a
 * picture ends the call, and a failed one passes on to the next. When all fail, a thumbnail
 * becomes a placeholder while a preview throws. SharedDecode lets one JPEG decode serve both
 * sizes, and a process-wide record of ffmpeg failures spares repeated runs on the same photo.
 */
#include "services/thumbnails/thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "image/decode.h"
#include "image/exif_thumbnail.h"
#include "image/formats.h"
#include "image/jpeg.h"
#include "image/orientation.h"
#include "image/pixel_budget.h"
#include "image/placeholder.h"
#include "image/resample.h"
#include "platform/process.h"
#include "platform/temp_folder.h"
#include "core/error.h"
#include "platform/file_io.h"
#include "platform/media_file.h"
#include "platform/system.h"

namespace velvio::services {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// The embedded EXIF thumbnail lies in the first APP1 segment, well inside the first 128 KiB.
constexpr size_t kExifScanBytes = 131072;
// How far into a video its picture is taken, kept as text because it goes straight into ffmpeg's
// arguments.
constexpr const char* kVideoSeekSeconds = "2";

// The file's metadata (stat, links followed), or none when it cannot be read.
std::optional<struct stat> metadata(const fs::path& path) {
  struct stat st {};
  if (platform::os().stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Below one second the text is in milliseconds, from there on in seconds: 12.5 ms gives "12.50ms"
// and 1500 ms gives "1.500s".
std::string elapsed_since(Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return ms < 1000 ? fmt::format("{:.2f}ms", ms) : fmt::format("{:.3f}s", ms / 1000);
}

std::string file_name_of(const fs::path& path) { return path.filename().string(); }

// ffmpeg reads a link with a plain name to the source and writes a plain-named JPEG in a private
// folder, so that no file name can act as an ffmpeg pattern ("%d") or option; the finished
// picture is then checked and moved into place.
class FfmpegScratch {
 public:
  // The link keeps the source's extension, so a photo named "a%d.heic" is read as "input.heic".
  // Throws when the link cannot be made.
  explicit FfmpegScratch(const fs::path& source) : folder_("velvio-ffmpeg") {
    input_ = folder_ / ("input." + image::extension_of(source.native()).value_or(""));
    output_ = folder_ / "output.jpg";
    std::error_code ec;
    // The link's target must be absolute: a relative one would be looked up from the scratch
    // folder, not from the working directory.
    if (platform::os().symlinkat(fs::absolute(source, ec).c_str(), AT_FDCWD, input_.c_str()) != 0)
      throw Error(fmt::format("Failed to link {} for ffmpeg", source.string()), {std::strerror(errno)});
  }
  const fs::path& input() const { return input_; }
  const fs::path& output() const { return output_; }
  // ffmpeg left a file with content.
  bool has_output() const {
    auto st = metadata(output_);
    return st && st->st_size > 0;
  }
  // The result is ignored, since there may be no file to remove.
  void discard_output() const { platform::os().unlink(output_.c_str()); }

 private:
  platform::TempFolder folder_;
  fs::path input_, output_;
};

// Set by ScopedPhotoFfmpegTimeLimit and read by whichever threads convert photos, hence atomic. It
// holds a plain count of milliseconds.
std::atomic<std::chrono::milliseconds::rep> photo_ffmpeg_time_limit{kPhotoFfmpegTimeLimit.count()};

// The most pixels ffmpeg may decode: as many as the decode budget of our own decoders holds.
const std::string kFfmpegMaxPixels = std::to_string(image::kDecodeBudgetBytes / image::kPeakBytesPerPixel);

// The photos that ffmpeg could not convert, by the file as it was then: trying the same file again
// costs another bounded run for the same failure. Forgotten once the file changes. Thread-safe.
class FfmpegFailures {
 public:
  // What went wrong, for the caller to say in its own words.
  struct Failure {
    bool no_output = false;  // ffmpeg ended well but wrote nothing
    std::string reason;      // else: ffmpeg's standard error, or its time limit
  };
  // Gives a failure only while the file still has the identity it had when the failure was stored.
  // After a rewrite the old entry stays in the map but no longer matches, and the next failure
  // replaces it. The file is examined before the lock is taken, so a slow disk does not hold up
  // other threads.
  std::optional<Failure> failure_of(const fs::path& source) {
    const auto key = identity(source);
    std::lock_guard lock(mutex_);
    const auto it = failures_.find(source.native());
    if (!key || it == failures_.end() || it->second.first != *key) return std::nullopt;
    return it->second.second;
  }
  void remember(const fs::path& source, Failure failure) {
    const auto key = identity(source);
    // A source that has vanished since the run has no identity to compare later, so nothing is
    // stored.
    if (!key) return;
    std::lock_guard lock(mutex_);
    // Keeps the memory bounded: at 4096 entries the whole record is dropped before the new one
    // goes in. The price is one more ffmpeg run for a forgotten photo that is asked for again.
    if (failures_.size() >= kMaxRemembered) failures_.clear();
    failures_[source.native()] = {*key, std::move(failure)};
  }

 private:
  static constexpr size_t kMaxRemembered = 4096;
  // Device, inode, size and modification time: a file written again differs in one of them.
  using Identity = std::array<int64_t, 5>;
  static std::optional<Identity> identity(const fs::path& source) {
    const auto st = metadata(source);
    if (!st) return std::nullopt;
    // The nanoseconds tell apart two writes of the same size within one second, where the file
    // system records them.
    return Identity{int64_t(st->st_dev), int64_t(st->st_ino), int64_t(st->st_size), int64_t(st->st_mtim.tv_sec),
                    int64_t(st->st_mtim.tv_nsec)};
  }
  // Guards `failures_`, which is keyed by the source path as given: the same file under two paths
  // has two entries.
  std::mutex mutex_;
  std::unordered_map<std::string, std::pair<Identity, Failure>> failures_;
};

// One record for the whole process, built on first use. A failure met while making a thumbnail
// therefore also spares the preview its run, though the two use different filters.
FfmpegFailures& ffmpeg_failures() {
  static FfmpegFailures failures;
  return failures;
}

// The failure texts of one ffmpeg use; ffmpeg's standard error follows `failed`.
struct FfmpegTexts {
  // Also used when the scratch folder or the link cannot be made, as both happen in the same try
  // block as the start.
  std::string cannot_start;
  std::string failed;
  std::string no_output;
};

// Runs ffmpeg once to turn a photo into one JPEG at `destination`. Photos go in with
// -noautorotate: the EXIF orientation is applied once, by the filter. Throws Error with the
// matching text.
void ffmpeg_photo_to_jpeg(const fs::path& source, const fs::path& destination, const std::string& filter,
                          const char* quality, const FfmpegTexts& texts, const std::optional<fs::path>& bin_dir) {
  // The stored failure holds no caller's wording, so one remembered from a thumbnail run can be
  // thrown with the preview's texts.
  auto fail = [&](const FfmpegFailures::Failure& failure) {
    throw Error(failure.no_output ? texts.no_output : texts.failed + failure.reason);
  };
  // Comes before the scratch folder and the process, so a known failure costs no more than a look
  // at the file's metadata.
  if (auto failure = ffmpeg_failures().failure_of(source)) fail(*failure);
  // Read once, so that the message of a timeout names the limit this run really had, even if the
  // setting changes meanwhile.
  const std::chrono::milliseconds time_limit(photo_ffmpeg_time_limit.load());
  platform::ProcessOutput result;
  // Lives outside the try block because the output is still needed for the checks and the move
  // below.
  std::optional<FfmpegScratch> scratch;
  try {
    scratch.emplace(source);
    result = platform::new_hidden_command("ffmpeg", bin_dir)
                 .args({"-noautorotate", "-max_pixels", kFfmpegMaxPixels, "-i", scratch->input().string(), "-vf",
                        filter, "-frames:v", "1", "-q:v", quality, "-y", scratch->output().string()})
                 .output(time_limit);
  } catch (const std::exception& e) {
    // Not remembered: a missing ffmpeg says nothing about the photo, which is tried again next
    // time.
    throw Error::wrap(texts.cannot_start, e);
  }
  std::optional<FfmpegFailures::Failure> failure;
  // The timeout is asked about first, because a stopped run would otherwise be reported by its
  // exit state and error text instead of the limit.
  if (result.timed_out) failure = {false, fmt::format("stopped after {} ms", time_limit.count())};
  else if (!result.success()) failure = {false, result.error_text()};
  else if (!scratch->has_output()) failure = {true, ""};
  if (failure) {
    // A full disk is no fault of the file: it is tried again once there is room.
    if (!platform::is_disk_failure(Error(failure->reason))) ffmpeg_failures().remember(source, *failure);
    fail(*failure);
  }
  // The destination is first touched here, after the output has passed its checks. An error of
  // this move goes to the caller and is not remembered.
  platform::move_file_into_place(scratch->output(), destination);
}

// HEIC and HEIF go to ffmpeg first; false (with a warning) when it cannot make the picture, and
// the image decoder is tried next.
bool heic_through_ffmpeg(const fs::path& source, const fs::path& destination, const std::string& filter,
                         const char* quality, const char* kind, const FfmpegTexts& texts, const std::optional<fs::path>& bin_dir) {
  // An error while moving the finished picture into place also gives false, so the decoder gets
  // its turn then too.
  try {
    ffmpeg_photo_to_jpeg(source, destination, filter, quality, texts, bin_dir);
    return true;
  } catch (const std::exception& e) {
    log::warn(log::target::kThumbnail, "ffmpeg HEIC {} failed for {}: {}, trying the image decoder", kind,
              source.string(), e.what());
    return false;
  }
}

// Rendering and writing share one error text here, while save_preview tells the two apart.
void save_thumbnail(const image::Image& decoded, int orientation, const fs::path& destination) {
  try {
    platform::write_file_atomically(destination, render_jpeg(decoded, kThumbnailBox, orientation, kThumbnailQuality));
  } catch (const std::exception& e) {
    throw Error::with_reason(fmt::format("Failed to save thumbnail: {}", destination.string()), e);
  }
}

// Two try blocks, so that the error says whether the encoding or the writing failed.
void save_preview(const image::Image& decoded, int orientation, const fs::path& destination) {
  std::vector<uint8_t> jpeg;
  try {
    jpeg = render_jpeg(decoded, kPreviewBox, orientation, kPreviewQuality);
  } catch (const std::exception& e) {
    throw Error::with_reason(fmt::format("Failed to encode preview JPEG: {}", destination.string()), e);
  }
  try {
    platform::write_file_atomically(destination, jpeg);
  } catch (const std::exception& e) {
    throw Error::with_reason(fmt::format("Failed to create preview: {}", destination.string()), e);
  }
}

// The camera's embedded thumbnail, decoded and saved at its own size; false when there is none
// or it cannot be used.
bool save_embedded_thumbnail(const fs::path& source, const fs::path& destination) {
  try {
    const auto head = platform::read_file_bytes(source, kExifScanBytes);
    auto embedded = image::embedded_exif_thumbnail(head);
    if (!embedded) return false;
    // The picture is neither resized nor turned, so the caller must come here just for photos with
    // orientation 1.
    image::Image picture = image::decode_jpeg(*embedded, {.keep_grey = true});
    image::save_jpeg(picture, kThumbnailQuality, destination);
    return true;
  } catch (const std::exception&) {
    // A failed write ends here as well: the caller goes on to the scaled decode, whose own save
    // then reports a lasting problem.
    return false;
  }
}

// Existence is checked before the format, so a missing file is reported as missing whatever its
// name. `unsupported_text` is a format string with one place for the path.
void require_source(const fs::path& source, const char* unsupported_text, bool supported) {
  if (!metadata(source)) throw Error(fmt::format("Source file does not exist: {}", source.string()));
  if (!supported) throw Error(fmt::format(fmt::runtime(unsupported_text), source.string()));
  platform::MediaFile::open(source);  // a pipe or device is refused here, before a decoder or ffmpeg waits on it
}

// An error is not reported here; if the folder is really missing, the write into it fails and says
// so.
void create_parent_folder(const fs::path& destination) {
  std::error_code ec;
  platform::os().create_directories(destination.parent_path(), ec);
}

// Without this check an empty photo would fail in each decoder and end as a stored placeholder
// thumbnail, which later unforced calls would take as done. Throwing leaves the destination
// absent, so the photo can be made once it has content.
void refuse_empty_source(const fs::path& source) {
  if (auto st = metadata(source); st && st->st_size == 0)
    throw Error(fmt::format("File is 0 bytes (cloud placeholder): {}", source.string()));
}

// Runs one decoding path; on failure reports its error through `on_failure` and gives none, so
// the caller goes on with the next path.
template <typename Decode, typename OnFailure>
std::optional<image::Image> try_decode(Decode decode, OnFailure on_failure) {
  try {
    return decode();
  } catch (const std::exception& e) {
    on_failure(e.what());
    return std::nullopt;
  }
}

// Builds the ffmpeg filter that scales first and then undoes the EXIF orientation. Values other
// than 2 to 8 give the scaling alone.
std::string filter_for(int orientation, uint32_t box, bool preview) {
  const std::string scale = preview ? fmt::format("scale={}:-1:force_original_aspect_ratio=decrease", box)
                                    : fmt::format("scale={}:-1", box);
  switch (orientation) {
    case 2: return scale + ",hflip";
    case 3: return scale + ",rotate=PI";
    case 4: return scale + ",vflip";
    case 5: return scale + ",transpose=0";
    // The quarter turn swaps the sides, so the height is set to the box before it. With a box of
    // 300, a 4000x3000 photo becomes 400x300 and, turned clockwise, 300x400: the box is the final
    // width, as in the upright case.
    case 6: return fmt::format("scale=-1:{}:force_original_aspect_ratio=decrease,transpose=1", box);
    case 7: return scale + ",transpose=3";
    // Like orientation 6, but turned anticlockwise.
    case 8: return fmt::format("scale=-1:{}:force_original_aspect_ratio=decrease,transpose=2", box);
    default: return scale;
  }
}

}  // namespace

// The limit holds for the whole process, not just for the calling thread; an ffmpeg run already
// started keeps the one it read.
ScopedPhotoFfmpegTimeLimit::ScopedPhotoFfmpegTimeLimit(std::chrono::milliseconds limit) {
  photo_ffmpeg_time_limit = limit.count();
}
// Goes back to the default, not to the value before, so the end of a nested scope would also end
// the outer one's limit.
ScopedPhotoFfmpegTimeLimit::~ScopedPhotoFfmpegTimeLimit() { photo_ffmpeg_time_limit = kPhotoFfmpegTimeLimit.count(); }

// Fits before turning, so fewer pixels are turned; as the box is square, the turned picture still
// fits. `decoded` is left unchanged, which lets a picture held by SharedDecode be rendered and
// used again.
std::vector<uint8_t> render_jpeg(const image::Image& decoded, uint32_t box, int orientation, int quality) {
  image::Image fitted = image::fit_into_box(decoded, box, box);
  return image::encode_jpeg(image::to_rgb(image::apply_orientation(std::move(fitted), orientation)), quality);
}

std::string jpeg_data_url(std::span<const uint8_t> jpeg) {
  // Base64 gives 4 characters for each 3 bytes begun: 10 bytes make 4 * (12 / 3) = 16 characters.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string encoded(4 * ((jpeg.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), jpeg.data(), int(jpeg.size()));
  encoded.resize(size_t(length));
  return "data:image/jpeg;base64," + encoded;
}

// Goes by the path's name alone and does not read the file; is_heic_file and is_video_file do the
// same.
bool is_supported_image(const fs::path& path) {
  return image::decoder_for(image::format_for_path(path.native())) != image::Format::Unknown;
}

bool is_heic_file(const fs::path& path) {
  return image::decoder_for(image::format_for_path(path.native())) == image::Format::Heif;
}

bool is_video_file(const fs::path& path) {
  const image::MediaFormat* format = image::format_for_path(path.native());
  return format && format->kind == image::MediaKind::Video;
}

// Goes by the content, so a JPEG with another image extension still gets the quick JPEG paths. A
// file that cannot be read counts as no JPEG, and the callers go on to the full decoder.
bool is_jpeg_file(const fs::path& path) {
  try {
    return image::decoder_for(image::sniff_file(path)) == image::Format::Jpeg;
  } catch (const std::exception&) {
    return false;
  }
}

std::string thumbnail_filter(int orientation) { return filter_for(orientation, kThumbnailBox, false); }
std::string preview_filter(int orientation) { return filter_for(orientation, kPreviewBox, true); }

// The target guides the decoder's reduction; the exact fit into the box is left to render_jpeg.
image::Image decode_scaled_jpeg(const fs::path& path, uint32_t target) {
  return image::decode_jpeg_file(path, {.target = target});
}

// Reads the JPEG's dimensions once and keeps the reduction for both sizes. Neither the cache nor
// the stored failure is tied to a path, so one SharedDecode must be used for one source.
const SharedDecode::Reductions& SharedDecode::reductions(const fs::path& source) {
  if (failure_) throw Error(*failure_);
  if (!reductions_) {
    try {
      const auto [width, height] = image::read_jpeg_dimensions(source);
      reductions_ = Reductions{image::jpeg_reduction(width, height, kThumbnailBox),
                               image::jpeg_reduction(width, height, kPreviewBox)};
    } catch (const std::exception& e) {
      // Kept so that later calls throw the same text at once instead of reading a broken file
      // again.
      failure_ = e.what();
      throw;
    }
  }
  return *reductions_;
}

// Decodes at the first call and gives the same picture from then on. The reference points into
// this object, so it must not outlive it.
const image::Image& SharedDecode::at_preview_scale(const fs::path& source) {
  reductions(source);
  if (failure_) throw Error(*failure_);
  if (!picture_) {
    try {
      picture_ = image::decode_jpeg_file(source, {.target = kPreviewBox});
    } catch (const std::exception& e) {
      failure_ = e.what();
      throw;
    }
  }
  return *picture_;
}

std::optional<image::Image> SharedDecode::at_thumbnail_scale(const fs::path& source) {
  const Reductions reduction = reductions(source);
  // Such a photo is not served from the shared picture: the caller decodes it separately, and so
  // far just the dimensions were read.
  if (reduction.thumbnail < 8 || reduction.preview < 2) return std::nullopt;
  // The shared picture is already reduced, so the rest of the way is the quotient: with reductions
  // of 8 and 2 it is shrunk by 4 more, with 8 and 4 by 2.
  return image::shrink_by(at_preview_scale(source), reduction.thumbnail / reduction.preview);
}

// Makes the folder itself, so it can also be called alone. A placeholder that cannot be saved
// throws, which leaves the caller without any file.
void make_placeholder_thumbnail(const fs::path& destination) {
  create_parent_folder(destination);
  try {
    image::save_jpeg(image::make_placeholder_image(), kThumbnailQuality, destination);
  } catch (const std::exception& e) {
    throw Error::with_reason(fmt::format("Failed to save placeholder thumbnail: {}", destination.string()), e);
  }
  log::info(log::target::kThumbnail, "[PLACEHOLDER] Generated corrupt file indicator: {}", destination.string());
}

// Encoded and decoded again so that its pixels carry the JPEG loss of a placeholder read back from
// disk. Built once, at the first call; the reference stays valid while the program runs.
const image::Image& stored_placeholder_thumbnail() {
  static const image::Image picture =
      image::decode_jpeg(image::encode_jpeg(image::make_placeholder_image(), kThumbnailQuality));
  return picture;
}

// Throws for a source that is missing, unsupported, empty or not a regular media file, and when a
// decoded picture cannot be saved. A photo that no decoder nor ffmpeg can read gets the
// placeholder instead, and the call ends normally.
void generate_thumbnail(const fs::path& source, const fs::path& destination, bool force, const std::optional<fs::path>& bin_dir,
                        SharedDecode* shared) {
  const auto start = Clock::now();
  const std::string name = file_name_of(source);
  require_source(source, "Unsupported format for thumbnail: {}", is_supported_image(source));
  // Stands after the source check, so a missing source is reported even when its thumbnail exists.
  if (!force && metadata(destination)) return;
  create_parent_folder(destination);
  refuse_empty_source(source);
  const int orientation = image::read_exif_orientation(source);

  if (is_heic_file(source) &&
      heic_through_ffmpeg(source, destination, thumbnail_filter(orientation), "2", "thumbnail",
                          {"Failed to run ffmpeg for HEIC conversion", "ffmpeg HEIC conversion failed: ",
                           "ffmpeg did not create HEIC thumbnail output file"},
                          bin_dir))
    return;

  if (is_jpeg_file(source)) {
    // The embedded picture is saved unturned, hence orientation 1. A forced run leaves it out and
    // makes the thumbnail from the photo itself.
    if (orientation == 1 && !force && save_embedded_thumbnail(source, destination)) {
      log::info(log::target::kThumbnail, "[FAST] EXIF thumbnail in {} for {}", elapsed_since(start), name);
      return;
    }
    auto decoded = try_decode(
        [&] {
          if (shared) {
            // No picture means this photo is not worth sharing, and it is decoded alone below. An
            // exception skips that decode too and leads to the full decoder.
            if (auto picture = shared->at_thumbnail_scale(source)) return std::move(*picture);
          }
          return decode_scaled_jpeg(source, kThumbnailBox);
        },
        [&](const char* error) {
          log::warn(log::target::kThumbnail, "Scaled JPEG decode failed for {}: {}", source.string(), error);
        });
    if (decoded) {
      // Outside try_decode on purpose: a failed save is thrown, as another decoder would meet the
      // same disk.
      save_thumbnail(*decoded, orientation, destination);
      log::info(log::target::kThumbnail, "[SCALED] Thumbnail in {} for {}", elapsed_since(start), name);
      return;
    }
  }

  // Reached by formats other than JPEG, by HEIC that ffmpeg could not convert and by JPEGs whose
  // scaled decode failed.
  auto decoded = try_decode([&] { return image::decode_image_file(source); }, [&](const char* error) {
    log::warn(log::target::kThumbnail, "Image decode failed for {}: {}, trying ffmpeg", source.string(), error);
  });
  if (decoded) {
    save_thumbnail(*decoded, orientation, destination);
    log::info(log::target::kThumbnail, "[FALLBACK] Thumbnail in {} for {}", elapsed_since(start), name);
    return;
  }

  try {
    // A HEIC photo comes here for the second time. If its first failure was remembered and the
    // file has not changed, this throws at once without another run, and the placeholder follows.
    ffmpeg_photo_to_jpeg(source, destination, thumbnail_filter(orientation), "2",
                         {fmt::format("Failed to run ffmpeg for {}", source.string()),
                          fmt::format("ffmpeg thumbnail failed for {}: ", source.string()),
                          fmt::format("ffmpeg did not create thumbnail output file for {}", source.string())},
                         bin_dir);
  } catch (const std::exception& e) {
    log::warn(log::target::kThumbnail, "ffmpeg also failed for {}: {}, generating placeholder", source.string(),
              e.what());
    make_placeholder_thumbnail(destination);
  }
}

// Takes the same steps as generate_thumbnail, but has no forced mode, does not use the embedded
// thumbnail and makes no placeholder. An existing destination is kept, so a new preview needs a
// path that is still free.
void generate_preview(const fs::path& source, const fs::path& destination, const std::optional<fs::path>& bin_dir,
                      SharedDecode* shared) {
  const auto start = Clock::now();
  const std::string name = file_name_of(source);
  require_source(source, "Unsupported format for preview: {}", is_supported_image(source));
  if (metadata(destination)) return;
  create_parent_folder(destination);
  refuse_empty_source(source);
  const int orientation = image::read_exif_orientation(source);

  if (is_heic_file(source) &&
      heic_through_ffmpeg(source, destination, preview_filter(orientation), "4", "preview",
                          {"Failed to run ffmpeg for HEIC preview", "ffmpeg HEIC preview failed: ",
                           "ffmpeg did not create HEIC preview file"},
                          bin_dir))
    return;

  if (is_jpeg_file(source)) {
    std::optional<image::Image> own;
    // Points either into `shared` or at `own`, so the shared picture is used without a copy. `own`
    // is declared outside the try block to live as long as the pointer; null means the decode
    // failed.
    const image::Image* decoded = nullptr;
    try {
      decoded = shared ? &shared->at_preview_scale(source) : &own.emplace(decode_scaled_jpeg(source, kPreviewBox));
    } catch (const std::exception& e) {
      log::warn(log::target::kThumbnail, "Scaled JPEG decode failed for preview {}: {}", source.string(), e.what());
    }
    if (decoded) {
      save_preview(*decoded, orientation, destination);
      log::info(log::target::kThumbnail, "[PREVIEW] Scaled JPEG in {} for {}", elapsed_since(start), name);
      return;
    }
  }

  auto decoded = try_decode([&] { return image::decode_image_file(source); }, [&](const char* error) {
    log::warn(log::target::kThumbnail, "Image decode failed for preview {}: {}, trying ffmpeg", source.string(), error);
  });
  if (decoded) {
    save_preview(*decoded, orientation, destination);
    log::info(log::target::kThumbnail, "[PREVIEW] Full decode in {} for {}", elapsed_since(start), name);
    return;
  }

  // The last way: its error goes to the caller and no file is left at the destination.
  ffmpeg_photo_to_jpeg(source, destination, preview_filter(orientation), "4",
                       {fmt::format("Failed to run ffmpeg for preview: {}", source.string()),
                        fmt::format("ffmpeg preview failed for {}: ", source.string()),
                        fmt::format("ffmpeg did not create preview file for {}", source.string())},
                       bin_dir);
}

// A video from which ffmpeg gets no frame receives the placeholder, while an ffmpeg that cannot be
// started throws.
void generate_video_thumbnail(const fs::path& source, const fs::path& destination, const std::optional<fs::path>& bin_dir) {
  const auto start = Clock::now();
  const std::string name = file_name_of(source);
  if (!metadata(source)) throw Error(fmt::format("Source video does not exist: {}", source.string()));
  if (!is_video_file(source)) throw Error(fmt::format("Not a supported video format: {}", source.string()));
  platform::MediaFile::open(source);  // ffmpeg would wait on a pipe for ever
  if (metadata(destination)) return;
  create_parent_folder(destination);
  const int orientation = image::read_exif_orientation(source);

  // Videos keep ffmpeg's own rotation (no -noautorotate).
  const std::string filter = fmt::format("scale={}:-1", kThumbnailBox);
  struct Attempt {
    bool seek_before_input;
    bool seek_after_input;
    const char* cannot_start;
  };
  // Seeking before the input is quick, as ffmpeg jumps there; seeking after it decodes up to that
  // point, which helps where the jump fails. A clip of one second has no frame at 2 seconds, so
  // the last attempt takes its first frame.
  static constexpr Attempt kAttempts[] = {{true, false, "Failed to run ffmpeg"},
                                          {false, true, "Failed to run ffmpeg (fallback)"},
                                          {false, false, "Failed to run ffmpeg (first frame fallback)"}};
  std::optional<FfmpegScratch> scratch;
  bool produced = false;
  for (const Attempt& attempt : kAttempts) {
    try {
      // Made once and used by all attempts; inside the try block, so that a failed link is
      // reported with the attempt's text.
      if (!scratch) scratch.emplace(source);
      platform::Command command = platform::new_hidden_command("ffmpeg", bin_dir);
      if (attempt.seek_before_input) command.args({"-ss", kVideoSeekSeconds});
      command.args({"-i", scratch->input().string()});
      if (attempt.seek_after_input) command.args({"-ss", kVideoSeekSeconds});
      command.args({"-vframes", "1", "-vf", filter, "-y", scratch->output().string()});
      // A good exit is not enough: ffmpeg can end well without writing a frame when the seek goes
      // past the end.
      if (command.output().success() && scratch->has_output()) {
        produced = true;
        break;
      }
    } catch (const std::exception& e) {
      // Ends the whole call without trying the remaining attempts.
      throw Error::wrap(attempt.cannot_start, e);
    }
    // What a failed attempt left must go, or has_output could take it for the next attempt's
    // picture.
    scratch->discard_output();
  }

  if (!produced) {
    log::warn(log::target::kThumbnail, "All ffmpeg attempts failed for video {}, generating placeholder", source.string());
    make_placeholder_thumbnail(destination);
    return;
  }
  if (orientation != 1) {
    // A failure here keeps the frame as ffmpeg wrote it.
    try {
      // The frame is fully decoded in memory before the same path is written again.
      image::Image frame = image::decode_image_file(scratch->output());
      image::save_jpeg(image::to_rgb(image::apply_orientation(std::move(frame), orientation)), kThumbnailQuality,
                       scratch->output());
    } catch (const std::exception&) {
      let_go("the frame stays as ffmpeg wrote it");
    }
  }
  try {
    platform::move_file_into_place(scratch->output(), destination);
  } catch (const std::exception& e) {
    log::warn(log::target::kThumbnail, "Failed to store video thumbnail for {}: {}, generating placeholder",
              source.string(), e.what());
    // Unlike a photo whose save fails, a video whose frame cannot be moved gets the placeholder;
    // if that cannot be saved either, the call throws.
    make_placeholder_thumbnail(destination);
    return;
  }
  log::info(log::target::kThumbnail, "[VIDEO] Thumbnail in {} for {}", elapsed_since(start), name);
}

}  // namespace velvio::services
