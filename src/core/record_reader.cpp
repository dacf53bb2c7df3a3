#include "core/record_reader.h"

#include <unordered_map>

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

namespace {

// Builds the value of a JSON text, noting where a key repeats. Json keeps an object's members in
// their order, in a list: the parser's own builder looks a key up there for every key it reads,
// which takes time quadratic in the number of keys. Here each open object keeps an index of its
// keys instead. As with the parser's builder, a repeated key keeps its first place and its last
// value. Each open container keeps only its own step of the path (the whole path is joined only
// for a repeated key), so memory grows with the depth, not its square; and no container opens
// past kMaxJsonNesting levels. Given a TopListElement, it offers each element of the root object's
// lists once the element is whole, and drops it when taken.
class JsonBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit JsonBuilder(ParsedJson& out, const TopListElement* element = nullptr) : out_(out), element_(element) {}

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override { return add(std::move(value)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    Container& object = open_.back();
    auto& members = object.value->get_ref<Json::object_t&>();
    auto [at, fresh] = object.keys.try_emplace(key, members.size());
    if (fresh) members.emplace_back(key, nullptr);  // the list itself: no look-up
    else out_.duplicates.insert(open_path() + "/" + pointer_segment(key));
    member_ = &(members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& error) override {
    throw ArgReason(error.what());
  }

 private:
  struct Container {
    Json* value = nullptr;
    std::string segment;  // the step of the JSON pointer into this container, to name where a key repeats
    std::unordered_map<std::string, size_t> keys;  // an object's keys and their places
    size_t elements = 0;   // an array's elements so far, those taken included
    bool offered = false;  // a list of the root object, whose elements are offered to the TopListElement
    std::string key;       // ... and its key
  };

  // Whether the TopListElement took the list's last element.
  bool taken(const Container& list, const Json& element) {
    return (*element_)(list.key, list.elements - 1, element, out_.duplicates);
  }

  // The JSON pointer of the innermost open container.
  std::string open_path() const {
    std::string path;
    for (const Container& c : open_) path += c.segment;
    return path;
  }

  // Puts a value where the parser stands: the root, the end of an array, or the member just named.
  Json* place(Json value) {
    if (open_.empty()) {
      out_.value = std::move(value);
      return &out_.value;
    }
    Container& container = open_.back();
    Json& parent = *container.value;
    if (!parent.is_array()) {
      *member_ = std::move(value);
      return member_;
    }
    ++container.elements;
    if (container.offered && !value.is_structured() && taken(container, value)) {
      return nullptr;  // no container opens on a value that is not one
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json empty) {
    if (open_.size() >= kMaxJsonNesting) throw JsonTooDeep();
    std::string segment;
    if (!open_.empty()) {
      const Container& parent = open_.back();
      segment = "/" + (parent.value->is_array() ? std::to_string(parent.elements) : pointer_segment(key_));
    }
    const bool top_list = element_ && empty.is_array() && open_.size() == 1 && open_.front().value->is_object();
    // A value inside a container that is open never moves: its container grows only once it is closed.
    Container opened;
    opened.value = place(std::move(empty));
    opened.segment = std::move(segment);
    opened.offered = top_list;
    if (top_list) opened.key = key_;
    open_.push_back(std::move(opened));
    return true;
  }
  bool close() {
    open_.pop_back();
    if (!open_.empty() && open_.back().offered) {
      Container& list = open_.back();
      if (taken(list, list.value->back())) list.value->get_ref<Json::array_t&>().pop_back();
    }
    return true;
  }

  ParsedJson& out_;
  const TopListElement* element_;
  std::vector<Container> open_;
  Json* member_ = nullptr;  // the member of the key just read
  std::string key_;
};

}  // namespace

JsonTooDeep::JsonTooDeep() : ArgReason(fmt::format("JSON nested deeper than {} levels", kMaxJsonNesting)) {}

ParsedJson parse_json_text(std::string_view text) {
  ParsedJson out;
  JsonBuilder builder(out);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return out;
}

ParsedJson parse_json_text(std::string_view text, const TopListElement& element) {
  ParsedJson out;
  JsonBuilder builder(out, &element);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return out;
}

ParsedJson parse_json_stream(std::istream& in, const TopListElement& element) {
  ParsedJson out;
  JsonBuilder builder(out, &element);
  Json::sax_parse(in, &builder);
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
