// Export of a selection into a folder; see export.h.
#include "services/export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/queries.h"
#include "image/edits.h"
#include "image/encode.h"
#include "image/formats.h"
#include "image/resample.h"
#include "platform/cloud_files.h"
#include "platform/output_file.h"
#include "utils/media_file.h"
#include "utils/path_text.h"

namespace velvio::services {
namespace fs = std::filesystem;
namespace {

constexpr size_t kListedErrors = 20;
constexpr uint64_t kCloudReadBlock = 1 << 20;

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
}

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
  if (!exists(path) || platform::is_cloud_placeholder(path) != platform::CloudFileState::CloudOnly) return;
  try {
    const auto file = utils::MediaFile::open(path);
    std::vector<uint8_t> block(kCloudReadBlock);
    for (uint64_t at = 0; at < file.size();) {
      const size_t n = file.read_at(at, block);
      if (n == 0) break;
      at += n;
    }
  } catch (const std::exception&) {
  }
}

// Reduces the picture to fit `resize` on both sides; pictures that fit stay as they are.
image::Image fit(image::Image picture, const std::optional<uint32_t>& resize) {
  if (!resize || (*resize >= picture.width && *resize >= picture.height)) return picture;
  auto [w, h] = image::fit_dimensions(picture.width, picture.height, *resize, *resize);
  return image::resize(picture, w, h);
}

// Writes the picture into a new file; the file is created before encoding (a name is taken).
fs::path write_new(const image::Image& picture, image::OutputFormat format, int quality, const std::string& folder,
                   const std::string& name, const std::function<std::string(const Error&, const fs::path&)>& encode_failure) {
  platform::OutputFile file = platform::unique_output_path(folder, name);
  try {
    image::write_picture(picture, format, quality, file.fd());
    file.close();
  } catch (const Error& e) {
    throw Error(encode_failure(e, file.path()));
  }
  return file.path();
}

fs::path copy_new(const std::string& source, const std::string& folder, const std::string& name,
                  const std::string& failure_format) {
  fs::path destination = fs::path(folder) / name;
  try {
    platform::OutputFile file = platform::unique_output_path(folder, name);
    destination = file.path();
    platform::copy_file_into(source, file);
    file.close();
  } catch (const Error&) {
    throw Error(fmt::format(fmt::runtime(failure_format), source, destination.string()));
  }
  return destination;
}

fs::path export_video(const ExportItem& item, const ExportOptions& options) {
  const std::string source = utils::without_long_path_prefix(item.file_path);
  if (!exists(source)) throw Error(fmt::format("Source video does not exist: {}", source));
  return copy_new(source, options.destination, item.file_name, "Failed to copy video {} to {}");
}

fs::path export_edited_picture(const ExportItem& item, const image::EditInstructions& edits, const ExportOptions& options) {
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
  return write_new(picture, *format, quality, options.destination, item.file_name,
                   [](const Error& e, const fs::path&) { return std::string(e.what()); });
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

fs::path export_unedited_picture(const ExportItem& item, const ExportOptions& options) {
  const std::string source = utils::without_long_path_prefix(item.file_path);
  if (!exists(source)) throw Error(fmt::format("Source file does not exist: {}", source));
  if (!options.resize && !options.format && !options.strip_metadata)
    return copy_new(source, options.destination, item.file_name, "Failed to copy {} to {}");

  image::Image picture;
  try {
    picture = image::load_picture_for_render(source);
  } catch (const image::RenderLoadError& e) {
    if (e.step == image::RenderLoadError::Step::Decode) throw Error(fmt::format("Failed to decode image: {}", source));
    throw Error(e.what());
  }
  picture = fit(std::move(picture), options.resize);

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
  const bool jpeg = choice.format == image::OutputFormat::Jpeg;
  return write_new(picture, choice.format, export_quality(options), options.destination, name,
                   [jpeg](const Error&, const fs::path& path) {
                     return (jpeg ? "Failed to encode JPEG: " : "Failed to save image: ") + path.string();
                   });
}

fs::path export_item(const ExportItem& item, const ExportOptions& options) {
  if (item.media_type == "video") return export_video(item, options);
  if (auto edits = image::effective_edits(item.edits_json)) return export_edited_picture(item, *edits, options);
  return export_unedited_picture(item, options);
}

// The last-write time becomes now; the last-access time stays. Failures are ignored.
void touch(const fs::path& path) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

Json progress(size_t current, size_t total, const std::string& file, const ExportSummary& s) {
  return Json{{"current", current}, {"total", total},     {"current_file", file},
              {"exported", s.exported}, {"skipped", s.skipped}, {"errors", s.errors}};
}

Json summary_json(const ExportSummary& s) {
  return Json{{"exported", s.exported}, {"skipped", s.skipped}, {"errors", s.errors}};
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
  emit("export-progress", progress(0, total, "", summary));
  for (size_t j = 1; j <= total; ++j) {
    const ExportItem& item = items[j - 1];
    log::info(log::target::kCommands, "Exporting item {}: {} from {}", j, item.file_name, item.file_path);
    bring_to_disk(item.file_path);
    try {
      const fs::path destination = export_item(item, options);
      touch(destination);
      log::info(log::target::kCommands, "Successfully exported to: {}", destination.string());
      ++summary.exported;
    } catch (const std::exception& e) {
      log::error(log::target::kCommands, "Failed to export {}: {}", item.file_name, e.what());
      if (summary.errors.size() < kListedErrors) summary.errors.push_back(fmt::format("{}: {}", item.file_name, e.what()));
      ++summary.skipped;
    }
    if (j == total || j % 5 == 0) emit("export-progress", progress(j, total, item.file_name, summary));
  }
  log::info(log::target::kCommands, "Export complete: {} exported, {} skipped out of {}", summary.exported,
            summary.skipped, total);
}

void start_export(const AppState& app, std::span<const int64_t> ids, const ExportOptions& options) {
  if (app.jobs->running(JobKind::Export)) throw Error("Export already in progress");
  if (!exists(options.destination)) throw Error("Destination folder does not exist");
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
            run_export([&](const std::string& event, const Json& payload) { emit_quietly(app, event, payload); },
                       items, options, *summary);
          },
          [summary](const AppState& app, const std::optional<std::string>&) {
            emit_quietly(app, "export-complete", summary_json(*summary));
          }};
  if (!app.jobs->start(app, std::move(job))) throw Error("Export already in progress");
}

}  // namespace velvio::services
