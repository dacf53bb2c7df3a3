#pragma once
// Paths as text: file names on Linux are bytes, while the catalogue, events and log lines carry
// UTF-8 text.
#include <optional>
#include <string>
#include <string_view>

namespace velvio::utils {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string path_to_text(std::string_view bytes);

// The quoted form used in messages and log lines: between double quotes, with backslash and
// double quote escaped by a backslash, tab, carriage return and line feed as \t, \r, \n, other
// control characters as \u{hex} and bytes that are not UTF-8 as \x hex pairs.
std::string quoted_path(std::string_view path);

// An absolute path in its lexical normal form, so that every spelling of one folder reads the same:
// repeated separators, "." and ".." resolved without looking at the disk, and no trailing
// separator except for "/". None for a relative path or one with a NUL byte.
std::optional<std::string> normal_absolute_path(std::string_view path);

// True when the absolute path lies strictly inside the folder (both in normal form, no trailing "/").
bool path_is_inside(std::string_view path, std::string_view folder);

// True when the name is one path component: not empty, ".", or "..", and without "/" or NUL. Every
// name from a device, a server or the catalogue that becomes part of an output path must be one.
bool is_one_path_component(std::string_view name);

// The path without a leading Windows long-path prefix "\\?\" (other paths unchanged).
std::string without_long_path_prefix(std::string path);

// The last component of a path ("unknown" when there is none) and the folder that holds it.
std::string file_name_of(std::string_view path);
std::string parent_of(std::string_view path);

}  // namespace velvio::utils
