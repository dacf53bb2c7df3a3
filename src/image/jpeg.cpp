#include "image/jpeg.h"

// libjpeg reports fatal errors through a callback that must not return; it leaves through
// longjmp. Every C++ object that the guarded steps change lives in a heap-allocated job reached
// through a pointer, so nothing in the frames that longjmp leaves needs destroying.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <jpeglib.h>
#include <jerror.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "image/codecs.h"
#include "platform/file_io.h"
#include "platform/media_file.h"

namespace velvio::image {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_fatal_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Corrupt-data warnings are not fatal: libjpeg fills what it could not read and goes on.
void on_message(j_common_ptr, int) {}

ErrorManager* install_error_manager(j_common_ptr cinfo, ErrorManager* err) {
  cinfo->err = jpeg_std_error(&err->pub);
  err->pub.error_exit = on_fatal_error;
  err->pub.emit_message = on_message;
  err->message[0] = '\0';
  return err;
}

// Feeds libjpeg from an open file through one small buffer, so a large JPEG is never held in
// memory whole, and nothing past the file's size is read.
struct FileSource {
  static constexpr size_t kBufferSize = 1 << 16;
  jpeg_source_mgr pub{};
  const platform::MediaFile* file = nullptr;
  uint64_t offset = 0;
  bool at_start = true;
  JOCTET buffer[kBufferSize];

  static void init(j_decompress_ptr) {}
  static void term(j_decompress_ptr) {}

