#pragma once
#include <string>
#include <string_view>

namespace velvio::utils {

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without ASCII white space (blank, tab, line ends, form feed, vertical tab) at either end.
std::string_view trim_ascii_white_space(std::string_view text);

// The longest start of the text of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence (a text that short already is returned whole).
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// Full Unicode lower-casing (a character may change its length).
std::string lower_utf8(std::string_view text);

}  // namespace velvio::utils
