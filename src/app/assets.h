#pragma once
// The front end's files, built into the executable: each file's path under the build folder
// ("/index.html", "/assets/index-3fa2.js") and its bytes as one brotli stream. A request for a
// page of our own origin is answered from this table by the rules of answer_asset_request;
// nothing of the user interface is read from disk at run time.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velvio::app {

struct EmbeddedAsset {
  std::string_view path;  // "/" separators, leading "/"; the lookup key
  const unsigned char* data;
  size_t size;
};

class AssetTable {
 public:
  // The entries must be sorted by path (the build script writes them so).
  AssetTable(std::span<const EmbeddedAsset> entries, std::span<const std::string_view> script_digests)
      : entries_(entries), script_digests_(script_digests) {}

  // The file's uncompressed bytes, or nothing when no entry has exactly this path or its
  // stream does not decompress. Every call decompresses afresh; nothing is cached.
  std::optional<std::string> get(std::string_view path) const;

  std::span<const EmbeddedAsset> entries() const { return entries_; }
  // "'sha256-<base64>'" for every script file, the form of a content-security-policy source.
  std::span<const std::string_view> script_digests() const { return script_digests_; }

 private:
  std::span<const EmbeddedAsset> entries_;
  std::span<const std::string_view> script_digests_;
};

// The table the build made from frontend/ (generated source).
const AssetTable& embedded_asset_table();

// Decompresses one brotli stream; nothing when it is not a complete valid stream.
std::optional<std::string> brotli_decompress(const unsigned char* data, size_t size);

// The lookup key of a name: "/" and the name's components joined with "/"; a backslash separates
// components like "/", and empty components are dropped.
std::string asset_key(std::string_view name);

// Percent-decodes a path; byte sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// Content type by the extension of the path that answered.
std::string asset_content_type(std::string_view path);

struct AssetAnswer {
  std::string path;  // the key that answered
  std::string bytes;
  std::string content_type;
};

// Answers a request for `request_path` (the request target without its query): the exact file,
// then name + ".html", name + "/index.html", and finally the shell page "/index.html", so every
// route of the single-page front end loads the application. Nothing when even that is missing.
std::optional<AssetAnswer> answer_asset_request(const AssetTable& table, std::string_view request_path);

}  // namespace velvio::app
