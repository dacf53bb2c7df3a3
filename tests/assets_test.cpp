// The embedded front end's table: lookup, decompression and the request rules with fallbacks.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <algorithm>

#include "app/assets.h"

using namespace velvio::app;

namespace {

std::string brotli(const std::string& text) {
  // Brotli's worst-case size for this input plus 16 spare bytes, so the output fits without a
  // second attempt.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written; the resize
  // below then cuts the unused tail, which would otherwise be stored as part of the stream.
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A table made at test time: each file's content is its own path, so an answer names itself.
class TestTable {
 public:
  explicit TestTable(std::vector<std::string> paths, std::vector<std::string> corrupt = {}) {
    // Sorted before anything is built from the paths, so that the entries come out in ascending
    // path order, the order BuiltFrontEnd demands of the embedded table.
    std::sort(paths.begin(), paths.end());
    paths_ = std::move(paths);
    for (const auto& p : paths_) {
      // A path listed as corrupt keeps its entry but gets bytes that do not decompress, so a
      // lookup finds the name and fails on the content.
      bool bad = std::find(corrupt.begin(), corrupt.end(), p) != corrupt.end();
      data_.push_back(bad ? std::string("\xff\xfe not brotli") : brotli(p));
    }
    // A second loop, because the entries hold raw pointers into the strings of data_: taken while
    // data_ was still growing, they could dangle after a reallocation, above all for short strings
    // stored inside the string object.
    for (size_t i = 0; i < paths_.size(); ++i) {
      entries_.push_back({paths_[i], reinterpret_cast<const unsigned char*>(data_[i].data()), data_[i].size()});
    }
  }
  // The entries point into this object's strings, so it must outlive the returned table; the tests
  // therefore keep it in a static or a named local.
  AssetTable table() const { return AssetTable(entries_, {}); }

 private:
  std::vector<std::string> paths_, data_;
  std::vector<EmbeddedAsset> entries_;
};

const TestTable& front_end() {
  // Static, so the files are compressed once and their bytes stay alive for every table made from
  // them.
  static const TestTable t({"/index.html", "/about.html", "/docs/index.html", "/_app/version.json", "/_app/env.js",
                            "/_app/immutable/entry/start.DBNb0ywz.js", "/_app/immutable/assets/0.DI0Ev-l3.css",
                            "/a b.js", "/caf\xC3\xA9.js", "/broken.js"},
                           {"/broken.js"});
  return t;
}

}  // namespace

// Each request is tried against the same table, and the expected type is that of the file that
// answered: "/favicon.png" has no entry, falls back to "/index.html" and so is HTML. "/caf%E9.js"
// ends there too, since a lone E9 byte is not valid UTF-8 and decodes to a replacement character
// that matches no path.
TEST(AssetTable, RequestRules) {
  struct Case {
    const char* request;
    const char* answer;  // the path that answered
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/_app/version.json", "/_app/version.json", "application/json"},
      {"/_app/version.json/", "/_app/version.json", "application/json"},
      {"/_app/version.json//", "/_app/version.json", "application/json"},
      {"//_app///version.json", "/_app/version.json", "application/json"},
      {"/_app\\version.json", "/_app/version.json", "application/json"},
      {"/_app/immutable/entry/start.DBNb0ywz.js", "/_app/immutable/entry/start.DBNb0ywz.js",
       "text/javascript; charset=utf-8"},
      {"/_app/immutable/assets/0.DI0Ev-l3.css", "/_app/immutable/assets/0.DI0Ev-l3.css", "text/css; charset=utf-8"},
      {"/_app/immutable/entry/start%2EDBNb0ywz%2ejs", "/_app/immutable/entry/start.DBNb0ywz.js",
       "text/javascript; charset=utf-8"},
      {"/_app%2Fenv.js", "/_app/env.js", "text/javascript; charset=utf-8"},
      {"/a%20b.js", "/a b.js", "text/javascript; charset=utf-8"},
      {"/caf%C3%A9.js", "/caf\xC3\xA9.js", "text/javascript; charset=utf-8"},
      {"/about", "/about.html", "text/html; charset=utf-8"},
      {"/about/", "/about.html", "text/html; charset=utf-8"},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
      {"/docs/", "/docs/index.html", "text/html; charset=utf-8"},
      {"/favicon.png", "/index.html", "text/html; charset=utf-8"},
      {"/library/album/3", "/index.html", "text/html; charset=utf-8"},
      {"/INDEX.HTML", "/index.html", "text/html; charset=utf-8"},
      {"/_APP/version.json", "/index.html", "text/html; charset=utf-8"},
      {"/About", "/index.html", "text/html; charset=utf-8"},
      {"/caf%E9.js", "/index.html", "text/html; charset=utf-8"},
      {"/broken.js", "/index.html", "text/html; charset=utf-8"},
      {"/../index.html", "/index.html", "text/html; charset=utf-8"},
  };
  AssetTable table = front_end().table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = answer_asset_request(table, c.request);
    // Stops the test here, since the checks below dereference the answer.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->path, c.answer);
    // The content of a test file is its path, so this shows that the right entry was decompressed,
    // not merely named.
    EXPECT_EQ(answer->bytes, c.answer);
    EXPECT_EQ(answer->content_type, c.type);
  }
}

