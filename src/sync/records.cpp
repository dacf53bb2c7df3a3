// Reading the sync server's replies; see records.h. The reply text is parsed once (duplicate keys
// noted), then each record is read from its object by a table of its keys: for each key whether it
// must be present and how its value is converted.
#include "sync/records.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/args.h"
#include "core/record_reader.h"
#include "utils/utf8.h"

namespace velvio::sync {
namespace {

// Past this many bytes a value's description is cut short with "..": a server's value may be a
// long text, a huge list or a deep nest, and its description ends up in error texts and the log.
constexpr size_t kDescriptionBytes = 200;

void describe(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "Null"; return;
    case Json::value_t::boolean: out += fmt::format("Bool({})", v.get<bool>()); return;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      std::string_view start = utils::utf8_prefix(s, kDescriptionBytes);
      out += fmt::format("String({}{})", Json(start).dump(), start.size() < s.size() ? ".." : "");
      return;
    }
    case Json::value_t::array: {
      out += "Array [";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        // Each level adds its own opening, so the budget also bounds the depth walked.
        if (out.size() > kDescriptionBytes) {
          out += "..";
          break;
        }
        describe(out, v[i]);
      }
      out += "]";
      return;
    }
    case Json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        if (out.size() > kDescriptionBytes) {
          out += "..";
          break;
        }
        out += Json(utils::utf8_prefix(it.key(), kDescriptionBytes)).dump() + ": ";
        describe(out, it.value());
      }
      out += "}";
      return;
    }
    default: out += fmt::format("Number({})", v.dump()); return;
  }
}

// A value in the JSON reader's diagnostic notation: Null, Bool(true), Number(5), String("a"),
// Array [..], Object {..}; cut short past a few hundred bytes.
std::string diagnostic(const Json& v) {
  std::string out;
  describe(out, v);
  return out;
}

[[noreturn]] void fail(std::string message) { throw ArgReason(std::move(message)); }

// One optional sign, then digits and nothing else; within [min, max].
int64_t integer_text(const std::string& text, int64_t min, int64_t max) {
  if (text.empty()) fail("cannot parse integer from empty string");
  size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) fail("invalid digit found in string");
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') fail("invalid digit found in string");
  }
  const bool negative = text[0] == '-';
  // Parsed with its sign so that the minimum itself fits.
  std::string digits = (negative ? "-" : "") + text.substr(start);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range || value > max || value < min) {
    fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  return value;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// The standard decimal text of a float, or inf, infinity and nan in any letter case.
double float_text(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  std::string rest = text.substr(i);
  std::string lower;
  for (char ch : rest) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const bool negative = !text.empty() && text[0] == '-';
  if (lower == "inf" || lower == "infinity") return negative ? -INFINITY : INFINITY;
  if (lower == "nan") return NAN;
  size_t p = 0, int_digits = 0, frac_digits = 0;
  while (p < rest.size() && is_digit(rest[p])) ++p, ++int_digits;
  if (p < rest.size() && rest[p] == '.') {
    ++p;
    while (p < rest.size() && is_digit(rest[p])) ++p, ++frac_digits;
  }
  bool ok = int_digits + frac_digits > 0;
  if (ok && p < rest.size() && (rest[p] == 'e' || rest[p] == 'E')) {
    ++p;
    if (p < rest.size() && (rest[p] == '+' || rest[p] == '-')) ++p;
    size_t exp_digits = 0;
    while (p < rest.size() && is_digit(rest[p])) ++p, ++exp_digits;
    ok = exp_digits > 0;
  }
  if (!ok || p != rest.size()) fail("invalid float literal");
  double value = 0;
  // Locale-independent; a value beyond the range becomes infinity, one below it zero.
  if (std::from_chars(rest.data(), rest.data() + rest.size(), value).ec == std::errc::result_out_of_range) {
    size_t e = lower.find('e');
    value = (e != std::string::npos && lower.find('-', e) != std::string::npos) ? 0.0 : INFINITY;
  }
  return negative ? -value : value;
}

constexpr const char* kE1 = "expected bool, number, or string, got {}";
constexpr const char* kE2 = "expected number or string, got {}";
constexpr const char* kE3 = "expected number, string, or null, got {}";

int64_t lenient_int(const Json& v, int64_t min, int64_t max) {
  if (v.is_string()) return integer_text(v.get<std::string>(), min, max);
  if (!v.is_number()) fail(fmt::format(fmt::runtime(kE2), diagnostic(v)));
  const bool narrow = max < std::numeric_limits<int64_t>::max();
  if (!is_json_i64(v)) fail(narrow ? "number out of i32 range" : "number out of i64 range");
  int64_t value = v.get<int64_t>();
  if (value < min || value > max) fail("number out of i32 range");
  return value;
}

std::optional<int64_t> lenient_opt_int(const Json& v, int64_t min, int64_t max) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().empty()) return std::nullopt;
    return integer_text(v.get<std::string>(), min, max);
  }
  if (!v.is_number()) fail(fmt::format(fmt::runtime(kE3), diagnostic(v)));
  if (!is_json_i64(v)) return std::nullopt;
  int64_t value = v.get<int64_t>();
  // An integral number beyond the 32-bit range fails as the 32-bit reader does.
  if (value < min || value > max) fail("number out of i32 range");
  return value;
}

