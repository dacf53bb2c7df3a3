/*
 * Pins the JSON form of the database records in both directions: the text a returned record is
 * written as, and how a received text or command argument is read back. The tests compare exact
 * strings, so key order, explicit nulls and the wording of each error are part of the contract.
 * Reading is tried first on texts through read_record_text, then through a command registry, which
 * puts the command and argument names in front of the reader's message. The last test covers the
 * nesting limit that applies before a record is looked at.
 */
#include "db/records.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "commands/registry.h"

using namespace velvio;
using namespace velvio::db;

namespace {

// The reader's message for a JSON text read as R, or "" when it reads.
template <typename R>
std::string read_error(std::string_view text) {
  // Only ArgReason is turned into text. Another exception type would leave this function and fail
  // the test, so the reader is also held to the type it throws.
  try {
    read_record_text<R>(text);
    return "";
  } catch (const ArgReason& e) {
    return e.what();
  }
}

}  // namespace

TEST(Records, ReturnedRecordsKeepTheirKeysInOrder) {
  // Each record is converted to Json while the array is built, so the loop only has to compare
  // texts.
  struct Case {
    Json value;
    const char* json;
  } cases[] = {
      {Tag{3, "red", std::nullopt, 2, "2024-01-01 00:00:00"},
       R"({"id":3,"name":"red","color":null,"item_count":2,"created_at":"2024-01-01 00:00:00"})"},
      {Album{1, "Trip", "Summer", 9, false, 4, "c", "u"},
       R"({"id":1,"name":"Trip","description":"Summer","cover_media_id":9,"is_smart":false,"item_count":4,)"
       R"("created_at":"c","updated_at":"u"})"},
      {Album{1, "Trip", std::nullopt, std::nullopt, true, 0, "c", "u"},
       R"({"id":1,"name":"Trip","description":null,"cover_media_id":null,"is_smart":true,"item_count":0,)"
       R"("created_at":"c","updated_at":"u"})"},
      {SlideshowProfile{2, "Show", {"/a", "/b"}, 5, "fade", true, true, false, "c", "u"},
       R"({"id":2,"name":"Show","folders":["/a","/b"],"interval_seconds":5,"transition_type":"fade",)"
       R"("shuffle":true,"include_videos":true,"video_mute":false,"created_at":"c","updated_at":"u"})"},
      {SlideshowProfile{2, "Empty", {}, 5, "fade", true, true, false, "c", "u"},
       R"({"id":2,"name":"Empty","folders":[],"interval_seconds":5,"transition_type":"fade",)"
       R"("shuffle":true,"include_videos":true,"video_mute":false,"created_at":"c","updated_at":"u"})"},
      {BulkResult{4, {}}, R"({"count":4,"errors":[]})"},
      {BulkResult{1, {"Item 7: gone"}}, R"({"count":1,"errors":["Item 7: gone"]})"},
      {SlideshowFile{"/a/x.jpg", "x.jpg", "photo", 18446744073709551615ull, std::nullopt},
       R"({"path":"/a/x.jpg","file_name":"x.jpg","media_type":"photo","file_size":18446744073709551615,)"
       R"("modified_at":null})"},
      {DeviceObject{"mtp|1|2", "DCIM", "folder", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"({"id":"mtp|1|2","name":"DCIM","object_type":"folder","media_type":null,"size":null,)"
       R"("date_modified":null,"parent_id":null})"},
  };
  // Comparing dumped text rather than values makes a changed key order or a left-out null fail. It
  // also covers the file size 18446744073709551615, the largest unsigned 64-bit value, which must
  // not come out negative or rounded.
  for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.json);
}

