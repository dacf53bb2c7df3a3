#pragma once
// The records that cross the boundary with the front end in the organisation, slideshow, export,
// editing and device commands. Records the back end returns are written with exactly their keys, in
// order, an absent optional value as null. Records the front end sends are read by the rules of
// record_reader.h.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/record_reader.h"
#include "image/edits.h"

namespace velvio::db {

// Returned records.

struct Tag {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> color;
  int64_t item_count = 0;
  std::string created_at;
};
void to_json(Json& j, const Tag& t);

struct Album {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<int64_t> cover_media_id;
  bool is_smart = false;
  int64_t item_count = 0;
  std::string created_at;
  std::string updated_at;
};
void to_json(Json& j, const Album& a);

struct SlideshowProfile {
  int64_t id = 0;
  std::string name;
  std::vector<std::string> folders;
  int32_t interval_seconds = 0;
  std::string transition_type;
  bool shuffle = false;
  bool include_videos = false;
  bool video_mute = false;
  std::string created_at;
  std::string updated_at;
};
void to_json(Json& j, const SlideshowProfile& p);

struct BulkResult {
  uint64_t count = 0;               // items the command reports as done
  std::vector<std::string> errors;  // one message per item that failed
};
void to_json(Json& j, const BulkResult& r);

struct SlideshowFile {
  std::string path;
  std::string file_name;
  std::string media_type;
  uint64_t file_size = 0;
  std::optional<std::string> modified_at;
};
void to_json(Json& j, const SlideshowFile& f);

// Both ways: returned by the device listings and sent back for import.

struct DeviceObject {
  std::string id;  // the object's identifier on the device
  std::string name;
  std::string object_type;
  std::optional<std::string> media_type = std::nullopt;
  std::optional<int64_t> size = std::nullopt;
  std::optional<std::string> date_modified = std::nullopt;
  std::optional<std::string> parent_id = std::nullopt;

  bool operator==(const DeviceObject&) const = default;
};
void to_json(Json& j, const DeviceObject& d);

// Received records.

// The non-destructive edits of one item (also stored as text in media.edits_json) and their crop:
// defined beside the renderer that applies them (image/edits.h), with their reading rules.
using CropRegion = image::CropRegion;
using EditInstructions = image::EditInstructions;

struct ExportOptions {
  std::string destination;
  std::optional<uint32_t> resize = std::nullopt;  // size limit in pixels
  std::optional<std::string> format = std::nullopt;
  std::optional<uint8_t> quality = std::nullopt;
  bool strip_metadata = false;
};

struct NewTag {
  std::string name;
  std::optional<std::string> color;
};

// An absent field is left unchanged.
struct UpdateTag {
  std::optional<std::string> name;
  std::optional<std::string> color;
};

// create_slideshow stores 5, "fade", true, true and false for the absent optional fields.
struct NewSlideshowProfile {
  std::string name;
  std::vector<std::string> folders;
  std::optional<int32_t> interval_seconds;
  std::optional<std::string> transition_type;
  std::optional<bool> shuffle;
  std::optional<bool> include_videos;
  std::optional<bool> video_mute;
};

// An absent field is left unchanged.
struct UpdateSlideshowProfile {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> folders;
  std::optional<int32_t> interval_seconds;
  std::optional<std::string> transition_type;
  std::optional<bool> shuffle;
  std::optional<bool> include_videos;
  std::optional<bool> video_mute;
};

}  // namespace velvio::db

namespace velvio {

// How each received record is read: its name and its keys in order.

template <>
struct RecordSchema<db::DeviceObject> {
  static constexpr const char* name = "DeviceObject";
  static constexpr auto fields = std::tuple{field("id", &db::DeviceObject::id),
                                            field("name", &db::DeviceObject::name),
                                            field("object_type", &db::DeviceObject::object_type),
                                            field("media_type", &db::DeviceObject::media_type),
                                            field("size", &db::DeviceObject::size),
                                            field("date_modified", &db::DeviceObject::date_modified),
                                            field("parent_id", &db::DeviceObject::parent_id)};
};

template <>
struct RecordSchema<db::ExportOptions> {
  static constexpr const char* name = "ExportOptions";
  static constexpr auto fields =
      std::tuple{field("destination", &db::ExportOptions::destination), field("resize", &db::ExportOptions::resize),
                 field("format", &db::ExportOptions::format), field("quality", &db::ExportOptions::quality),
                 field("strip_metadata", &db::ExportOptions::strip_metadata)};
};

template <>
struct RecordSchema<db::NewTag> {
  static constexpr const char* name = "NewTag";
  static constexpr auto fields = std::tuple{field("name", &db::NewTag::name), field("color", &db::NewTag::color)};
};

template <>
struct RecordSchema<db::UpdateTag> {
  static constexpr const char* name = "UpdateTag";
  static constexpr auto fields = std::tuple{field("name", &db::UpdateTag::name), field("color", &db::UpdateTag::color)};
};

template <>
struct RecordSchema<db::NewSlideshowProfile> {
  static constexpr const char* name = "NewSlideshowProfile";
  static constexpr auto fields = std::tuple{field("name", &db::NewSlideshowProfile::name),
                                            field("folders", &db::NewSlideshowProfile::folders),
                                            field("interval_seconds", &db::NewSlideshowProfile::interval_seconds),
                                            field("transition_type", &db::NewSlideshowProfile::transition_type),
                                            field("shuffle", &db::NewSlideshowProfile::shuffle),
                                            field("include_videos", &db::NewSlideshowProfile::include_videos),
                                            field("video_mute", &db::NewSlideshowProfile::video_mute)};
};

template <>
struct RecordSchema<db::UpdateSlideshowProfile> {
  static constexpr const char* name = "UpdateSlideshowProfile";
  static constexpr auto fields = std::tuple{field("name", &db::UpdateSlideshowProfile::name),
                                            field("folders", &db::UpdateSlideshowProfile::folders),
                                            field("interval_seconds", &db::UpdateSlideshowProfile::interval_seconds),
                                            field("transition_type", &db::UpdateSlideshowProfile::transition_type),
                                            field("shuffle", &db::UpdateSlideshowProfile::shuffle),
                                            field("include_videos", &db::UpdateSlideshowProfile::include_videos),
                                            field("video_mute", &db::UpdateSlideshowProfile::video_mute)};
};

}  // namespace velvio
