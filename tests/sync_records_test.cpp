/*
 * Checks how JSON replies become typed records: which loosely typed values are accepted, which are
 * refused, and with what exact message. The single-value readers throw ArgReason, while the
 * readers of whole replies throw RecordError, whose text can end with the path of the failing
 * value. Most record cases start from one valid media object, change a key, wrap it in a one-page
 * reply and read it back, so an error can only come from that change. The last tests cover the
 * limits on nesting and on message length.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/args.h"
#include "sync/records.h"

using namespace velvio;
using namespace velvio::sync;
using ::testing::HasSubstr;

namespace {

// The error text of a reader given one JSON value ("" when it read).
template <typename F>
std::string reader_error(F reader, const char* json) {
  // Only ArgReason is turned into text. Any other exception, such as a parse error from a
  // malformed test value, escapes and fails the test.
  try {
    reader(Json::parse(json));
    return "";
  } catch (const ArgReason& e) {
    return e.what();
  }
}

// A media record with every required key, as a JSON object to change per case.
Json media_json() {
  // Keys that may be null are null here, but they still have to be present. The optional file_hash
  // is left out.
  return Json::parse(R"({"id": 1, "relative_path": "a/b.jpg", "file_name": "b.jpg", "file_size": 10,
    "media_type": "photo", "width": null, "height": null, "focal_length": null, "aperture": null, "iso": null,
    "gps_latitude": null, "gps_longitude": null, "is_favorite": false, "is_deleted": false,
    "owner_device_id": null, "edits_json": null, "created_at": "c", "updated_at": "u"})");
}

std::string full_state_with(const Json& media) {
  Json reply = {{"media", Json::array({media})}, {"total_media", 1}, {"page", 1}, {"per_page", 50}, {"has_more", false}};
  // dump() writes no spaces after colons or commas. Tests that edit this text search for pieces
  // such as "id":1 and rely on that compact form.
  return reply.dump();
}

std::string full_state_error(const std::string& text) {
  try {
    read_full_state(text);
    return "";
  } catch (const RecordError& e) {
    return e.what();
  }
}

}  // namespace

TEST(SyncRecords, LenientBooleanTable) {
  // Text counts as true only when it is "1" or the word true in any case, and a whole number when
  // it is not zero.
  for (const char* yes : {R"("TRUE")", R"("True")", R"("1")", "1", "-3", "2", "true"}) {
    EXPECT_TRUE(lenient_bool(Json::parse(yes))) << yes;
  }
  // Unknown text is false rather than an error, and spaces are not trimmed. 1.0 and 1e0 are false
  // although they equal one, because they are written as floats; the last number is false because
  // it does not fit a signed 64-bit integer.
  for (const char* no : {R"("yes")", R"("0")", R"("")", R"(" true")", "0", "1.0", "1e0", "null", "false",
                         "18446744073709551615"}) {
    EXPECT_FALSE(lenient_bool(Json::parse(no))) << no;
  }
  // Only arrays and objects are refused, and the message spells out their contents.
  EXPECT_EQ(reader_error(lenient_bool, "[1, \"a\"]"), "expected bool, number, or string, got Array [Number(1), String(\"a\")]");
  EXPECT_EQ(reader_error(lenient_bool, R"({"k": null})"), "expected bool, number, or string, got Object {\"k\": Null}");
}

TEST(SyncRecords, LenientIntegerTable) {
  // An empty error means the value must read. Rows that fail leave value unset, so the loop does
  // not read them a second time outside the error helper.
  struct Case {
    const char* json;
    std::optional<int64_t> value;
    const char* error;
  } cases[] = {
      {R"("42")", 42, ""},
      {R"("+42")", 42, ""},
      {"42", 42, ""},
      {R"("-7")", -7, ""},
      {R"(" 42")", {}, "invalid digit found in string"},
      {R"("42.0")", {}, "invalid digit found in string"},
      {R"("-")", {}, "invalid digit found in string"},
      {"42.0", {}, "number out of i64 range"},
      {R"("")", {}, "cannot parse integer from empty string"},
      {"null", {}, "expected number or string, got Null"},
      {"true", {}, "expected number or string, got Bool(true)"},
      {"9223372036854775808", {}, "number out of i64 range"},
      {R"("9223372036854775808")", {}, "number too large to fit in target type"},
      {R"("-9223372036854775809")", {}, "number too small to fit in target type"},
      {R"("-9223372036854775808")", INT64_MIN, ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(reader_error(lenient_i64, tc.json), tc.error) << tc.json;
    if (tc.value) { EXPECT_EQ(lenient_i64(Json::parse(tc.json)), *tc.value) << tc.json; }
  }
  // 3000000000 fits 64 bits but is above 2147483647, so the narrower reader needs a range check of
  // its own for numbers and for text.
  EXPECT_EQ(reader_error(lenient_i32, "3000000000"), "number out of i32 range");
  EXPECT_EQ(reader_error(lenient_i32, R"("3000000000")"), "number too large to fit in target type");
  EXPECT_EQ(lenient_i32(Json::parse(R"("-2147483648")")), INT32_MIN);
}

TEST(SyncRecords, LenientOptionalReaders) {
  // A fractional or exponent number becomes no value here, whereas lenient_i64 throws for 42.0.
  // Text that is not a number still throws.
  for (const char* none : {"12.5", "1e3", R"("")", "null"}) {
    EXPECT_EQ(lenient_opt_i64(Json::parse(none)), std::nullopt) << none;
  }
  EXPECT_EQ(reader_error(lenient_opt_i64, R"("abc")"), "invalid digit found in string");
  EXPECT_EQ(reader_error(lenient_opt_i64, "true"), "expected number, string, or null, got Bool(true)");
  EXPECT_EQ(lenient_opt_i32(Json::parse(R"("4000")")), 4000);
  EXPECT_EQ(reader_error(lenient_opt_i32, "3000000000"), "number out of i32 range");

  // The expected values are exactly representable as doubles, so comparing with equality is sound.
  EXPECT_EQ(lenient_opt_float(Json::parse(R"("48.5")")), 48.5);
  EXPECT_EQ(lenient_opt_float(Json::parse("48")), 48.0);
  EXPECT_EQ(lenient_opt_float(Json::parse(R"(".5")")), 0.5);
  EXPECT_EQ(lenient_opt_float(Json::parse(R"("-1E2")")), -100.0);
  // JSON has no literal for infinity or NaN, so these can arrive only as text. NaN never equals
  // itself, hence isnan instead of a comparison.
  EXPECT_TRUE(std::isinf(*lenient_opt_float(Json::parse(R"("Infinity")"))));
  EXPECT_TRUE(std::isnan(*lenient_opt_float(Json::parse(R"("NaN")"))));
  // The whole text must form a number: a decimal comma, a leading space, an unfinished exponent or
  // a lone dot is an error, not a partial read.
  for (const char* bad : {R"("48,5")", R"(" 48")", R"("1e")", R"(".")", R"("abc")"}) {
    EXPECT_EQ(reader_error(lenient_opt_float, bad), "invalid float literal") << bad;
  }
  EXPECT_EQ(reader_error(lenient_opt_float, "[]"), "expected number, string, or null, got Array []");
}

TEST(SyncRecords, JsonOrTextValue) {
  EXPECT_EQ(json_or_text(Json::parse(R"({"version": 1})")), Json::parse(R"({"version": 1})"));
  // Text holding one complete JSON value is decoded, with surrounding spaces allowed. Anything
  // left after the value, as in "{} extra", keeps the original text unchanged.
  EXPECT_EQ(json_or_text(Json(R"( {"version": 1} )")), Json::parse(R"({"version": 1})"));
  EXPECT_EQ(json_or_text(Json("not json")), Json("not json"));
  EXPECT_EQ(json_or_text(Json("{} extra")), Json("{} extra"));
  EXPECT_EQ(json_or_text(Json("")), std::nullopt);
  EXPECT_EQ(json_or_text(Json(nullptr)), std::nullopt);
  // The pair of cases marks the exact boundary: 129 nested arrays stay a string and 128 are
  // decoded.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(json_or_text(Json(deep)), Json(deep));  // deeper than 128 levels stays text
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json_or_text(Json(ok))->is_array());
}

TEST(SyncRecords, MediaRecordKeys) {
  Json media = media_json();
  // Unknown keys are ignored, whatever they contain.
  media["extra"] = {{"anything", Json::array({1, 2})}};
  media["width"] = "4000";
  media["edits_json"] = R"({"version":1,"rotation":90})";
  auto page = read_full_state(full_state_with(media));
  ASSERT_EQ(page.media.size(), 1u);
  EXPECT_EQ(page.media[0].width, 4000);
  EXPECT_EQ(page.media[0].height, std::nullopt);
  EXPECT_EQ((*page.media[0].edits_json)["rotation"], 90);
  EXPECT_EQ(page.media[0].file_hash, std::nullopt);  // optional and absent

  Json no_width = media_json();
  // Null and absent differ: a null width reads as no value, but a record without the key is
  // refused.
  no_width.erase("width");
  EXPECT_EQ(full_state_error(full_state_with(no_width)), "missing field `width` at /media/0");

  Json two_missing = media_json();
  two_missing.erase("relative_path");
  two_missing.erase("created_at");
  // With several keys missing, only one is named, here relative_path and not created_at.
  EXPECT_EQ(full_state_error(full_state_with(two_missing)), "missing field `relative_path` at /media/0");

  std::string twice = full_state_with(media_json());
  // A Json object cannot hold one key twice, so the duplicate is spliced into the text. The 6 is
  // the length of "id":1 with its quotes.
  twice.replace(twice.find("\"id\":1"), 6, "\"id\":1,\"id\":2");
  EXPECT_EQ(full_state_error(twice), "duplicate field `id` at /media/0");

  EXPECT_EQ(full_state_error(full_state_with(Json::array())), "invalid type: sequence, expected struct RemoteMedia at /media/0");
  Json bad_size = media_json();
  // This is 2 to the power of 64, sent as text. A bad value adds the key to the error path, while
  // a missing key names only the record.
  bad_size["file_size"] = "18446744073709551616";
  EXPECT_EQ(full_state_error(full_state_with(bad_size)), "number too large to fit in target type at /media/0/file_size");
}

TEST(SyncRecords, RepliesWithOptionalListsAndTrailingText) {
  auto bare = read_full_state(R"({"media": [], "total_media": "0", "page": "2", "per_page": 50, "has_more": "true"})");
  EXPECT_EQ(bare.page, 2);
  EXPECT_TRUE(bare.has_more);
  EXPECT_FALSE(bare.tags.has_value());
  EXPECT_FALSE(bare.latest_change_id.has_value());
  EXPECT_FALSE(bare.shared_root.has_value());

  auto lists = read_full_state(R"({"media": [], "total_media": 0, "page": 1, "per_page": 50, "has_more": "yes",
    "tags": [], "albums": null, "album_media": [{"album_id": "3", "media_id": 4, "sort_order": "-1"}],
    "latest_change_id": null, "shared_root": "D:\\Shared"})");
  // "yes" is not one of the accepted true words, so has_more quietly reads as false.
  EXPECT_FALSE(lists.has_more);
  ASSERT_TRUE(lists.tags.has_value());
  // An empty list stays distinct from a missing one: tags is present with no entries, while a null
  // albums reads as absent.
  EXPECT_TRUE(lists.tags->empty());
  EXPECT_FALSE(lists.albums.has_value());
  EXPECT_EQ((*lists.album_media)[0].sort_order, -1);
  EXPECT_EQ(lists.shared_root, "D:\\Shared");

  // An error at the top level of the reply carries no path suffix.
  EXPECT_EQ(full_state_error(R"({"total_media": 0, "page": 1, "per_page": 1, "has_more": false})"),
            "missing field `media`");
  EXPECT_EQ(full_state_error(R"({"media": [], "total_media": 0, "page": 1, "per_page": 1})"),
            "missing field `has_more`");
  // Unlike tags or albums, media is required, so null is refused rather than read as an empty
  // list.
  EXPECT_THAT(full_state_error(R"({"media": null, "total_media": 0, "page": 1, "per_page": 1, "has_more": 1})"),
              HasSubstr("invalid type: null"));
  EXPECT_THAT(full_state_error(R"({"media": [], "total_media": "12a", "page": 1, "per_page": 1, "has_more": 1})"),
              HasSubstr("invalid digit found in string"));
  // Text after the closing brace makes the whole reply invalid, but white space around it is
  // accepted.
  EXPECT_NE(full_state_error("{\"media\": [], \"total_media\": 0, \"page\": 1, \"per_page\": 1, \"has_more\": 1} x"), "");
  EXPECT_NO_THROW(read_full_state(" \n{\"media\": [], \"total_media\": 0, \"page\": 1, \"per_page\": 1, \"has_more\": 1}\n "));
  EXPECT_THAT(full_state_error("[]"), HasSubstr("struct FullStateResponse"));

  // Here latest_change_id is required, although a full state reply may leave it out.
  EXPECT_THROW(read_sync_counts(R"({"total_media": 1, "total_tags": 2, "total_albums": 3})"), RecordError);
  auto counts = read_sync_counts(R"({"total_media": "1", "total_tags": 2, "total_albums": 3, "latest_change_id": 9})");
  EXPECT_EQ(counts.total_media, 1);
  EXPECT_EQ(counts.latest_change_id, 9);

  auto poll = read_poll_result(R"({"changes": [], "has_more": false})");
  EXPECT_TRUE(poll.changes.empty());
  EXPECT_FALSE(poll.has_more);
  auto changes = read_poll_result(R"({"changes": [{"id": "5", "device_id": null, "entity_type": "media",
    "entity_id": 7, "action": "update", "changed_fields": "{\"is_favorite\": true}", "created_at": "t"}],
    "has_more": 1})");
  ASSERT_EQ(changes.changes.size(), 1u);
  EXPECT_EQ(changes.changes[0].id, 5);
  EXPECT_EQ(changes.changes[0].device_id, std::nullopt);
  // changed_fields arrived as a string containing JSON and was decoded, so its keys can be looked
  // up directly.
  EXPECT_EQ((*changes.changes[0].changed_fields)["is_favorite"], true);
  EXPECT_TRUE(changes.has_more);
}

TEST(SyncRecords, DeeplyNestedRepliesAreRefusedBeforeTheyAreWalked) {
  // 30,000 levels: walking, copying or describing such a value recursively overflows the stack.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  // Puts the deep value in place of a null by editing the reply text, so the test never builds or
  // copies a 30,000-level Json value itself.
  auto media_with = [&](const char* key) {
    std::string text = full_state_with(media_json());
    const std::string needle = std::string("\"") + key + "\":null";
    return text.replace(text.find(needle), needle.size(), std::string("\"") + key + "\":" + deep);
  };
  const std::string poll_reply = R"({"changes": [{"id": 1, "device_id": null, "entity_type": "media", "entity_id": 7,
    "action": "update", "changed_fields": )" + deep + R"(, "created_at": "t"}], "has_more": false})";
  // The same depth built from objects, since a limit that counted only arrays would let this
  // through.
  const std::string object_chain = [] {
    std::string text;
    for (int i = 0; i < 30000; ++i) text += "{\"a\":";
    return text + "1" + std::string(30000, '}');
  }();
  const std::function<void()> readers[] = {
      [&] { read_full_state(media_with("width")); },       // described in the reader's message
      [&] { read_full_state(media_with("edits_json")); },  // kept as a value
      [&] { read_poll_result(poll_reply); },
      [&] { read_sync_counts(deep); },
      [&] { read_sync_counts(object_chain); },
  };
  for (const auto& read : readers) {
    try {
      read();
      // ADD_FAILURE records the problem without leaving the test, so the remaining readers are
      // still tried.
      ADD_FAILURE() << "a reply nested 30,000 deep was read";
    } catch (const RecordError& e) {
      EXPECT_THAT(e.what(), HasSubstr("nested deeper than 128 levels"));
    }
  }

  // Nesting up to the limit is read as before.
  Json media = media_json();
  // The 120 arrays sit inside the reply object, the media list and the record, which makes 123
  // levels in all and stays under the limit of 128.
  media["edits_json"] = Json::parse(std::string(120, '[') + std::string(120, ']'));
  EXPECT_TRUE(read_full_state(full_state_with(media)).media[0].edits_json->is_array());
}

TEST(SyncRecords, ReaderMessagesDescribeBigValuesShortly) {
  // A value in a message is cut short: neither a deep nor a long value makes a long message.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_LT(reader_error(lenient_bool, deep.c_str()).size(), 600u);
  Json wide = Json::array();
  // Written out in full, 100,000 entries such as Number(0) would take more than a million
  // characters.
  for (int i = 0; i < 100000; ++i) wide.push_back(i);
  std::string message;
  try {
    // Called directly because reader_error takes JSON text and this value is already built. If
    // nothing is thrown, message stays empty and the prefix check below fails.
    lenient_bool(wide);
  } catch (const ArgReason& e) {
    message = e.what();
  }
  EXPECT_THAT(message, ::testing::StartsWith("expected bool, number, or string, got Array [Number(0), Number(1), "));
  EXPECT_LT(message.size(), 600u);
}
