#include "utils/utf8.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velvio::utils {

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), int32_t(bytes.size()))).toUTF8String(text);
  return text;
}

std::string lower_utf8(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace velvio::utils
