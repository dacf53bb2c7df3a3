// Edit records, edited copies and prints; see edits.h.
#include "services/edits.h"

#include <ctime>
#include <optional>
#include <string_view>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/edits.h"
#include "db/queries.h"
#include "db/settings.h"
#include "db/sources.h"
#include "image/edits.h"
#include "image/encode.h"
#include "image/metadata.h"
#include "platform/output_file.h"
#include "platform/temp_folder.h"
#include "services/thumbnails/cache_paths.h"
#include "services/shared_folder.h"
#include "services/source_folders.h"
#include "services/sync_outbox.h"
#include "services/thumbnails/thumbnail.h"
#include "platform/system.h"
#include "platform/file_io.h"

namespace velvio::services {
namespace fs = std::filesystem;
namespace {

constexpr int kRenderQuality = 75;

// Edited copies are written under a temporary name of this prefix beside the picture and take
// their own name only when whole: a kill or a full disk never leaves a torn copy under a copy's
// name, where a rescan would catalogue it.
constexpr std::string_view kCopyPrefix = ".velvio-edit";

db::MediaDetail load_row(db::Connection& conn, int64_t media_id) {
  std::optional<db::MediaDetail> row;
  try {
    row = db::get_media_detail_row(conn, media_id);
  } catch (const db::DbError& e) {
    throw Error(db::database_error_text(e.chain()));
  }
  if (!row) throw Error(fmt::format("Media not found: {}", media_id));
  return std::move(*row);
}

image::Image load_for_render(const std::string& file_path) {
  try {
    return image::load_picture_for_render(file_path);
  } catch (const image::RenderLoadError& e) {
    throw Error(e.command_text());
  }
}

// The picture written to a new file in the format `format` names, with the metadata of the file at
// `metadata_from` when given; the file stays (open) when writing fails.
void write_rendered(const image::Image& picture, image::OutputFormat format, platform::OutputFile& file,
                    const std::optional<std::string>& metadata_from = std::nullopt) {
  std::vector<uint8_t> bytes = image::encode_picture(picture, format, kRenderQuality);
  if (metadata_from) image::copy_metadata(*metadata_from, bytes);
  file.write(bytes);
}

// The copy's thumbnail, where the thumbnail job would look for it; failures only logged.
void make_copy_thumbnail(db::Connection& conn, const std::string& copy_path, int64_t copy_id,
                         const std::optional<fs::path>& bin_dir) {
  const std::optional<std::string> root = db::read_shared_root(conn);
  if (!shared_relative_path(copy_path, root)) return;
  CacheFolders folders(root, true);
  std::optional<platform::FileBelow> destination;
  try {
    destination.emplace(folders.file(CacheKind::Thumbnail, cache_location(copy_path, root), copy_id));
  } catch (const std::exception&) {
    return;
  }
  try {
    folders.store(*destination, [&](const fs::path& fresh) { generate_thumbnail(copy_path, fresh, false, bin_dir); });
  } catch (const std::exception& e) {
    log::warn(log::target::kCommands, "Failed to generate thumbnail for edited copy: {}", e.what());
    return;
  }
  try {
    conn.prepare_cached("UPDATE media SET thumbnail_generated = TRUE WHERE id = ?1").bind(1, copy_id).execute();
  } catch (const db::DbError&) {
    let_go("the thumbnail is there; the item is offered to the thumbnail job again");
  }
}

}  // namespace

void store_edits(db::Connection& conn, int64_t media_id, const std::optional<std::string>& edits_json) {
  db::set_edits_json(conn, media_id, edits_json);
  queue_media_change(conn, media_id, OutboxAction::media_edits,
                     Json{{"edits_json", edits_json ? Json(*edits_json) : Json()}}, Unuploaded::wait_for_upload);
}

std::string export_edited(db::Connection& conn, int64_t media_id, const std::optional<fs::path>& bin_dir) {
  const db::MediaDetail row = load_row(conn, media_id);
  int64_t source_id = 0;
  try {
    source_id = db::get_media_source_id(conn, media_id);
  } catch (const db::DbError& e) {
    throw Error(fmt::format("Failed to get source_id: {}", e.chain()));
  }
  if (!row.edits_json) throw Error("No edits to apply");
  image::EditInstructions edits;
  try {
    edits = image::parse_edit_instructions(*row.edits_json);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Invalid edit instructions: {}", e.what()));
  }
  if (image::is_identity(edits)) throw Error("No edits to apply");
  // A copy goes beside the item: of a link in the shared folder that leads out of it, it would put
  // a picture from outside into the folder that other people read.
  if (leads_outside_shared_folder(row.file_path, db::read_shared_root(conn))) {
    throw Error(fmt::format("Failed to save edited image: {}", kLeadsOutsideSharedFolder));
  }

  const image::Image picture = image::apply_edits(load_for_render(row.file_path), edits);

  const fs::path original(row.file_path);
  std::string stem = original.stem().string(), ext = original.extension().string();
  if (stem.empty()) stem = "photo";
  ext = ext.empty() ? "jpg" : ext.substr(1);
  const auto format = image::output_format_for_extension(ext);
  if (!format) throw Error(fmt::format("Failed to save edited image: The image format could not be determined from the extension \"{}\"", ext));
  std::string copy_path;
  std::optional<struct stat> copy;
  std::optional<platform::RealFolder> folder;
  std::optional<std::string> temporary;
  try {
    // The copy goes beside the file as the user sees it: inside a source, in the file's real
    // folder, never where a link on the way leads; once checked, the folder is held, so a folder
    // swapped for a link meanwhile does not take the copy elsewhere.
    if (!SourceFolders(db::list_source_folders(conn)).hold(row.file_path)) throw Error(kOutsideTheSources);
    folder.emplace(platform::RealFolder::open_exact(original.parent_path()));
    platform::remove_leftover_temporaries(*folder, kCopyPrefix);
    platform::OutputFile file = platform::temporary_output(*folder, kCopyPrefix);
    temporary = file.name();
    write_rendered(picture, *format, file, row.file_path);
    file.flush();
    file.close();
    copy_path = platform::publish_unique(*folder, file.name(), fmt::format("{}_edited.{}", stem, ext)).string();
    temporary.reset();
    folder->flush();
    copy = folder->entry_metadata(fs::path(copy_path).filename().string());
  } catch (const Error& e) {
    // A copy that could not be written whole does not stay beside the picture.
    if (temporary) folder->remove_file(*temporary);
    throw Error(fmt::format("Failed to save edited image: {}", e.what()));
  }

  int64_t copy_id = 0;
  try {
    copy_id = db::insert_media(conn, {.source_id = source_id,
                                      .file_path = copy_path,
                                      .file_name = fs::path(copy_path).filename().string(),
                                      .file_size = copy ? int64_t(copy->st_size) : 0,
                                      .file_hash = std::nullopt,
                                      .media_type = "photo",
                                      .date_modified = fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(platform::os().time()))});
  } catch (const db::DbError& e) {
    throw Error(fmt::format("Failed to add edited file to library: {}", e.what()));
  }
  try {
    db::copy_media_metadata(conn, media_id, copy_id, picture.width, picture.height);
  } catch (const db::DbError& e) {
    throw Error(fmt::format("Failed to copy EXIF data: {}", e.chain()));
  }
  make_copy_thumbnail(conn, copy_path, copy_id, bin_dir);
  return copy_path;
}

void print_media(db::Database& database, int64_t media_id, platform::Printer& printer) {
  const db::MediaDetail row = load_row(*database.lock_read(), media_id);
  image::Image picture = load_for_render(row.file_path);
  if (auto edits = image::effective_edits(row.edits_json)) picture = image::apply_edits(std::move(picture), *edits);

  // One private folder per process (mode 0700, removed at exit); each print file is removed once
  // lp has handed it to the print server.
  std::error_code ec;
  fs::path print_file;
  try {
    static platform::TempFolder folder("velvio-print");
    platform::OutputFile file =
        platform::unique_output_path(platform::RealFolder::open(folder.path(), {}, false), "velvio-print.jpg");
    print_file = file.path();
    write_rendered(picture, image::OutputFormat::Jpeg, file);
    file.close();
  } catch (const Error& e) {
    if (!print_file.empty()) platform::os().remove(print_file, ec);
    throw Error(fmt::format("Failed to save temp image: {}", e.what()));
  }
  try {
    printer.print_file(print_file);
  } catch (const Error& e) {
    platform::os().remove(print_file, ec);
    throw Error(fmt::format("Print failed: {}", e.what()));
  }
  platform::os().remove(print_file, ec);
}

}  // namespace velvio::services