// ---- Records by table ----

template <typename R>
struct Field {
  const char* key;
  bool required;
  void (*read)(R&, const Json&, const ReadContext&);
  // For a list of records: reads one element into the member as the parser hands it over (the
  // list itself then reaches `read` empty).
  void (*element)(R&, const Json&, const ReadContext&) = nullptr;
};

// A reader's message with the place in the reply where it stopped (a JSON pointer such as
// "/media/3/width"; nothing at the top level).
class LocatedReason : public ArgReason {
 public:
  using ArgReason::ArgReason;
};

[[noreturn]] void fail_at(const ReadContext& ctx, const std::string& message) {
  throw LocatedReason(ctx.path.empty() ? message : fmt::format("{} at {}", message, ctx.path));
}

// Reads the object's fields into `record`.
template <typename R, size_t N>
void read_object_into(R& record, const Json& v, const ReadContext& ctx, const char* name, const Field<R> (&fields)[N]) {
  if (!v.is_object()) {
    try {
      throw_invalid_type(v, fmt::format("struct {}", name).c_str());
    } catch (const ArgReason& e) {
      fail_at(ctx, e.what());
    }
  }
  bool seen[N] = {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (size_t i = 0; i < N; ++i) {
      if (it.key() != fields[i].key) continue;
      if (ctx.is_duplicate(it.key())) fail_at(ctx, fmt::format("duplicate field `{}`", fields[i].key));
      const ReadContext at = ctx.child(it.key());
      try {
        fields[i].read(record, it.value(), at);
      } catch (const LocatedReason&) {
        throw;
      } catch (const ArgReason& e) {
        fail_at(at, e.what());
      }
      seen[i] = true;
      break;
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (!seen[i] && fields[i].required) fail_at(ctx, fmt::format("missing field `{}`", fields[i].key));
  }
}

template <typename R, size_t N>
R read_object(const Json& v, const ReadContext& ctx, const char* name, const Field<R> (&fields)[N]) {
  R record{};
  read_object_into(record, v, ctx, name, fields);
  return record;
}

template <typename R>
R read_as(const Json& v, const ReadContext& ctx);

// A list whose elements were handed over one by one (Field::element): what is left to read of it
// is that it is a list, or null where the list may be absent.
template <typename List>
void keep_list(List&, const Json& v) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
}
template <typename List>
void keep_list(std::optional<List>& list, const Json& v) {
  if (v.is_null()) {
    list.reset();
    return;
  }
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  if (!list) list.emplace();
}
template <typename List>
void add_element(List& list, const Json& v, const ReadContext& ctx) {
  list.push_back(read_as<typename List::value_type>(v, ctx));
}
template <typename List>
void add_element(std::optional<List>& list, const Json& v, const ReadContext& ctx) {
  if (!list) list.emplace();
  add_element(*list, v, ctx);
}