TEST(Records, ReceivedRecordsReadByKey) {
  auto tag = read_record_text<NewTag>(R"({"name":"red"})");
  EXPECT_EQ(tag.name, "red");
  EXPECT_EQ(tag.color, std::nullopt);
  tag =
      read_record_text<NewTag>(R"({"color":"#f00","unknown":[1,{"x":2}],"name":"red"})");  // any order, extras skipped
  EXPECT_EQ(tag.color, "#f00");
  // An explicit null and an absent key give the same result for an optional field. A required
  // field such as name refuses both, each with its own message.
  EXPECT_EQ(read_record_text<NewTag>(R"({"name":"red","color":null})").color, std::nullopt);
  tag = read_record_text<NewTag>(R"(["blue","#00f"])");  // the array form, in the declared order
  EXPECT_EQ(tag.name, "blue");
  EXPECT_EQ(tag.color, "#00f");

  // No crop key is given, so crop stays empty, and sharpen is written as the integer 1 but must
  // read as the floating point 1.0.
  auto edits = read_record_text<EditInstructions>(
      R"({"version":1,"rotate":-90,"flip_h":true,"flip_v":false,"brightness":10,"contrast":0,"saturation":-5,"sharpen":1})");
  EXPECT_EQ(edits.rotate, -90);
  EXPECT_TRUE(edits.flip_h);
  EXPECT_EQ(edits.crop.has_value(), false);
  EXPECT_EQ(edits.sharpen, 1.0);
  edits = read_record_text<EditInstructions>(
      R"({"version":1,"rotate":0,"flip_h":false,"flip_v":false,"crop":{"x":0.1,"y":0,"width":0.5,"height":1},)"
      R"("brightness":0,"contrast":0,"saturation":0,"sharpen":0.25})");
  ASSERT_TRUE(edits.crop.has_value());
  EXPECT_EQ(edits.crop->x, 0.1);
  EXPECT_EQ(edits.crop->height, 1.0);
  // A null crop counts as no crop; it is not read as a record with missing fields.
  EXPECT_FALSE(
      read_record_text<EditInstructions>(R"({"version":1,"rotate":0,"flip_h":false,"flip_v":false,"crop":null,)"
                                         R"("brightness":0,"contrast":0,"saturation":0,"sharpen":0})")
          .crop.has_value());

  auto options = read_record_text<ExportOptions>(R"({"destination":"/out","quality":null,"strip_metadata":true})");
  EXPECT_EQ(options.quality, std::nullopt);
  // 255 and 4294967295 are the largest values that 8 and 32 unsigned bits hold. They must be
  // accepted here, while 256 and -1 are refused in the failure test.
  EXPECT_EQ(read_record_text<ExportOptions>(
                R"({"destination":"/o","quality":255,"resize":4294967295,"strip_metadata":false})")
                .quality,
            255);

  auto profile = read_record_text<NewSlideshowProfile>(R"({"name":"S","folders":["/a"]})");
  EXPECT_EQ(profile.folders, std::vector<std::string>{"/a"});
  EXPECT_EQ(profile.interval_seconds, std::nullopt);
  // In an update every field checked here may be absent, so an empty object is valid, whereas the
  // same text read as NewTag fails for want of a name.
  auto update = read_record_text<UpdateSlideshowProfile>("{}");
  // The operands are optionals, so this tests presence and not value: a shuffle that was sent as
  // false would count as present.
  EXPECT_FALSE(update.name || update.folders || update.interval_seconds || update.shuffle);
  EXPECT_FALSE(read_record_text<UpdateTag>("{}").name.has_value());
}

TEST(Records, ReadingFailuresNameTheFieldOrTheRecord) {
  // The closing brace is left off so that each case can append its own fields. The text already
  // holds version, rotate and brightness, so the cases that append one of these again repeat a
  // key, and the message expected there is the one about the bad value, not the one about a
  // duplicate field.
  const std::string edits_without_sharpen =
      R"({"version":1,"rotate":0,"flip_h":false,"flip_v":false,"brightness":0,"contrast":0,"saturation":0)";
  struct Case {
    std::string error;
    std::string expected;
  } cases[] = {
      {read_error<NewTag>("{}"), "missing field `name`"},
      {read_error<NewTag>(R"({"name":5})"), "invalid type: integer `5`, expected a string"},
      {read_error<NewTag>(R"({"name":null})"), "invalid type: null, expected a string"},
      {read_error<NewTag>(R"("red")"), "invalid type: string \"red\", expected struct NewTag"},
      {read_error<NewTag>(R"(["red"])"), "invalid length 1, expected struct NewTag with 2 elements"},
      {read_error<NewTag>(R"(["red",null,3])"), "invalid length 3, expected fewer elements in array"},
      {read_error<NewTag>(R"({"name":"a","name":"b"})"), "duplicate field `name`"},
      {read_error<NewTag>(R"({"name":"a","x":1,"x":2})"), ""},  // a repeated unknown key is skipped
      {read_error<EditInstructions>(edits_without_sharpen + "}"), "missing field `sharpen`"},
      {read_error<EditInstructions>(edits_without_sharpen + R"(,"sharpen":0,"brightness":10.5})"),
       "invalid type: floating point `10.5`, expected i32"},
      {read_error<EditInstructions>(edits_without_sharpen + R"(,"sharpen":0,"rotate":3000000000})"),
       "invalid value: integer `3000000000`, expected i32"},
      {read_error<EditInstructions>(edits_without_sharpen + R"(,"sharpen":0,"version":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {read_error<EditInstructions>(edits_without_sharpen + R"(,"sharpen":"1"})"),
       "invalid type: string \"1\", expected f64"},
      {read_error<EditInstructions>(edits_without_sharpen + R"(,"sharpen":0,"crop":{"x":0,"y":0,"width":1}})"),
       "missing field `height`"},
      {read_error<EditInstructions>(edits_without_sharpen +
                                    R"(,"sharpen":0,"crop":{"x":0,"x":0,"y":0,"width":1,"height":1}})"),
       "duplicate field `x`"},
      {read_error<EditInstructions>("[1,0,false]"),
       "invalid length 3, expected struct EditInstructions with 9 elements"},
      {read_error<ExportOptions>(R"({"destination":"/o","quality":256,"strip_metadata":true})"),
       "invalid value: integer `256`, expected u8"},
      {read_error<ExportOptions>(R"({"destination":"/o","quality":-1,"strip_metadata":true})"),
       "invalid value: integer `-1`, expected u8"},
      {read_error<ExportOptions>(R"({"destination":"/o","resize":-1,"strip_metadata":true})"),
       "invalid value: integer `-1`, expected u32"},
      {read_error<NewSlideshowProfile>(R"({"name":"S","folders":"/a"})"),
       "invalid type: string \"/a\", expected a sequence"},
      {read_error<NewSlideshowProfile>(R"({"name":"S","folders":["/a",7]})"),
       "invalid type: integer `7`, expected a string"},
      {read_error<DeviceObject>(R"({"id":"1","name":"n","object_type":"file","size":1.5})"),
       "invalid type: floating point `1.5`, expected i64"},
  };
  // An empty expected text means that the reading has to succeed.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
  // Only a part of the message is looked for, since the rest depends on the JSON parser.
  EXPECT_NE(read_error<EditInstructions>("{").find("parse error"), std::string::npos);  // not JSON at all
}

TEST(Records, CommandArgumentsAreReadAsRecords) {
  commands::CommandRegistry registry;
  // The handler returns a field of the record, so the reply shows that the argument was really
  // read.
  registry.add("take_tag", [](commands::Invocation& inv) -> Json { return inv.arg<NewTag>("tag").name; });
  registry.add("take_objects",
               [](commands::Invocation& inv) -> Json { return inv.arg<std::vector<DeviceObject>>("objects"); });
  AppState state;

  EXPECT_EQ(registry.invoke("take_tag", {{"tag", {{"name", "red"}}}}, state).value, "red");
  // This inner list does not consist of key and value pairs, so it becomes the array ["red",null]
  // and goes through the array form of the record.
  EXPECT_EQ(registry.invoke("take_tag", {{"tag", {"red", nullptr}}}, state).value, "red");
  auto reply = registry.invoke("take_tag", {{"tag", Json::object()}}, state);
  EXPECT_EQ(reply.error, "invalid args `tag` for command `take_tag`: missing field `name`");
  // A number is neither an object nor an array, so the message names the record and not one of its
  // fields.
  reply = registry.invoke("take_tag", {{"tag", 5}}, state);
  EXPECT_EQ(reply.error,
            "invalid args `tag` for command `take_tag`: invalid type: integer `5`, expected struct NewTag");

  // A device listing sent back for import reads unchanged, absent optional values included.
  std::vector<DeviceObject> objects = {
      {"mtp|1|2", "IMG_1.JPG", "file", "photo", 2048, "2024-01-01 00:00:00", "mtp|1|1"},
      {"mtp|1|3", "DCIM", "folder", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  reply = registry.invoke("take_objects", {{"objects", objects}}, state);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, Json(objects));
  // The second object has four empty optionals, which are written as nulls and must come back
  // empty for the two to be equal.
  EXPECT_EQ(read_record<DeviceObject>(Json(objects[1])), objects[1]);
}

TEST(Records, NestingIsBoundedWithOneClearError) {
  // Repeats the opening text, puts the inner text in the middle and repeats the closing text:
  // depth 2 with "[", "" and "]" gives "[[]]". An empty closing text leaves the containers open.
  auto nest = [](size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Built from the constant, so the expected message follows a change of the limit.
  const std::string too_deep = fmt::format("JSON nested deeper than {} levels", kMaxJsonNesting);
  const std::string long_key = "{\"" + std::string(2000, 'k') + "\":";
  // Objects and arrays count alike, and the innermost "{}" is a level of its own: kMaxJsonNesting
  // - 1 wrappers around it just reach the limit, and one more passes it. The case with 200 levels
  // must fail too, so it holds only while the limit is below 200.
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {nest(kMaxJsonNesting, "[", "", "]"), true},
      {nest(kMaxJsonNesting + 1, "[", "", "]"), false},
      {nest(kMaxJsonNesting - 1, "{\"a\":", "{}", "}"), true},
      {nest(kMaxJsonNesting, "{\"a\":", "{}", "}"), false},
      {nest(5000, "[", "", "]"), false},
      {nest(200, long_key, "1", "}"), false},  // long keys at every level
      {nest(5000, "[", "", ""), false},         // never closed
  };
  for (const auto& c : cases) {
    try {
      parse_json_text(c.text);
      // Reached only when the parser did not throw.
      EXPECT_TRUE(c.reads) << c.text.substr(0, 40);
    } catch (const ArgReason& e) {
      EXPECT_FALSE(c.reads) << c.text.substr(0, 40);
      // The message must be the same for each failing text, even the one that is never closed: the
      // limit is met before the missing brackets are noticed. Only the first 40 characters are
      // shown on failure, since the text with long keys runs to about 400,000.
      EXPECT_EQ(e.what(), too_deep) << c.text.substr(0, 40);
    }
  }
  // Edit texts are read by the same reader.
  const std::string edits = R"({"version":1,"rotate":0,"flip_h":false,"flip_v":false,"brightness":0,"contrast":0,)"
                            R"("saturation":0,"sharpen":0,"crop":)" + nest(5000, "[", "", "]") + "}";
  // An array is no valid crop either, but the depth has to be the error reported.
  EXPECT_EQ(read_error<EditInstructions>(edits), too_deep);
}
