// The JSON reader on any text: the parser with its duplicate-key and nesting checks, the record
// readers of what the front end sends, and an edit record rendered onto a small picture (edit
// records also arrive from the sync server).
#include <string_view>

#include "core/record_reader.h"
#include "db/records.h"
#include "image/edits.h"
#include "support.h"

using namespace velvio;

namespace {

template <typename R>
void read_as(const ParsedJson& parsed) {
  try {
    read_record<R>(parsed.value, ReadContext{&parsed.duplicates, ""});
  } catch (const ArgReason&) {
  }
}

image::Image small_picture() {
  image::Image picture(7, 5, 3);
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = uint8_t(i * 37);
  return picture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedJson parsed;
  try {
    parsed = parse_json_text(text);
  } catch (const ArgReason&) {
    return 0;
  }
  read_as<db::NewTag>(parsed);
  read_as<db::UpdateTag>(parsed);
  read_as<db::ExportOptions>(parsed);
  read_as<db::NewSlideshowProfile>(parsed);
  read_as<db::DeviceObject>(parsed);

  image::EditInstructions edits;
  try {
    edits = read_record<image::EditInstructions>(parsed.value, ReadContext{&parsed.duplicates, ""});
  } catch (const ArgReason&) {
    return 0;
  }
  const image::Image rendered = image::apply_edits(small_picture(), edits);
  fuzz::check(rendered.width > 0 && rendered.height > 0, "an edited picture has pixels");
  fuzz::check(rendered.pixels.size() == size_t(rendered.width) * rendered.height * rendered.channels,
              "an edited picture holds all its samples");
  return 0;
}
