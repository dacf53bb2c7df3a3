#include "utils/utf8.h"

#include <unicode/unistr.h>

namespace velvio::utils {

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), int32_t(bytes.size()))).toUTF8String(text);
  return text;
}

}  // namespace velvio::utils