std::string text(const Json& v) { return ArgReader<std::string>::read(v); }
std::optional<std::string> opt_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return text(v);
}

// One table entry: the key, whether it must be present, and how its value becomes the member.
#define VELVIO_FIELD(R, key, required, expr) \
  Field<R> { #key, required, [](R& r, const Json& v, const ReadContext& ctx) { (void)ctx; r.key = expr; } }
// A list of records, read element by element as the parser hands them over.
#define VELVIO_LIST(R, key, required)                                                            \
  Field<R> {                                                                                     \
    #key, required, [](R& r, const Json& v, const ReadContext&) { keep_list(r.key, v); },        \
        [](R& r, const Json& v, const ReadContext& ctx) { add_element(r.key, v, ctx); }          \
  }

constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

std::optional<int32_t> narrow(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

const Field<RemoteMedia> kRemoteMedia[] = {
    VELVIO_FIELD(RemoteMedia, id, true, lenient_i64(v)),
    VELVIO_FIELD(RemoteMedia, file_hash, false, opt_text(v)),
    VELVIO_FIELD(RemoteMedia, relative_path, true, text(v)),
    VELVIO_FIELD(RemoteMedia, file_name, true, text(v)),
    VELVIO_FIELD(RemoteMedia, file_size, true, lenient_i64(v)),
    VELVIO_FIELD(RemoteMedia, media_type, true, text(v)),
    VELVIO_FIELD(RemoteMedia, width, true, lenient_opt_i32(v)),
    VELVIO_FIELD(RemoteMedia, height, true, lenient_opt_i32(v)),
    VELVIO_FIELD(RemoteMedia, date_taken, false, opt_text(v)),
    VELVIO_FIELD(RemoteMedia, date_modified, false, opt_text(v)),
    VELVIO_FIELD(RemoteMedia, date_imported, false, opt_text(v)),
    VELVIO_FIELD(RemoteMedia, camera_make, false, opt_text(v)),
    VELVIO_FIELD(RemoteMedia, camera_model, false, opt_text(v)),
    VELVIO_FIELD(RemoteMedia, lens_model, false, opt_text(v)),
    VELVIO_FIELD(RemoteMedia, focal_length, true, lenient_opt_float(v)),
    VELVIO_FIELD(RemoteMedia, aperture, true, lenient_opt_float(v)),
    VELVIO_FIELD(RemoteMedia, shutter_speed, false, opt_text(v)),
    VELVIO_FIELD(RemoteMedia, iso, true, lenient_opt_i32(v)),
    VELVIO_FIELD(RemoteMedia, gps_latitude, true, lenient_opt_float(v)),
    VELVIO_FIELD(RemoteMedia, gps_longitude, true, lenient_opt_float(v)),
    VELVIO_FIELD(RemoteMedia, is_favorite, true, lenient_bool(v)),
    VELVIO_FIELD(RemoteMedia, is_deleted, true, lenient_bool(v)),
    VELVIO_FIELD(RemoteMedia, deleted_at, false, opt_text(v)),
    VELVIO_FIELD(RemoteMedia, owner_device_id, true, lenient_opt_i64(v)),
    VELVIO_FIELD(RemoteMedia, edits_json, true, json_or_text(v)),
    VELVIO_FIELD(RemoteMedia, created_at, true, text(v)),
    VELVIO_FIELD(RemoteMedia, updated_at, true, text(v)),
};

const Field<RemoteTag> kRemoteTag[] = {
    VELVIO_FIELD(RemoteTag, id, true, lenient_i64(v)),
    VELVIO_FIELD(RemoteTag, name, true, text(v)),
    VELVIO_FIELD(RemoteTag, color, false, opt_text(v)),
    VELVIO_FIELD(RemoteTag, is_deleted, true, lenient_bool(v)),
    VELVIO_FIELD(RemoteTag, created_at, true, text(v)),
    VELVIO_FIELD(RemoteTag, updated_at, true, text(v)),
};

const Field<RemoteAlbum> kRemoteAlbum[] = {
    VELVIO_FIELD(RemoteAlbum, id, true, lenient_i64(v)),
    VELVIO_FIELD(RemoteAlbum, name, true, text(v)),
    VELVIO_FIELD(RemoteAlbum, description, false, opt_text(v)),
    VELVIO_FIELD(RemoteAlbum, is_deleted, true, lenient_bool(v)),
    VELVIO_FIELD(RemoteAlbum, created_at, true, text(v)),
    VELVIO_FIELD(RemoteAlbum, updated_at, true, text(v)),
};

const Field<RemoteMediaTag> kRemoteMediaTag[] = {
    VELVIO_FIELD(RemoteMediaTag, media_id, true, lenient_i64(v)),
    VELVIO_FIELD(RemoteMediaTag, tag_id, true, lenient_i64(v)),
};

const Field<RemoteAlbumMedia> kRemoteAlbumMedia[] = {
    VELVIO_FIELD(RemoteAlbumMedia, album_id, true, lenient_i64(v)),
    VELVIO_FIELD(RemoteAlbumMedia, media_id, true, lenient_i64(v)),
    VELVIO_FIELD(RemoteAlbumMedia, sort_order, true, lenient_i32(v)),
};

const Field<SyncChange> kSyncChange[] = {
    VELVIO_FIELD(SyncChange, id, true, lenient_i64(v)),
    VELVIO_FIELD(SyncChange, device_id, true, lenient_opt_i64(v)),
    VELVIO_FIELD(SyncChange, entity_type, true, text(v)),
    VELVIO_FIELD(SyncChange, entity_id, true, lenient_i64(v)),
    VELVIO_FIELD(SyncChange, action, true, text(v)),
    VELVIO_FIELD(SyncChange, changed_fields, true, json_or_text(v)),
    VELVIO_FIELD(SyncChange, created_at, true, text(v)),
};

const Field<SyncCounts> kSyncCounts[] = {
    VELVIO_FIELD(SyncCounts, total_media, true, lenient_i64(v)),
    VELVIO_FIELD(SyncCounts, total_tags, true, lenient_i64(v)),
    VELVIO_FIELD(SyncCounts, total_albums, true, lenient_i64(v)),
    VELVIO_FIELD(SyncCounts, latest_change_id, true, lenient_i64(v)),
};

const Field<FullStateResponse> kFullState[] = {
    VELVIO_LIST(FullStateResponse, media, true),
    VELVIO_FIELD(FullStateResponse, total_media, true, lenient_i64(v)),
    VELVIO_FIELD(FullStateResponse, page, true, lenient_i64(v)),
    VELVIO_FIELD(FullStateResponse, per_page, true, lenient_i64(v)),
    VELVIO_FIELD(FullStateResponse, has_more, true, lenient_bool(v)),
    VELVIO_LIST(FullStateResponse, tags, false),
    VELVIO_LIST(FullStateResponse, albums, false),
    VELVIO_LIST(FullStateResponse, media_tags, false),
    VELVIO_LIST(FullStateResponse, album_media, false),
    VELVIO_FIELD(FullStateResponse, latest_change_id, false, lenient_opt_i64(v)),
    VELVIO_FIELD(FullStateResponse, shared_root, false, opt_text(v)),
};

const Field<SyncPollResult> kPollResult[] = {
    VELVIO_LIST(SyncPollResult, changes, true),
    VELVIO_FIELD(SyncPollResult, has_more, true, lenient_bool(v)),
};

#undef VELVIO_FIELD
#undef VELVIO_LIST

template <>
RemoteMedia read_as<RemoteMedia>(const Json& v, const ReadContext& ctx) {
  return read_object(v, ctx, "RemoteMedia", kRemoteMedia);
}
template <>
RemoteTag read_as<RemoteTag>(const Json& v, const ReadContext& ctx) {
  return read_object(v, ctx, "RemoteTag", kRemoteTag);
}
template <>
RemoteAlbum read_as<RemoteAlbum>(const Json& v, const ReadContext& ctx) {
  return read_object(v, ctx, "RemoteAlbum", kRemoteAlbum);
}
template <>
RemoteMediaTag read_as<RemoteMediaTag>(const Json& v, const ReadContext& ctx) {
  return read_object(v, ctx, "RemoteMediaTag", kRemoteMediaTag);
}
template <>
RemoteAlbumMedia read_as<RemoteAlbumMedia>(const Json& v, const ReadContext& ctx) {
  return read_object(v, ctx, "RemoteAlbumMedia", kRemoteAlbumMedia);
}
template <>
SyncChange read_as<SyncChange>(const Json& v, const ReadContext& ctx) {
  return read_object(v, ctx, "SyncChange", kSyncChange);
}

// Reads a whole reply from `body` (a text or a stream); any failure is the reply's. The records of
// its lists are read as the parser hands them over, so a long list is never held twice, parsed and
// read; the rest of the reply is read once it is whole.
template <typename R, size_t N, typename Body>
R read_reply(Body& body, const char* name, const Field<R> (&fields)[N]) {
  R record{};
  auto element = [&](const std::string& key, size_t index, const Json& value, const DuplicateKeys& duplicates) {
    for (const Field<R>& field : fields) {
      if (field.element && key == field.key) {
        field.element(record, value, ReadContext{&duplicates, ""}.child(key).child(std::to_string(index)));
        return true;
      }
    }
    return false;  // not a list of records: read with the rest of the reply
  };
  ParsedJson parsed;
  try {
    if constexpr (std::is_same_v<Body, std::istream>) {
      parsed = parse_json_stream(body, element);
    } else {
      parsed = parse_json_text(body, element);
    }
    read_object_into(record, parsed.value, ReadContext{&parsed.duplicates, ""}, name, fields);
  } catch (const std::exception& e) {
    throw RecordError(e.what());
  }
  return record;
}

}  // namespace

bool is_json_i64(const Json& v) {
  return v.is_number_integer() &&
         !(v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

std::optional<int64_t> id_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !is_json_i64(*it)) return std::nullopt;
  return it->get<int64_t>();
}

bool lenient_bool(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return is_json_i64(v) && v.get<int64_t>() != 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "1") return true;
    if (s.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i) {
      if (std::tolower(static_cast<unsigned char>(s[i])) != "true"[i]) return false;
    }
    return true;
  }
  fail(fmt::format(fmt::runtime(kE1), diagnostic(v)));
}

