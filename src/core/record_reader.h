#pragma once
// Reading of records that the front end sends. A record is read by key from a JSON object: key order
// does not matter, unknown keys are skipped, a missing required key fails with "missing field `x`",
// an optional key may be missing or null, and a key given twice fails with "duplicate field `x`".
// A record may also come as a JSON array holding every value in the declared order.
//
// A record type opts in by specialising RecordSchema with its name and its fields in order:
//   template <> struct RecordSchema<NewTag> {
//     static constexpr const char* name = "NewTag";
//     static constexpr auto fields = std::tuple{field("name", &NewTag::name), field("color", &NewTag::color)};
//   };
// A std::optional member is an optional key; every other member is required.
#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/args.h"
#include "core/json.h"

namespace velvio {

template <typename R, typename M>
struct FieldSpec {
  const char* key;
  M R::*member;
};
template <typename R, typename M>
constexpr FieldSpec<R, M> field(const char* key, M R::*member) {
  return {key, member};
}

template <typename R>
struct RecordSchema;

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(RecordSchema<T>::name)>> : std::true_type {};

// Where in a parsed document a key stood twice, as JSON pointers ("/crop/x"). The JSON value
// itself keeps only the last of two equal keys, so a text is parsed with parse_json_text to know.
using DuplicateKeys = std::set<std::string>;

// A JSON text nested deeper than kMaxJsonNesting.
class JsonTooDeep : public ArgReason {
 public:
  JsonTooDeep();
};

struct ParsedJson {
  Json value;
  DuplicateKeys duplicates;
};
// The deepest nesting of arrays and objects a JSON text may have. Copying, comparing, printing or
// describing a value recurses once per level; real texts (requests, edit records, sync replies) nest
// a few levels.
inline constexpr size_t kMaxJsonNesting = 128;

// Parses a JSON text, noting duplicate keys. A syntax error throws ArgReason with the parser's text;
// a text nested deeper than kMaxJsonNesting throws JsonTooDeep ("JSON nested deeper than 128 levels")
// as soon as the parser reaches that level.
ParsedJson parse_json_text(std::string_view text);

// Offered each element of a list that is a member of the top-level object as soon as the parser
// has read it whole: the member's key, the element's place in its list, the element, and the
// repeated keys noted so far (those inside the element among them). Returns whether it took the
// element; one it did not take stays in its list. Whatever it throws ends the parse.
using TopListElement =
    std::function<bool(const std::string& key, size_t index, const Json& element, const DuplicateKeys& duplicates)>;

// As parse_json_text, for a text whose top-level lists may be long (a page of a server's records):
// their elements are offered to `element` one by one, and those it takes are not kept (their lists
// are empty in the value returned); a text read from `in` is parsed as it arrives. Memory then stays
// at one element besides the rest of the value.
ParsedJson parse_json_text(std::string_view text, const TopListElement& element);
ParsedJson parse_json_stream(std::istream& in, const TopListElement& element);

struct ReadContext {
  const DuplicateKeys* duplicates = nullptr;
  std::string path;  // JSON pointer of the value being read

  ReadContext child(std::string_view segment) const;
  bool is_duplicate(std::string_view key) const;
};

template <typename R>
R read_record(const Json& v, const ReadContext& ctx = {});

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// One value of a record's field, by the field's kind. Errors are ArgReason with the reader's
// message.
template <typename T>
T read_value(const Json& v, const ReadContext& ctx) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) return std::nullopt;
    return read_value<typename T::value_type>(v, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    T out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      out.push_back(read_value<typename T::value_type>(v[i], ctx.child(std::to_string(i))));
    }
    return out;
  } else if constexpr (IsRecord<T>::value) {
    return read_record<T>(v, ctx);
  } else {
    return ArgReader<T>::read(v);
  }
}

[[noreturn]] void throw_missing_field(const char* key);
[[noreturn]] void throw_duplicate_field(const char* key);
[[noreturn]] void throw_invalid_length(size_t length, const char* record, size_t fields);

template <typename R>
R read_record(const Json& v, const ReadContext& ctx) {
  constexpr auto& fields = RecordSchema<R>::fields;
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  R record{};
  auto read_field = [&](const auto& member_field, const Json& value, const ReadContext& at) {
    using M = std::remove_cvref_t<decltype(record.*(member_field.member))>;
    record.*(member_field.member) = read_value<M>(value, at);
  };

  if (v.is_array()) {
    if (v.size() != count) {
      if (v.size() > count)
        throw ArgReason("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
      throw_invalid_length(v.size(), RecordSchema<R>::name, count);
    }
    [&]<size_t... I>(std::index_sequence<I...>) {
      (read_field(std::get<I>(fields), v[I], ctx.child(std::to_string(I))), ...);
    }
    (std::make_index_sequence<count>{});
    return record;
  }
  if (!v.is_object()) throw_invalid_type(v, (std::string("struct ") + RecordSchema<R>::name).c_str());

  std::array<bool, count> seen{};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    [&]<size_t... I>(std::index_sequence<I...>) {
      auto visit = [&](const auto& member_field, size_t index) {
        if (key != member_field.key) return;
        read_field(member_field, it.value(), ctx.child(key));
        if (ctx.is_duplicate(key)) throw_duplicate_field(member_field.key);
        seen[index] = true;
      };
      (visit(std::get<I>(fields), I), ...);
    }
    (std::make_index_sequence<count>{});
  }
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto check = [&](const auto& member_field, size_t index) {
      using M = std::remove_cvref_t<decltype(record.*(member_field.member))>;
      if (!seen[index] && !IsOptional<M>::value) throw_missing_field(member_field.key);
    };
    (check(std::get<I>(fields), I), ...);
  }
  (std::make_index_sequence<count>{});
  return record;
}

// Reads a record from JSON text (an edit record stored as text, for instance), duplicates included.
template <typename R>
R read_record_text(std::string_view text) {
  ParsedJson parsed = parse_json_text(text);
  return read_record<R>(parsed.value, ReadContext{&parsed.duplicates, ""});
}


// Records as command arguments, in object or array form.
template <typename T>
struct ArgReader<T, std::enable_if_t<IsRecord<T>::value>> {
  static T read(const Json& v) { return read_record<T>(v); }
};

template <>
struct ArgReader<uint8_t> {
  static uint8_t read(const Json& v);
};

}  // namespace velvio
