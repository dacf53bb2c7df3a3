#include "core/record_reader.h"

#include <fmt/format.h>

namespace velvio {
namespace {

// A JSON pointer segment: "~" and "/" escaped as "~0" and "~1".
std::string pointer_segment(std::string_view key) {
  std::string out;
  for (char ch : key) {
    if (ch == '~')
      out += "~0";
    else if (ch == '/')
      out += "~1";
    else
      out += ch;
  }
  return out;
}

}  // namespace

ReadContext ReadContext::child(std::string_view segment) const {
  return ReadContext{duplicates, path + "/" + pointer_segment(segment)};
}

bool ReadContext::is_duplicate(std::string_view key) const {
  return duplicates && duplicates->count(path + "/" + pointer_segment(key)) > 0;
}

ParsedJson parse_json_text(std::string_view text) {
  // The containers open at the point of parsing, to name where a key repeats.
  struct Frame {
    bool is_array;
    std::string path;
    size_t next_index = 0;
    std::string key;
    std::set<std::string> keys;
  };
  std::vector<Frame> open;
  ParsedJson out;
  auto child_path = [&]() -> std::string {
    if (open.empty()) return "";
    Frame& parent = open.back();
    if (parent.is_array) return parent.path + "/" + std::to_string(parent.next_index++);
    return parent.path + "/" + pointer_segment(parent.key);
  };
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        Frame frame;
        frame.is_array = event == Json::parse_event_t::array_start;
        frame.path = child_path();
        open.push_back(std::move(frame));
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end: open.pop_back(); break;
      case Json::parse_event_t::key: {
        Frame& object = open.back();
        object.key = parsed.get<std::string>();
        if (!object.keys.insert(object.key).second) {
          out.duplicates.insert(object.path + "/" + pointer_segment(object.key));
        }
        break;
      }
      case Json::parse_event_t::value:
        if (!open.empty() && open.back().is_array) ++open.back().next_index;
        break;
    }
    return true;
  };
  try {
    out.value = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::parse_error& e) {
    throw ArgReason(e.what());
  }
  return out;
}

void throw_missing_field(const char* key) { throw ArgReason(fmt::format("missing field `{}`", key)); }

void throw_duplicate_field(const char* key) { throw ArgReason(fmt::format("duplicate field `{}`", key)); }

void throw_invalid_length(size_t length, const char* record, size_t fields) {
  throw ArgReason(fmt::format("invalid length {}, expected struct {} with {} elements", length, record, fields));
}

uint8_t ArgReader<uint8_t>::read(const Json& v) {
  if (v.is_number_integer()) {
    // Signed and unsigned JSON integers alike: anything outside 0..255 is out of range.
    bool in_range =
        v.is_number_unsigned() ? v.get<uint64_t>() <= 255 : v.get<int64_t>() >= 0 && v.get<int64_t>() <= 255;
    if (!in_range) throw ArgReason(fmt::format("invalid value: {}, expected u8", describe_json_value(v)));
    return static_cast<uint8_t>(v.get<int64_t>());
  }
  throw_invalid_type(v, "u8");
}

}  // namespace velvio
