/*
 * Turns a request path into the bytes and content type of a file embedded in the executable. The
 * path loses one trailing slash, is percent-decoded into valid UTF-8 and becomes a table key; the
 * exact key is tried first, then the fallbacks. Each try is a binary search followed by a fresh
 * brotli decompression, so a damaged stream counts as a missing file and the next candidate is
 * tried. The functions share no mutable state.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "core/log.h"
#include "core/log_targets.h"

namespace velvio::app {
namespace {

// Returns -1 for a character that is not a hex digit, which makes the decoder keep the percent
// sign as plain text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the start of `s`, or the number of bytes that form the
// longest valid-looking prefix of an invalid one (at least 1) with `valid` false.
size_t utf8_sequence(std::string_view s, bool& valid) {
  // The cast keeps bytes from 0x80 up positive where char is signed. Byte 0 is read unchecked, so
  // the caller must pass a non-empty view.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  valid = true;
  if (lead < 0x80) return 1;
  size_t need;
  // The narrower ranges below shut out overlong forms (after E0 and F0), UTF-16 surrogates (after
  // ED) and code points above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) need = 1;
  else if (lead == 0xE0) need = 2, lo = 0xA0;
  else if (lead >= 0xE1 && lead <= 0xEC) need = 2;
  else if (lead == 0xED) need = 2, hi = 0x9F;
  else if (lead >= 0xEE && lead <= 0xEF) need = 2;
  else if (lead == 0xF0) need = 3, lo = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
  else if (lead == 0xF4) need = 3, hi = 0x8F;
  else {
    // A stray continuation byte, C0, C1 or anything above F4 cannot start a sequence, so it is
    // skipped alone.
    valid = false;
    return 1;
  }
  for (size_t i = 1; i <= need; ++i) {
    unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    // Stops before the offending byte so that it is examined again as a lead. For E2 82 41 the
    // result is 2 and invalid: one replacement character, then the letter A survives.
    if (i >= s.size() || byte(i) < min || byte(i) > max) {
      valid = false;
      return i;
    }
  }
  return need + 1;
}
}  // namespace

std::optional<std::string> brotli_decompress(const unsigned char* data, size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  // The first guess is the compressed size, at least 64 bytes; a non-zero start matters because
  // the buffer grows by doubling.
  std::string out(std::max<size_t>(size, 64), '\0');
  size_t available_in = size;
  const uint8_t* next_in = data;
  size_t produced = 0;
  BrotliDecoderResult result;
  for (;;) {
    size_t available_out = out.size() - produced;
    // Computed anew on each pass, since the resize below may move the buffer. The decoder itself
    // advances next_in and available_in.
    auto* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(state);
  // Input that ends too early leaves the result at needs-more-input, and bytes after the end of
  // the stream leave available_in above zero; both are refused.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  // lower_bound gives the first entry not less than the path, which may be a different file, hence
  // the equality test after it.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const EmbeddedAsset& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || it->path != path) return std::nullopt;
  return brotli_decompress(it->data, it->size);
}

std::string asset_key(std::string_view name) {
  std::string key;
  size_t start = 0;
  // The bound includes name.size() so that the last component is handled too; "a//b\c" gives
  // "/a/b/c".
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start) {
      key += '/';
      key += name.substr(start, end - start);
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a truncated or malformed escape such as "%4" or "%zz"
    // is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // UTF-8 is checked only after all escapes are decoded, because one character may be spread over
  // several of them, as in "%C3%A9".
  std::string out;
  out.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    bool valid;
    size_t n = utf8_sequence(rest, valid);
    if (valid) out.append(rest.substr(0, n));
    else out += "\xEF\xBF\xBD";
    rest.remove_prefix(n);
  }
  return out;
}

std::string asset_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".txt", "text/plain; charset=utf-8"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot counts only in the last component: "/v1.2/readme" has no extension and gets the default
  // type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext;
    for (char c : path.substr(dot)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::optional<AssetAnswer> answer_asset_request(const AssetTable& table, std::string_view request_path) {
  // Goes before decoding, so an encoded slash at the end is not removed here. "/" becomes empty
  // and then "index.html".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  std::string name = path.empty() ? "index.html" : (path.front() == '/' ? path.substr(1) : path);

  auto answer = [&](const std::string& key) -> std::optional<AssetAnswer> {
    if (auto bytes = table.get(key)) return AssetAnswer{key, std::move(*bytes), asset_content_type(key)};
    return std::nullopt;
  };
  if (auto found = answer(asset_key(name))) return found;
  // For "/settings" these are "/settings.html", "/settings/index.html" and "/index.html". The
  // content type follows the key that answered, so a missing script answered by the shell page is
  // sent as HTML.
  const std::string fallbacks[] = {asset_key(name + ".html"), asset_key(name + "/index.html"), "/index.html"};
  for (const auto& key : fallbacks) {
    if (auto found = answer(key)) {
      log::debug(log::target::kAssets, "Asset {} not found; fallback to {}", path, key);
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace velvio::app