TEST(AssetTable, WithoutShellPageUnknownPathsAreNotFound) {
  // No "/index.html" here, so there is nothing to fall back to.
  TestTable t({"/app.js"});
  AssetTable table = t.table();
  EXPECT_TRUE(answer_asset_request(table, "/app.js"));
  EXPECT_FALSE(answer_asset_request(table, "/"));
  EXPECT_FALSE(answer_asset_request(table, "/route"));
}

// The lookup does none of the tidying a request gets: "/about.html/" misses here, while
// RequestRules has a path with a trailing slash answered.
TEST(AssetTable, LookupIsExact) {
  AssetTable table = front_end().table();
  EXPECT_EQ(table.get("/about.html"), "/about.html");
  EXPECT_FALSE(table.get("about.html"));
  EXPECT_FALSE(table.get("/about.htm"));
  EXPECT_FALSE(table.get("/about.html/"));
  EXPECT_FALSE(table.get("/broken.js"));  // a stream that does not decompress counts as no entry
}

// Escapes become bytes first, and the bytes are then read as UTF-8. In "%ED%A0%80", A0 may not
// follow ED, so each of the three bytes is replaced on its own. Malformed escapes stay as written,
// and "+" is not a space.
TEST(AssetTable, PercentDecodingReplacesInvalidUtf8) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%41%62", "Ab"},
      {"%C3%A9", "\xC3\xA9"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%E2%82x", "\xEF\xBF\xBDx"},             // a valid prefix cut short is one replacement
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // an overlong form is no sequence at all
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"%ZZ%4", "%ZZ%4"},
      {"100%", "100%"},
      {"a+b", "a+b"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

TEST(AssetTable, BuiltFrontEnd) {
  const AssetTable& table = embedded_asset_table();
  ASSERT_FALSE(table.entries().empty());
  EXPECT_TRUE(std::is_sorted(table.entries().begin(), table.entries().end(),
                             [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; }));
  size_t scripts = 0;
  for (const auto& entry : table.entries()) {
    SCOPED_TRACE(entry.path);
    EXPECT_EQ(entry.path.front(), '/');
    EXPECT_TRUE(table.get(entry.path));
    // The bool adds 1 for a script and 0 for anything else; the total must equal the number of
    // digests.
    scripts += entry.path.ends_with(".js");
  }
  EXPECT_EQ(table.script_digests().size(), scripts);
  for (auto digest : table.script_digests()) {
    EXPECT_TRUE(digest.starts_with("'sha256-") && digest.ends_with("'")) << digest;
    // The opening quote and "sha256-" take 8 characters, the 32-byte hash in padded base64 takes
    // 44, and the closing quote 1.
    EXPECT_EQ(digest.size(), 8 + 44 + 1);
  }
  auto shell = answer_asset_request(table, "/");
  ASSERT_TRUE(shell);
  EXPECT_NE(shell->bytes.find("<div id=\"app\">"), std::string::npos);
}