  static boolean fill(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<FileSource*>(cinfo->src);
    size_t n = 0;
    try {
      n = src->file->read_at(src->offset, std::span<uint8_t>(src->buffer, kBufferSize));
    } catch (const std::exception&) {
      n = 0;  // a read error ends the picture like a truncated file
    }
    src->offset += n;
    if (n == 0) {
      if (src->at_start) ERREXIT(cinfo, JERR_INPUT_EMPTY);
      // A truncated file: warn and end the picture, as libjpeg's own readers do.
      WARNMS(cinfo, JWRN_JPEG_EOF);
      src->buffer[0] = 0xFF;
      src->buffer[1] = JPEG_EOI;
      n = 2;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = n;
    src->at_start = false;
    return TRUE;
  }

  static void skip(j_decompress_ptr cinfo, long count) {
    auto* src = &cinfo->src[0];
    if (count <= 0) return;
    while (count > long(src->bytes_in_buffer)) {
      count -= long(src->bytes_in_buffer);
      fill(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= size_t(count);
  }

  explicit FileSource(const platform::MediaFile& media) : file(&media) {
    pub.init_source = init;
    pub.fill_input_buffer = fill;
    pub.skip_input_data = skip;
    pub.resync_to_restart = jpeg_resync_to_restart;
    pub.term_source = term;
  }
};

struct DecodeJob {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  bool created = false;
  std::span<const uint8_t> data;
  FileSource* file = nullptr;  // read from this file instead of `data`
  JpegDecodeOptions options;
  bool header_only = false;  // stop after the frame header, with only the size known
  uint32_t width = 0, height = 0;
  std::string failure;       // a refusal of our own (pixel limit)
  PixelBudget::Lease lease;  // the output's share of the decode budget, reserved before it is allocated
  Image raw;                 // the decoder's output: 1, 3 or 4 (CMYK) channels
  bool cmyk_inverted = false;
  // When set, rows go to `rows` as RGB one at a time instead of into `raw`.
  const JpegRowSink* rows = nullptr;
  std::vector<uint8_t> raw_row, rgb_row;

  ~DecodeJob() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// R = 255 x (1 - C/255) x (1 - K/255), likewise G from M and B from Y. Adobe's CMYK JPEGs store
// the inks inverted.
void cmyk_pixels_to_rgb(const uint8_t* src, uint8_t* dst, size_t count, bool inverted) {
  for (size_t i = 0; i < count; ++i, src += 4, dst += 3) {
    float ink[4];
    for (int c = 0; c < 4; ++c) ink[c] = float(inverted ? 255 - src[c] : src[c]) / 255.0f;
    for (int c = 0; c < 3; ++c) {
      float v = 255.0f * (1.0f - ink[c]) * (1.0f - ink[3]);
      dst[c] = uint8_t(std::clamp(v, 0.0f, 255.0f));
    }
  }
}

// Hands the started decompression's rows to the job's sink as RGB, one at a time.
void stream_rows(DecodeJob* job) {
  jpeg_decompress_struct* cinfo = &job->cinfo;
  const uint32_t width = cinfo->output_width, channels = uint32_t(cinfo->output_components);
  job->rows->size(width, cinfo->output_height);
  job->raw_row.resize(size_t(width) * channels);
  job->rgb_row.resize(size_t(width) * 3);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = job->raw_row.data();
    jpeg_read_scanlines(cinfo, &row, 1);
    const uint8_t* src = job->raw_row.data();
    uint8_t* rgb = job->rgb_row.data();
    if (channels == 3) rgb = job->raw_row.data();
    else if (channels == 4) cmyk_pixels_to_rgb(src, rgb, width, job->cmyk_inverted);
    else
      for (uint32_t x = 0; x < width; ++x) rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = src[x];
    job->rows->row(rgb);
  }
}

// Runs libjpeg; false with err.message or failure set when it stopped.
bool run_decode(DecodeJob* job) {
  if (setjmp(job->err.jump)) return false;
  jpeg_decompress_struct* cinfo = &job->cinfo;
  install_error_manager(reinterpret_cast<j_common_ptr>(cinfo), &job->err);
  jpeg_create_decompress(cinfo);
  job->created = true;
  if (job->file) cinfo->src = &job->file->pub;
  else jpeg_mem_src(cinfo, job->data.data(), static_cast<unsigned long>(job->data.size()));
  jpeg_read_header(cinfo, TRUE);
  job->width = cinfo->image_width;
  job->height = cinfo->image_height;
  if (job->header_only) return true;
  try {
    codecs::check_pixel_limit(cinfo->image_width, cinfo->image_height, job->options.max_pixels);
  } catch (const std::exception& e) {
    job->failure = e.what();
    return false;
  }
  cinfo->scale_num = 1;
  cinfo->scale_denom = job->options.target == 0
                           ? 1
                           : jpeg_reduction(cinfo->image_width, cinfo->image_height, job->options.target);
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE: cinfo->out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK: cinfo->out_color_space = JCS_CMYK; break;
    default: cinfo->out_color_space = JCS_RGB; break;
  }
  jpeg_start_decompress(cinfo);
  job->cmyk_inverted = cinfo->out_color_space == JCS_CMYK && cinfo->saw_Adobe_marker;
  if (job->rows) {
    stream_rows(job);
    return true;
  }
  job->lease = decode_budget().reserve(codecs::decode_share(uint64_t(cinfo->output_width) * cinfo->output_height));
  job->raw = Image(cinfo->output_width, cinfo->output_height, uint32_t(cinfo->output_components));
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = job->raw.row(cinfo->output_scanline);
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_abort_decompress(cinfo);
  return true;
}

Image cmyk_to_rgb(const Image& cmyk, bool inverted) {
  Image out(cmyk.width, cmyk.height, 3);
  cmyk_pixels_to_rgb(cmyk.pixels.data(), out.pixels.data(), size_t(cmyk.width) * cmyk.height, inverted);
  return out;
}

struct EncodeJob {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  bool created = false;
  const Image* image = nullptr;
  int quality = 75;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;

  ~EncodeJob() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

bool run_encode(EncodeJob* job) {
  if (setjmp(job->err.jump)) return false;
  jpeg_compress_struct* cinfo = &job->cinfo;
  install_error_manager(reinterpret_cast<j_common_ptr>(cinfo), &job->err);
  jpeg_create_compress(cinfo);
  job->created = true;
  jpeg_mem_dest(cinfo, &job->buffer, &job->size);
  cinfo->image_width = job->image->width;
  cinfo->image_height = job->image->height;
  cinfo->input_components = int(job->image->channels);
  cinfo->in_color_space = job->image->channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, job->quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<uint8_t*>(job->image->row(cinfo->next_scanline));
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

uint32_t jpeg_reduction(uint32_t width, uint32_t height, uint32_t target) {
  const uint64_t longer = std::max(width, height), t = target;
  if (longer > 8 * t) return 8;
  if (longer > 4 * t) return 4;
  if (longer > 2 * t) return 2;
  return 1;
}

namespace {

Image finish_decode(DecodeJob& job) {
  if (!run_decode(&job)) throw Error(job.failure.empty() ? std::string(job.err.message) : job.failure);
  Image raw = std::move(job.raw);
  const JpegDecodeOptions& options = job.options;
  Image picture = raw.channels == 4                          ? cmyk_to_rgb(raw, job.cmyk_inverted)
                  : raw.channels == 1 && options.keep_grey ? std::move(raw)
                                                           : to_rgb(std::move(raw));
  picture.budget = std::move(job.lease);
  return picture;
}

}  // namespace

Image decode_jpeg(std::span<const uint8_t> data, const JpegDecodeOptions& options) {
  auto job = std::make_unique<DecodeJob>();
  job->data = data;
  job->options = options;
  return finish_decode(*job);
}

namespace {

// Runs a decode job on the file's bytes, streamed through a FileSource.
template <typename Finish>
auto with_file_job(const platform::MediaFile& file, Finish finish) {
  auto source = std::make_unique<FileSource>(file);
  auto job = std::make_unique<DecodeJob>();
  job->file = source.get();
  return finish(*job);
}

}  // namespace

Image decode_jpeg_file(const platform::MediaFile& file, const JpegDecodeOptions& options) {
  return with_file_job(file, [&](DecodeJob& job) {
    job.options = options;
    return finish_decode(job);
  });
}

Image decode_jpeg_file(const std::filesystem::path& path, const JpegDecodeOptions& options) {
  return decode_jpeg_file(platform::MediaFile::open(path), options);
}

void decode_jpeg_rows(const platform::MediaFile& file, const JpegRowSink& sink, uint64_t max_pixels) {
  with_file_job(file, [&](DecodeJob& job) {
    job.options.max_pixels = max_pixels;
    job.rows = &sink;
    if (!run_decode(&job)) throw Error(job.failure.empty() ? std::string(job.err.message) : job.failure);
    return 0;
  });
}

std::pair<uint32_t, uint32_t> read_jpeg_dimensions(const std::filesystem::path& path) {
  return with_file_job(platform::MediaFile::open(path), [](DecodeJob& job) {
    job.header_only = true;
    if (!run_decode(&job)) throw Error(job.err.message);
    return std::pair{job.width, job.height};
  });
}

std::vector<uint8_t> encode_jpeg(const Image& image, int quality) {
  if (image.channels != 1 && image.channels != 3) throw Error("JPEG encoding needs a grey or RGB picture");
  if (image.width == 0 || image.height == 0) throw Error("JPEG encoding needs a picture with pixels");
  auto job = std::make_unique<EncodeJob>();
  job->image = &image;
  job->quality = quality;
  if (!run_encode(job.get())) throw Error(job->err.message);
  return std::vector<uint8_t>(job->buffer, job->buffer + job->size);
}

void save_jpeg(const Image& image, int quality, const std::filesystem::path& path) {
  platform::write_file_atomically(path, encode_jpeg(image, quality));
}

}  // namespace velvio::image
