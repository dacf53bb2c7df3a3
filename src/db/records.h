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

#include "app/json.h"
#include "db/record_reader.h"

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
  std::optional<std::string> media_type;
  std::optional<int64_t> size;
  std::optional<std::string> date_modified;
  std::optional<std::string> parent_id;

  bool operator==(const DeviceObject&) const = default;
};
void to_json(Json& j, const DeviceObject& d);

// Received records.

// Fractions of the image's width and height after rotation and flips.
struct CropRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The non-destructive edits of one item; also stored as text in media.edits_json.
struct EditInstructions {
  uint32_t version = 0;
  int32_t rotate = 0;  // degrees
  bool flip_h = false;
  bool flip_v = false;
  std::optional<CropRegion> crop;
  int32_t brightness = 0;
  int32_t contrast = 0;
  int32_t saturation = 0;
  double sharpen = 0;
};

struct ExportOptions {
  std::string destination;
  std::optional<uint32_t> resize;  // size limit in pixels
  std::optional<std::string> format;
  std::optional<uint8_t> quality;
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

// How each received record is read: its name and its keys in order.

template <>
struct RecordSchema<DeviceObject> {
  static constexpr const char* name = "DeviceObject";
  static constexpr auto fields = std::tuple{field("id", &DeviceObject::id),
                                            field("name", &DeviceObject::name),
                                            field("object_type", &DeviceObject::object_type),
                                            field("media_type", &DeviceObject::media_type),
                                            field("size", &DeviceObject::size),
                                            field("date_modified", &DeviceObject::date_modified),
                                            field("parent_id", &DeviceObject::parent_id)};
};

template <>
struct RecordSchema<CropRegion> {
  static constexpr const char* name = "CropRegion";
  static constexpr auto fields = std::tuple{field("x", &CropRegion::x), field("y", &CropRegion::y),
                                            field("width", &CropRegion::width), field("height", &CropRegion::height)};
};

template <>
struct RecordSchema<EditInstructions> {
  static constexpr const char* name = "EditInstructions";
  static constexpr auto fields =
      std::tuple{field("version", &EditInstructions::version),   field("rotate", &EditInstructions::rotate),
                 field("flip_h", &EditInstructions::flip_h),     field("flip_v", &EditInstructions::flip_v),
                 field("crop", &EditInstructions::crop),         field("brightness", &EditInstructions::brightness),
                 field("contrast", &EditInstructions::contrast), field("saturation", &EditInstructions::saturation),
                 field("sharpen", &EditInstructions::sharpen)};
};

template <>
struct RecordSchema<ExportOptions> {
  static constexpr const char* name = "ExportOptions";
  static constexpr auto fields =
      std::tuple{field("destination", &ExportOptions::destination), field("resize", &ExportOptions::resize),
                 field("format", &ExportOptions::format), field("quality", &ExportOptions::quality),
                 field("strip_metadata", &ExportOptions::strip_metadata)};
};

template <>
struct RecordSchema<NewTag> {
  static constexpr const char* name = "NewTag";
  static constexpr auto fields = std::tuple{field("name", &NewTag::name), field("color", &NewTag::color)};
};

template <>
struct RecordSchema<UpdateTag> {
  static constexpr const char* name = "UpdateTag";
  static constexpr auto fields = std::tuple{field("name", &UpdateTag::name), field("color", &UpdateTag::color)};
};

template <>
struct RecordSchema<NewSlideshowProfile> {
  static constexpr const char* name = "NewSlideshowProfile";
  static constexpr auto fields = std::tuple{field("name", &NewSlideshowProfile::name),
                                            field("folders", &NewSlideshowProfile::folders),
                                            field("interval_seconds", &NewSlideshowProfile::interval_seconds),
                                            field("transition_type", &NewSlideshowProfile::transition_type),
                                            field("shuffle", &NewSlideshowProfile::shuffle),
                                            field("include_videos", &NewSlideshowProfile::include_videos),
                                            field("video_mute", &NewSlideshowProfile::video_mute)};
};

template <>
struct RecordSchema<UpdateSlideshowProfile> {
  static constexpr const char* name = "UpdateSlideshowProfile";
  static constexpr auto fields = std::tuple{field("name", &UpdateSlideshowProfile::name),
                                            field("folders", &UpdateSlideshowProfile::folders),
                                            field("interval_seconds", &UpdateSlideshowProfile::interval_seconds),
                                            field("transition_type", &UpdateSlideshowProfile::transition_type),
                                            field("shuffle", &UpdateSlideshowProfile::shuffle),
                                            field("include_videos", &UpdateSlideshowProfile::include_videos),
                                            field("video_mute", &UpdateSlideshowProfile::video_mute)};
};

}  // namespace velvio::db
