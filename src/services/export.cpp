// Export of a selection into a folder; see export.h.
#include "services/export.h"

#include <filesystem>
#include <thread>

#include <tbb/parallel_pipeline.h>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/queries.h"
#include "image/dimensions.h"
#include "image/edits.h"
#include "image/encode.h"
#include "image/formats.h"
#include "image/metadata.h"
#include "image/orientation.h"
#include "image/png_chunks.h"
#include "image/resample.h"
#include "platform/cloud_files.h"
#include "platform/output_file.h"
#include "platform/media_file.h"
#include "services/jobs/job_runner.h"
#include "utils/path_text.h"
#include "platform/system.h"
#include "platform/file_io.h"

namespace velvio::services {
namespace fs = std::filesystem;
namespace {

constexpr size_t kListedErrors = 20;
constexpr uint64_t kCloudReadBlock = 1 << 20;

bool path_exists(const std::string& path) { return platform::link_metadata(path).has_value(); }

int export_quality(const ExportOptions& options) {
  if (!options.quality) return 90;
  return *options.quality > 99 ? 100 : *options.quality;
}

std::string describe(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }
template <typename T>
std::string describe(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

// Reads an online-only file once, so the cloud client brings it to the disk; failures ignored.
void bring_to_disk(const std::string& path) {
  if (!path_exists(path) || platform::is_cloud_placeholder(path) != platform::CloudFileState::CloudOnly) return;
  try {
    const auto file = platform::MediaFile::open(path);
    std::vector<uint8_t> block(kCloudReadBlock);
    for (uint64_t at = 0; at < file.size();) {
      const size_t n = file.read_at(at, block);
      if (n == 0) break;
      at += n;
    }
  } catch (const std::exception&) {
    let_go("the export reads the file itself and reports its own failure");
  }
}

// Reduces the picture to fit `resize` on both sides; pictures that fit stay as they are.
image::Image fit(image::Image picture, const std::optional<uint32_t>& resize) {
  return resize ? image::reduce_to_fit(std::move(picture), *resize) : picture;
}

// How the in-order step creates an item's file in the held destination folder; the path it took.
// Throws Error with the item's failure text.
using Commit = std::function<fs::path(const platform::RealFolder&)>;

// What the parallel step leaves for the in-order step: how to create the item's file, or the
// failure text itself.
struct Prepared {
  Commit commit;
  std::optional<std::string> failure;
  std::optional<std::string> note;  // what the copy lost, once it is written
};

// Outputs are written under a temporary name of this prefix and take their own name only when
// whole and on the disk: a kill, a power cut or a full destination never leaves a torn file under
// an output's name.
constexpr std::string_view kExportPrefix = ".velvio-export";

// Creates a temporary file in `folder` (Error when it cannot), fills it through `fill` and moves it
// to `name` or the next free name there. `failure` turns a failure after the creation into the
// item's text (with the path that was meant); what the failure leaves is removed.
fs::path write_whole(const platform::RealFolder& folder, const std::string& name,
                     const std::function<void(platform::OutputFile&)>& fill,
                     const std::function<std::string(const std::string&, const fs::path&)>& failure) {
  platform::OutputFile file = platform::temporary_output(folder, kExportPrefix);
  try {
    fill(file);
    file.flush();
    file.close();
    return platform::publish_unique(folder, file.name(), name);
  } catch (const Error& e) {
    folder.remove_file(file.name());
    throw Error::with_reason(failure(e.what(), folder.path() / name), e);
  }
}

// A re-encoded copy of the file has 8 bits per sample; what it lost when the file had more.
std::optional<std::string> depth_note(const std::string& path) {
  const uint32_t bits = image::read_bits_per_sample(path);
  if (bits <= 8) return std::nullopt;
  return fmt::format("{}-bit samples were reduced to 8 bits", bits);
}

// An unedited picture is copied as it is unless resizing, a format or stripping asks for a new file.
bool copied_as_is(const ExportOptions& options) {
  return !options.resize && !options.format && !options.strip_metadata;
}

// Creates the destination under a free name and writes the encoded bytes into it. When encoding
// failed, the failure is reported with the destination's path once the folder has shown it takes
// new files, as a writer that opens its file before encoding would.
Commit write_later(std::optional<std::vector<uint8_t>> bytes, std::string encode_error, std::string name,
                   std::function<std::string(const std::string&, const fs::path&)> failure, bool creation_is_encoding) {
  return [=, bytes = std::move(bytes)](const platform::RealFolder& folder) {
    try {
      return write_whole(
          folder, name,
          [&](platform::OutputFile& file) {
            if (!bytes) throw Error(encode_error);
            file.write(*bytes);
          },
          failure);
    } catch (const Error& e) {
      throw Error::with_reason(creation_is_encoding ? failure(e.what(), folder.path() / name) : std::string(e.what()), e);
    }
  };
}

// Encodes now (on the parallel step), keeping an encoder failure for the in-order step. Unless
// stripping was asked, the copy carries the metadata of `source`.
Commit encode_for_later(const image::Image& picture, image::OutputFormat format, int quality, const std::string& source,
                        const ExportOptions& options, const std::string& name,
                        std::function<std::string(const std::string&, const fs::path&)> failure,
                        bool creation_is_encoding) {
  try {
    std::vector<uint8_t> bytes = image::encode_picture(picture, format, quality);
    if (!options.strip_metadata) image::copy_metadata(source, bytes);
    return write_later(std::move(bytes), "", name, std::move(failure), creation_is_encoding);
  } catch (const Error& e) {
    return write_later(std::nullopt, e.what(), name, std::move(failure), creation_is_encoding);
  }
}

fs::path copy_new(const platform::RealFolder& folder, const std::string& source, const std::string& name,
                  const std::string& failure_format) {
  const auto failure = [&](const std::string&, const fs::path& destination) {
    return fmt::format(fmt::runtime(failure_format), source, destination.string());
  };
  try {
    return write_whole(folder, name, [&](platform::OutputFile& file) { platform::copy_file_into(source, file); },
                       failure);
  } catch (const Error& e) {
    throw Error::with_reason(failure(e.what(), folder.path() / name), e);
  }
}

Commit prepare_video(const ExportItem& item) {
  const std::string source = utils::without_long_path_prefix(item.file_path);
  if (!path_exists(source)) throw Error(fmt::format("Source video does not exist: {}", source));
  return [=](const platform::RealFolder& folder) {
    return copy_new(folder, source, item.file_name, "Failed to copy video {} to {}");
  };
}

Commit prepare_edited_picture(const ExportItem& item, const image::EditInstructions& edits,
                                                 const ExportOptions& options) {
  image::Image picture;
  try {
    picture = image::load_picture_for_render(item.file_path);
  } catch (const image::RenderLoadError& e) {
    throw Error(e.what());
  }
  picture = fit(image::apply_edits(std::move(picture), edits), options.resize);
  std::string ext = image::extension_of(item.file_name).value_or("jpg");
  if (ext.empty()) ext = "jpg";
  const auto format = image::output_format_for_extension(ext);
  if (!format) throw Error(fmt::format("The image format could not be determined from the extension \"{}\"", ext));
  const int quality = *format == image::OutputFormat::Jpeg ? export_quality(options) : 0;
  // Laid over white before encoding, so the full-size picture with alpha is not held beside it.
  if (*format == image::OutputFormat::Jpeg && (picture.channels == 2 || picture.channels == 4))
    picture = image::over_white(picture);
  return encode_for_later(picture, *format, quality, item.file_path, options, item.file_name,
                          [](const std::string& text, const fs::path&) { return text; }, false);
}

struct Choice {
  image::OutputFormat format;
  const char* extension;
};

Choice choose_format(const std::optional<std::string>& requested, const std::string& source_ext) {
  using F = image::OutputFormat;
  if (requested == "jpg" || requested == "jpeg") return {F::Jpeg, "jpg"};
  if (requested == "png") return {F::Png, "png"};
  if (source_ext == "png") return {F::Png, "png"};
  if (source_ext == "gif") return {F::Gif, "gif"};
  if (source_ext == "bmp") return {F::Bmp, "bmp"};
  if (source_ext == "tif" || source_ext == "tiff") return {F::Tiff, "tiff"};
  if (source_ext == "webp") return {F::WebP, "webp"};
  return {F::Jpeg, "jpg"};
}

// A PNG exported as a PNG at its own size is copied chunk by chunk, without the metadata chunks
// when stripping was asked: its samples (16-bit ones too), alpha and colour stay exactly as they
// are. False when the file is not a whole PNG, or is turned by its EXIF orientation (a copy must
// come out upright): it then goes through the decoder.
bool png_copied_by_chunks(const std::string& source, const ExportOptions& options, const Choice& choice) {
  if (options.resize || choice.format != image::OutputFormat::Png) return false;
  try {
    return image::walk_png_chunks(platform::MediaFile::open(source), [](const image::PngChunk&) { return true; }) &&
           image::read_exif_orientation(source) == 1;
  } catch (const std::exception&) {
    return false;
  }
}

void copy_png_chunks(const std::string& source, bool strip, platform::OutputFile& out) {
  const auto file = platform::MediaFile::open(source);
  out.write(std::span(reinterpret_cast<const uint8_t*>(image::kPngSignature.data()), image::kPngSignature.size()));
  std::vector<uint8_t> block(kCloudReadBlock);
  const bool whole = image::walk_png_chunks(file, [&](const image::PngChunk& chunk) {
    if (strip && image::is_png_metadata_chunk(chunk.type)) return true;
    for (uint64_t done = 0; done < chunk.size;) {
      const size_t want = size_t(std::min<uint64_t>(block.size(), chunk.size - done));
      const size_t got = file.read_at(chunk.offset + done, std::span(block).first(want));
      if (got != want) return false;
      out.write(std::span(block).first(got));
      done += got;
    }
    return true;
  });
  if (!whole) throw Error(fmt::format("Failed to read {}: the file changed while it was copied", source));
}

Prepared prepare_unedited_picture(const ExportItem& item, const ExportOptions& options) {
  const std::string source = utils::without_long_path_prefix(item.file_path);
  if (!path_exists(source)) throw Error(fmt::format("Source file does not exist: {}", source));
  if (copied_as_is(options)) {
    return {[=](const platform::RealFolder& folder) {
              return copy_new(folder, source, item.file_name, "Failed to copy {} to {}");
            },
            std::nullopt, std::nullopt};
  }

  const std::string source_ext = image::extension_of(source).value_or("jpg");
  const Choice choice = choose_format(options.format, source_ext.empty() ? "jpg" : source_ext);
  // The item's own name while its extension already names the chosen format; otherwise the stem
  // with the format's extension (a JPEG is never written under a name that says otherwise).
  std::string name = item.file_name;
  const auto own_ext = image::extension_of(item.file_name);
  if (options.format || !own_ext || image::output_format_for_extension(*own_ext) != choice.format) {
    std::string stem = fs::path(item.file_name).stem().string();
    if (stem.empty()) stem = "photo";
    name = fmt::format("{}.{}", stem, choice.extension);
  }
  if (png_copied_by_chunks(source, options, choice)) {
    const bool strip = options.strip_metadata;
    return {[=](const platform::RealFolder& folder) {
              return write_whole(
                  folder, name, [&](platform::OutputFile& file) { copy_png_chunks(source, strip, file); },
                  [](const std::string& text, const fs::path&) { return text; });
            },
            std::nullopt, std::nullopt};
  }

  image::Image picture;
  try {
    picture = image::load_picture_fitted(source, options.resize);
  } catch (const image::RenderLoadError& e) {
    if (e.step == image::RenderLoadError::Step::Decode) throw Error(fmt::format("Failed to decode image: {}", source));
    throw Error(e.what());
  }
  const bool jpeg = choice.format == image::OutputFormat::Jpeg;
  return {encode_for_later(
              picture, choice.format, export_quality(options), source, options, name,
              [jpeg](const std::string&, const fs::path& path) {
                return (jpeg ? "Failed to encode JPEG: " : "Failed to save image: ") + path.string();
              },
              !jpeg),
          std::nullopt, depth_note(source)};
}

// Everything of one item that needs no destination file: reading, decoding, rendering, resizing
// and encoding. Runs for several items at once.
Prepared prepare_item(const ExportItem& item, const ExportOptions& options) {
  try {
    bring_to_disk(item.file_path);
    if (item.media_type == "video") return {prepare_video(item), std::nullopt, std::nullopt};
    const std::string source = utils::without_long_path_prefix(item.file_path);
    if (auto edits = image::effective_edits(item.edits_json))
      return {prepare_edited_picture(item, *edits, options), std::nullopt, depth_note(source)};
    return prepare_unedited_picture(item, options);
  } catch (const std::exception& e) {
    return {nullptr, std::string(e.what()), std::nullopt};
  }
}

Json progress(size_t current, size_t total, const std::string& file, const ExportSummary& s) {
  return Json{{"current", current}, {"total", total},     {"current_file", file},
              {"exported", s.exported}, {"skipped", s.skipped}, {"errors", s.errors}};
}

Json summary_json(const ExportSummary& s) {
  return Json{{"exported", s.exported}, {"skipped", s.skipped}, {"errors", s.errors}, {"notes", s.notes}};
}

}  // namespace

Json get_export_preview(db::Connection& conn, std::span<const int64_t> ids) {
  int64_t photos = 0, videos = 0, total_size = 0;
  for (int64_t id : ids) {
    std::optional<db::MediaDetail> row;
    try {
      row = db::get_media_detail_row(conn, id);
    } catch (const db::DbError&) {
      continue;
    }
    if (!row) continue;
    (row->media_type == "video" ? videos : photos) += 1;
    total_size += row->file_size;
  }
  return Json{{"photo_count", photos}, {"video_count", videos}, {"total_size", total_size}};
}

std::vector<ExportItem> collect_export_items(db::Connection& conn, std::span<const int64_t> ids) {
  std::vector<ExportItem> items;
  for (int64_t id : ids) {
    try {
      auto row = db::get_media_detail_row(conn, id);
      if (!row) {
        log::warn(log::target::kCommands, "Media not found for export: {}", id);
        continue;
      }
      items.push_back({row->file_path, row->file_name, row->media_type, row->edits_json});
    } catch (const db::DbError& e) {
      log::warn(log::target::kCommands, "Failed to get media {} for export: {}", id, e.chain());
    }
  }
  return items;
}

void run_export(const EmitFn& emit, const std::vector<ExportItem>& items, const ExportOptions& options,
                ExportSummary& summary) {
  const size_t total = items.size();
  log::info(log::target::kCommands, "Export starting: {} items to {}", total, options.destination);
  log::info(log::target::kCommands, "Export options: resize={}, format={}, quality={}, strip_metadata={}",
            describe(options.resize), describe(options.format),
            describe(options.quality ? std::optional<int>(*options.quality) : std::nullopt), options.strip_metadata);
  // The destination is held once opened: every file is created, published and removed in it, never
  // again by path, so a folder swapped for a link meanwhile leads no output elsewhere.
  std::optional<platform::RealFolder> folder;
  std::string unreachable;
  try {
    folder.emplace(platform::RealFolder::open(options.destination, {}, false));
    platform::remove_leftover_temporaries(*folder, kExportPrefix);
  } catch (const Error& e) {
    unreachable = e.what();
    log::error(log::target::kCommands, "Failed to open the export folder: {}", unreachable);
  }
  emit(Event::export_progress, progress(0, total, "", summary));
  // Items are read, decoded, rendered and encoded several at a time, while their files are
  // created, their results counted and progress sent strictly in the items' order, so names and
  // events come out as if one item followed the other.
  const size_t in_flight = std::max(2u, std::thread::hardware_concurrency());
  size_t next = 0;
  tbb::parallel_pipeline(
      in_flight,
      tbb::make_filter<void, size_t>(tbb::filter_mode::serial_in_order,
                                     [&](tbb::flow_control& control) -> size_t {
                                       if (next == total) control.stop();
                                       return next++;
                                     }) &
          tbb::make_filter<size_t, std::pair<size_t, Prepared>>(
              tbb::filter_mode::parallel,
              [&](size_t i) { return std::pair<size_t, Prepared>(i, i < total ? prepare_item(items[i], options) : Prepared{}); }) &
          tbb::make_filter<std::pair<size_t, Prepared>, void>(
              tbb::filter_mode::serial_in_order, [&](std::pair<size_t, Prepared> prepared) {
                const size_t j = prepared.first + 1;
                const ExportItem& item = items[prepared.first];
                log::info(log::target::kCommands, "Exporting item {}: {} from {}", j, item.file_name, item.file_path);
                try {
                  if (prepared.second.failure) throw Error(*prepared.second.failure);
                  if (!folder) throw Error(unreachable);
                  const fs::path destination = prepared.second.commit(*folder);
                  // The last-write time becomes now (the last-access time stays); failures are ignored.
                  folder->touch(destination.filename().string());
                  log::info(log::target::kCommands, "Successfully exported to: {}", destination.string());
                  ++summary.exported;
                  if (prepared.second.note && summary.notes.size() < kListedErrors)
                    summary.notes.push_back(fmt::format("{}: {}", item.file_name, *prepared.second.note));
                } catch (const std::exception& e) {
                  log::error(log::target::kCommands, "Failed to export {}: {}", item.file_name, e.what());
                  if (summary.errors.size() < kListedErrors)
                    summary.errors.push_back(fmt::format("{}: {}", item.file_name, e.what()));
                  ++summary.skipped;
                }
                if (j == total || j % 5 == 0) emit(Event::export_progress, progress(j, total, item.file_name, summary));
              }));
  try {
    // The exported files' names reach the disk before the export reports them, once for them all.
    if (folder) folder->flush();
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Failed to flush the export folder {}: {}", options.destination, e.what());
  }
  log::info(log::target::kCommands, "Export complete: {} exported, {} skipped out of {}", summary.exported,
            summary.skipped, total);
}

void check_max_dimension(const Json& resize) {
  if (resize.is_null()) return;
  if (!resize.is_number_integer() || resize < Json(kMinMaxDimension) || resize > Json(kMaxMaxDimension))
    throw Error(kMaxDimensionRefusal);
}

void start_export(const AppState& app, std::span<const int64_t> ids, const ExportOptions& options) {
  if (options.resize) check_max_dimension(*options.resize);
  if (app.jobs->running(JobKind::Export)) throw Error("Export already in progress");
  if (!path_exists(options.destination)) throw Error("Destination folder does not exist");
  std::vector<ExportItem> items;
  {
    auto conn = app.db->lock_read();
    items = collect_export_items(*conn, ids);
  }
  if (items.empty()) throw Error("No valid items to export");
  auto summary = std::make_shared<ExportSummary>();
  // The runner releases the Export flag on every path, a failure included, before the completion
  // event goes out, so a new export can start as soon as the window learns this one ended.
  Job job{"export", JobKind::Export,
          [items = std::move(items), options, summary](JobContext& context) {
            const AppState& app = context.app;
            run_export([&](Event event, const Json& payload) { emit_quietly(app, event, payload); },
                       items, options, *summary);
          },
          [summary](const AppState& app, const std::optional<std::string>&) {
            emit_quietly(app, Event::export_complete, summary_json(*summary));
          }};
  if (!app.jobs->start(app, std::move(job))) throw Error("Export already in progress");
}

}  // namespace velvio::services