int64_t lenient_i64(const Json& v) {
  return lenient_int(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

int32_t lenient_i32(const Json& v) { return static_cast<int32_t>(lenient_int(v, kI32Min, kI32Max)); }

std::optional<int64_t> lenient_opt_i64(const Json& v) {
  return lenient_opt_int(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

std::optional<int32_t> lenient_opt_i32(const Json& v) { return narrow(lenient_opt_int(v, kI32Min, kI32Max)); }

std::optional<double> lenient_opt_float(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return float_text(s);
  }
  fail(fmt::format(fmt::runtime(kE3), diagnostic(v)));
}

std::optional<Json> json_or_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return v;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  try {
    return parse_json_text(s).value;
  } catch (const ArgReason&) {
    return v;
  }
}

FullStateResponse read_full_state(std::string_view text) {
  return read_reply(text, "FullStateResponse", kFullState);
}

FullStateResponse read_full_state(std::istream& body) { return read_reply(body, "FullStateResponse", kFullState); }

SyncCounts read_sync_counts(std::string_view text) { return read_reply(text, "SyncCounts", kSyncCounts); }

SyncPollResult read_poll_result(std::string_view text) { return read_reply(text, "SyncPollResult", kPollResult); }

SyncPollResult read_poll_result(std::istream& body) { return read_reply(body, "SyncPollResult", kPollResult); }

Json read_any_reply(std::string_view text) {
  try {
    return parse_json_text(text).value;
  } catch (const ArgReason& e) {
    throw RecordError(e.what());
  }
}

}  // namespace velvio::sync
