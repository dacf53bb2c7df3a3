#pragma once
// Non-destructive edits: the edit record as the front end stores it (as JSON text in the item's
// `edits_json` column), the loading of a picture for rendering and `apply_edits`, which renders a
// record onto an upright picture. Every consumer (edited copies, prints, exports) renders through
// here, so the same record always gives the same picture.
//
// Pictures are 8-bit (image/image.h) with 1 (grey), 2 (grey and alpha), 3 (RGB) or 4 (RGBA)
// channels; the last channel of 2 and 4 is alpha. Everything here is safe on any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_reader.h"
#include "image/image.h"

namespace velvio::image {

// The part of the picture to keep, as fractions of the picture after orientation, rotation and flips.
struct CropRegion {
  double x = 0, y = 0, width = 1, height = 1;
};

struct EditInstructions {
  uint32_t version = 0;
  int32_t rotate = 0;  // degrees clockwise; only multiples of 90 turn the picture
  bool flip_h = false;
  bool flip_v = false;
  std::optional<CropRegion> crop;
  int32_t brightness = 0;
  int32_t contrast = 0;
  int32_t saturation = 0;
  double sharpen = 0;  // only values above 0 sharpen
};

// Reads an edit record from its JSON text: unknown keys are skipped, every key but `crop` is
// required ("missing field `x`"), a key given twice is refused ("duplicate field `x`"). Throws
// ArgReason with the reader's text.
EditInstructions parse_edit_instructions(std::string_view text);

// True when the record changes nothing by its fields (no rotation, flips, crop, adjustments or
// sharpening); `version` plays no part. Consumers treat such a record as no edits.
bool is_identity(const EditInstructions& edits);

// The record when the text parses and is not an identity record; none otherwise.
std::optional<EditInstructions> effective_edits(const std::optional<std::string>& edits_json);

// Renders the record onto an upright picture, step by step in a fixed order: rotation, flips,
// crop, brightness, contrast, saturation (which makes the picture RGBA), sharpening. Cannot fail.
Image apply_edits(Image image, const EditInstructions& edits);

// Why a picture could not be loaded for rendering, and the bare cause text.
class RenderLoadError : public Error {
 public:
  enum class Step { Open, Detect, Decode };
  RenderLoadError(Step step, std::string cause) : Error(std::move(cause)), step(step) {}
  const Step step;
  // "Failed to open image: {}", "Failed to detect format: {}" or "Failed to decode image: {}".
  std::string command_text() const;
};

// Opens the file, detects its format by its first bytes (else by its extension), decodes it and
// turns it upright by its EXIF orientation. Throws RenderLoadError.
Image load_picture_for_render(const std::filesystem::path& path);

// The same, then reduced so that neither side exceeds `box` (reduce_to_fit in image/resample.h).
// An upright JPEG is reduced while it decodes, row by row, so it is never held at full size; the
// samples are the same either way. Throws RenderLoadError.
Image load_picture_fitted(const std::filesystem::path& path, std::optional<uint32_t> box);

}  // namespace velvio::image

namespace velvio {
template <>
struct RecordSchema<image::CropRegion> {
  static constexpr const char* name = "CropRegion";
  static constexpr auto fields =
      std::tuple{field("x", &image::CropRegion::x), field("y", &image::CropRegion::y),
                 field("width", &image::CropRegion::width), field("height", &image::CropRegion::height)};
};
template <>
struct RecordSchema<image::EditInstructions> {
  using E = image::EditInstructions;
  static constexpr const char* name = "EditInstructions";
  static constexpr auto fields =
      std::tuple{field("version", &E::version),       field("rotate", &E::rotate),
                 field("flip_h", &E::flip_h),         field("flip_v", &E::flip_v),
                 field("crop", &E::crop),             field("brightness", &E::brightness),
                 field("contrast", &E::contrast),     field("saturation", &E::saturation),
                 field("sharpen", &E::sharpen)};
};
}  // namespace velvio
