/*
 * Turns raw path bytes into text and answers questions about paths from their spelling alone,
 * without looking at the disk. path_to_text and quoted_path share one UTF-8 walk and differ in
 * what they emit for each character or bad byte. file_name_of and parent_of cut the raw bytes at
 * the last slash and convert the piece afterwards, which is sound because "/" never occurs inside
 * a multi-byte UTF-8 sequence.
 */
#include "utils/path_text.h"

#include <unicode/utf8.h>

#include <filesystem>

#include <fmt/format.h>

namespace velvio::utils {
namespace {

// Calls on_char(code point, bytes) for each valid character and on_invalid(byte) for each byte
// that starts no valid sequence.
template <typename OnChar, typename OnInvalid>
void for_each_char(std::string_view text, OnChar on_char, OnInvalid on_invalid) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    // Moves i past the sequence it read and makes c negative when that is malformed. For the bytes
    // E2 41, E2 is reported as invalid and the walk resumes at 41, which is read as "A".
    U8_NEXT(data, i, length, c);
    if (c < 0) {
      // Resynchronise one byte after the start so no valid character is swallowed.
      on_invalid(data[start]);
      i = start + 1;
    } else {
      on_char(c, text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
}

}  // namespace

std::string without_long_path_prefix(std::string path) {
  constexpr std::string_view kLongPathPrefix = "\\\\?\\";
  if (path.starts_with(kLongPathPrefix)) path.erase(0, kLongPathPrefix.size());
  return path;
}

std::string path_to_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_char(
      bytes, [&](UChar32, std::string_view raw) { out.append(raw); }, [&](uint8_t) { out.append("\xEF\xBF\xBD"); });
  return out;
}

std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for_each_char(
      path,
      [&](UChar32 c, std::string_view raw) {
        switch (c) {
          case '\\': out += "\\\\"; break;
          case '"': out += "\\\""; break;
          case '\t': out += "\\t"; break;
          case '\r': out += "\\r"; break;
          case '\n': out += "\\n"; break;
          case 0: out += "\\0"; break;
          default:
            if (c < 0x20 || (c >= 0x7f && c < 0xa0)) out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
            else out.append(raw);
        }
      },
      [&](uint8_t byte) { out += fmt::format("\\x{:02X}", byte); });
  out += '"';
  return out;
}

std::string file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The path "/" also ends here, since nothing follows its only slash.
  if (name.empty() || name == "." || name == ".." || name == "/") return "unknown";
  return path_to_text(name);
}

std::string parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // "/music" has the parent "/", while "/" itself has none.
  if (slash == 0) return path.size() > 1 ? "/" : "";
  return path_to_text(path.substr(0, slash));
}

std::optional<std::string> normal_absolute_path(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  // Normalising keeps a trailing separator: "/a/b/../" becomes "/a/", and the loop below makes it
  // "/a".
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool is_one_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool path_is_inside(std::string_view path, std::string_view folder) {
  // The root already ends in the separator, so the general test would wrongly look for a second
  // one at index 1.
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  // The separator check keeps "/a/bc" out of "/a/b": the byte at index 4 is "c".
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace velvio::utils
