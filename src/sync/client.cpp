// The sync server client on libcurl; see client.h.
#include "sync/client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace velvio::sync {
namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return "";
  std::string out = text;
  curl_free(text);
  return out;
}

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 &&
         d < 256;
}

// "https", or "http" for a loopback host; none for anything else.
std::optional<std::string> allowed_scheme(const std::string& address) {
  Url url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (scheme == "https") return scheme;
  if (scheme == "http" && is_loopback_host(url_part(url.get(), CURLUPART_HOST))) return scheme;
  return std::nullopt;
}

bool is_header_value(const std::string& text) {
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch > 0x7e) return false;
  }
  return true;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body goes: into the reply until it would pass the limit; then the transfer is aborted.
struct BodySink {
  HttpReply* reply;
  size_t limit;
};

size_t on_body(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  const size_t n = size * count;
  if (n > sink->limit - sink->reply->body.size()) {
    sink->reply->exceeded_limit = sink->limit;
    return 0;  // anything short of n makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->reply->body.append(data, n);
  return n;
}

// Whether the address's host is followed by a ":" with no port after it ("http://127.0.0.1:"),
// which libcurl reads as the scheme's own port: a typing slip, not a choice.
bool has_empty_port(std::string_view address) {
  const size_t start = address.find("://");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = address.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#")).ends_with(':');
}

}  // namespace

void check_server_address(const std::string& server_url) {
  if (!allowed_scheme(server_url)) throw SyncError(fmt::format("Sync server address must use https: {}", server_url));
  // Without a port the scheme's own (443, or 80) is used, as users expect; port 0 reaches no server.
  Url url(curl_url(), curl_url_cleanup);
  if (has_empty_port(server_url) ||
      (url && curl_url_set(url.get(), CURLUPART_URL, server_url.c_str(), 0) == CURLUE_OK &&
       url_part(url.get(), CURLUPART_PORT) == "0"))
    throw SyncError(fmt::format("Sync server address has no usable port: {}", server_url));
}

SyncClient::SyncClient(std::string base_url, std::string device_uuid, std::chrono::milliseconds timeout,
                       size_t max_reply_bytes)
    : base_url_(std::move(base_url)),
      device_uuid_(std::move(device_uuid)),
      timeout_(timeout),
      max_reply_bytes_(max_reply_bytes) {}

SyncClient create_sync_client(const std::string& server_url, const std::string& device_uuid,
                              std::chrono::milliseconds timeout, size_t max_reply_bytes) {
  std::string base = server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  check_server_address(base);
  init_curl_once();
  return SyncClient(std::move(base), device_uuid, timeout, max_reply_bytes);
}

std::vector<std::pair<std::string, std::string>> sync_auth_headers(const SyncClient& client) {
  const std::string& uuid = client.device_uuid();
  return {{"X-Device-UUID", is_header_value(uuid) ? uuid : ""}};
}

HttpReply SyncClient::send(const char* method, const std::string& route, const std::optional<Json>& body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw SyncError("Failed to create HTTP client");
  const std::string address = base_url_ + kRestBase + route;
  const std::string protocols = allowed_scheme(base_url_).value_or("https");

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : sync_auth_headers(*this)) {
    // "Name;" is libcurl's way to send a header with an empty value.
    raw_headers = curl_slist_append(raw_headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  std::string payload;
  if (body) {
    // nlohmann::json keeps object members sorted by name.
    payload = nlohmann::json(*body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
    // The body goes at once: no "Expect: 100-continue" round before a large batch.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

  HttpReply reply;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (std::string_view(method) == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  BodySink sink{&reply, max_reply_bytes_};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc != CURLE_OK) {
    // The time ran out after the reply's head, or the body grew too large: the status stands and
    // the body is incomplete.
    if ((rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_WRITE_ERROR && reply.exceeded_limit)) && reply.status > 0) {
      reply.complete = false;
      return reply;
    }
    throw SyncError(fmt::format("Network error: {}", error_text[0] ? error_text : curl_easy_strerror(rc)),
                    SyncError::kNoReply);
  }
  return reply;
}

}  // namespace velvio::sync
