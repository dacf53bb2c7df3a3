#pragma once
// Reading of argument values from the JSON that the front end sends. A reader either returns the
// value or throws ArgReason with the reason ("invalid type: string \"a\", expected i64"), which the
// command layer turns into the argument error of the command being invoked.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.h"

namespace velvio {

// Why an argument could not be read (the reason part of the argument error).
class ArgReason : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string describe_json_value(const Json& value);  // "string \"abc\"", "floating point `1.5`", ...
[[noreturn]] void throw_invalid_type(const Json& value, const char* expected);

template <typename T, typename Enable = void>
struct ArgReader {
  // Records: read through the type's from_json.
  static T read(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    try {
      return v.get<T>();
    } catch (const ArgReason&) {
      throw;
    } catch (const std::exception& e) {
      throw ArgReason(e.what());
    }
  }
};

template <>
struct ArgReader<int64_t> {
  static int64_t read(const Json& v);
};
template <>
struct ArgReader<int32_t> {
  static int32_t read(const Json& v);
};
template <>
struct ArgReader<uint32_t> {
  static uint32_t read(const Json& v);
};
template <>
struct ArgReader<double> {
  static double read(const Json& v);
};
template <>
struct ArgReader<bool> {
  static bool read(const Json& v);
};
template <>
struct ArgReader<std::string> {
  static std::string read(const Json& v);
};
template <typename T>
struct ArgReader<std::vector<T>> {
  static std::vector<T> read(const Json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(ArgReader<T>::read(item));
    return out;
  }
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace velvio
