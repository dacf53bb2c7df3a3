#pragma once
// The columns of a media row, declared once for every record that carries them: the detail the
// front end shows, the unsynced row and a pulled record's values in the catalogue, the server's
// record and the upload in sync. Each record names them as the media table does; its SELECT and
// its JSON list them in the order of for_each_media_column.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.h"
#include "db/media_metadata.h"
#include "db/sqlite.h"

namespace velvio::db {

// The file and what it shows, besides its EXIF values: carried by every record of a media item.
struct MediaColumns : ExifData {
  std::string file_name;
  int64_t file_size = 0;
  std::string media_type;
  std::optional<std::string> date_modified;
  bool is_favorite = false;
};

// The columns the sync server keeps as well, but for the edits: the catalogue stores them as a
// text, the server's records carry a JSON value.
struct SyncedMediaColumns : MediaColumns {
  std::optional<std::string> file_hash;
  std::optional<std::string> date_imported;
  bool is_deleted = false;
};

// Calls visit(name, member) for each column the record has, in the one order of the media
// records. A record may add a column of this list under its name (the list finds it there); a
// column that is not in this list stays out of the record's SELECT and JSON.
template <typename Record, typename Visit>
void for_each_media_column(Record& r, Visit&& visit) {
  if constexpr (requires { r.id; }) visit("id", r.id);
  if constexpr (requires { r.file_path; }) visit("file_path", r.file_path);
  if constexpr (requires { r.relative_path; }) visit("relative_path", r.relative_path);
  visit("file_name", r.file_name);
  visit("file_size", r.file_size);
  if constexpr (requires { r.file_hash; }) visit("file_hash", r.file_hash);
  visit("media_type", r.media_type);
  visit("width", r.width);
  visit("height", r.height);
  if constexpr (requires { r.duration_seconds; }) visit("duration_seconds", r.duration_seconds);
  visit("date_taken", r.date_taken);
  visit("date_modified", r.date_modified);
  if constexpr (requires { r.date_imported; }) visit("date_imported", r.date_imported);
  visit("camera_make", r.camera_make);
  visit("camera_model", r.camera_model);
  visit("lens_model", r.lens_model);
  visit("focal_length", r.focal_length);
  visit("aperture", r.aperture);
  visit("shutter_speed", r.shutter_speed);
  visit("iso", r.iso);
  visit("gps_latitude", r.gps_latitude);
  visit("gps_longitude", r.gps_longitude);
  visit("is_favorite", r.is_favorite);
  if constexpr (requires { r.is_deleted; }) visit("is_deleted", r.is_deleted);
  if constexpr (requires { r.edits_json; }) visit("edits_json", r.edits_json);
  if constexpr (requires { r.owner_device_id; }) visit("owner_device_id", r.owner_device_id);
}

// The record's columns as a SELECT list, each behind `table` ("m." reads "m.file_name").
template <typename Record>
std::string media_column_list(std::string_view table = "") {
  std::string list;
  Record record{};
  for_each_media_column(record, [&](const char* name, const auto&) {
    if (!list.empty()) list += ", ";
    list.append(table).append(name);
  });
  return list;
}

// How a query converts one stored value of each kind of column; each throws DbError when the
// value does not fit.
struct ColumnReaders {
  std::string (*text)(const Statement&, int column);
  int64_t (*integer)(const Statement&, int column);
  bool (*flag)(const Statement&, int column);
  std::optional<std::string> (*opt_text)(const Statement&, int column);
  std::optional<int32_t> (*opt_i32)(const Statement&, int column);
  std::optional<double> (*opt_float)(const Statement&, int column);
};

// Fills the record from a row that starts with its media_column_list.
template <typename Record>
void read_media_columns(const Statement& stmt, Record& record, const ColumnReaders& read) {
  int column = 0;
  for_each_media_column(record, [&](const char*, auto& member) {
    using T = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<T, std::string>) member = read.text(stmt, column);
    else if constexpr (std::is_same_v<T, int64_t>) member = read.integer(stmt, column);
    else if constexpr (std::is_same_v<T, bool>) member = read.flag(stmt, column);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) member = read.opt_text(stmt, column);
    else if constexpr (std::is_same_v<T, std::optional<int32_t>>) member = read.opt_i32(stmt, column);
    else {
      static_assert(std::is_same_v<T, std::optional<double>>, "a media column of a kind no reader converts");
      member = read.opt_float(stmt, column);
    }
    ++column;
  });
}

// A column's JSON value; an absent one is null.
template <typename T>
Json column_json(const T& value) {
  return Json(value);
}
template <typename T>
Json column_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace velvio::db
