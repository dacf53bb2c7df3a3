/*
 * Reads JSON argument values into C++ types strictly: a string is never parsed as a number, and a
 * float is never accepted as an integer. Each reader checks the JSON kind first, then returns the
 * value or throws ArgReason. The integer readers share one template that also checks the range,
 * and wrong kinds are worded in one place.
 */
#include "core/args.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace velvio {

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // A whole number keeps one decimal, so 2.0 is shown as "2.0" and cannot be mistaken for an
      // integer; 1.5 is shown as "1.5".
      return fmt::format("floating point `{}`", d == std::floor(d) ? fmt::format("{:.1f}", d) : fmt::format("{}", d));
    }
    case Json::value_t::string: return "string " + Json(v.get<std::string>()).dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void throw_invalid_type(const Json& value, const char* expected) {
  throw ArgReason(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

namespace {
template <typename T>
T read_integer(const Json& v, const char* expected) {
  // Must come before the signed test: is_number_integer is also true for unsigned values, and one
  // above the int64_t maximum would turn negative there.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // For example, 3000000000 is refused as i32, whose maximum is 2147483647, but fits u32.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      throw ArgReason(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // The upper bound is compared as unsigned only when i is positive, since a negative would
    // convert to a huge number. For u32 the minimum is 0, so -1 is refused here.
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      throw ArgReason(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    }
    return static_cast<T>(i);
  }
  throw_invalid_type(v, expected);
}
}  // namespace

int64_t ArgReader<int64_t>::read(const Json& v) { return read_integer<int64_t>(v, "i64"); }
int32_t ArgReader<int32_t>::read(const Json& v) { return read_integer<int32_t>(v, "i32"); }
uint32_t ArgReader<uint32_t>::read(const Json& v) { return read_integer<uint32_t>(v, "u32"); }

// Integers are accepted too and converted; beyond 2^53 they may be rounded.
double ArgReader<double>::read(const Json& v) {
  if (!v.is_number()) throw_invalid_type(v, "f64");
  return v.get<double>();
}

bool ArgReader<bool>::read(const Json& v) {
  if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::string ArgReader<std::string>::read(const Json& v) {
  if (!v.is_string()) throw_invalid_type(v, "a string");
  return v.get<std::string>();
}

}  // namespace velvio
