// The sync server client on libcurl; see client.h.
#include "sync/client.h"

#include <curl/curl.h>

#include <istream>
#include <memory>
#include <mutex>
#include <streambuf>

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

// One exchange, driven by whoever reads its reply: libcurl's multi interface moves the transfer on
// only while the reader waits for the next piece of the body, so a reader that takes the body
// piece by piece never holds more of it than libcurl hands over at once (at most about a
// hundred of its 16 KiB reads). A body that would pass the limit aborts the transfer.
class Transfer {
 public:
  Transfer(const SyncClient& client, const char* method, const std::string& route, const std::optional<Json>& body)
      : easy_(curl_easy_init(), curl_easy_cleanup), multi_(curl_multi_init(), curl_multi_cleanup),
        limit_(client.max_reply_bytes()) {
    if (!easy_ || !multi_) throw SyncError("Failed to create HTTP client");
    const std::string address = client.base_url() + kRestBase + route;
    const std::string protocols = allowed_scheme(client.base_url()).value_or("https");
    for (const auto& [name, value] : sync_auth_headers(client)) {
      // "Name;" is libcurl's way to send a header with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    if (body) {
      // nlohmann::json keeps object members sorted by name.
      payload_ = nlohmann::json(*body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      add_header("Content-Type: application/json");
      // The body goes at once: no "Expect: 100-continue" round before a large batch.
      add_header("Expect:");
    }
    CURL* c = easy_.get();
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout().count()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    if (std::string_view(method) == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload_.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload_.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text_);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_.get(), c);
  }
  ~Transfer() { curl_multi_remove_handle(multi_.get(), easy_.get()); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The next piece of the body, after waiting for it; false once the transfer has ended.
  bool next(std::string& piece) {
    piece.clear();
    while (pending_.empty() && !done_) {
      int running = 0;
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
        done_ = true;
        result_ = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (pending_.empty() && !done_) curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
    if (pending_.empty()) return false;
    piece.swap(pending_);
    return true;
  }

  bool done() const { return done_; }

  // The status of the reply's head (0 before it has come).
  long status() const {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // How the transfer ended, once next() said so, in `reply` (status, whole or not). Throws
  // SyncError("Network error: {}") for a transport failure, or a time-out before the reply's head.
  void finish(HttpReply& reply) const {
    reply.status = status();
    reply.exceeded_limit = exceeded_ ? limit_ : 0;
    if (result_ == CURLE_OK) return;
    // The time ran out after the reply's head, or the body grew too large: the status stands and
    // the body is incomplete.
    if ((result_ == CURLE_OPERATION_TIMEDOUT || (result_ == CURLE_WRITE_ERROR && exceeded_)) && reply.status > 0) {
      reply.complete = false;
      return;
    }
    throw SyncError(fmt::format("Network error: {}", error_text_[0] ? error_text_ : curl_easy_strerror(result_)),
                    SyncError::kNoReply);
  }

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* out) {
    auto* self = static_cast<Transfer*>(out);
    const size_t n = size * count;
    if (n > self->limit_ - self->received_) {
      self->exceeded_ = true;
      return 0;  // anything short of n makes libcurl stop with CURLE_WRITE_ERROR
    }
    self->received_ += n;
    self->pending_.append(data, n);
    return n;
  }
  void add_header(const std::string& line) {
    curl_slist* list = curl_slist_append(headers_.release(), line.c_str());
    headers_.reset(list);
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_{nullptr, curl_slist_free_all};
  std::string payload_;
  char error_text_[CURL_ERROR_SIZE] = {};
  const size_t limit_;
  size_t received_ = 0;
  bool exceeded_ = false;
  std::string pending_;  // what libcurl has handed over and the reader has not taken yet
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

// The body of a transfer as a stream buffer that waits for each piece as the reader reaches it.
class BodyBuffer : public std::streambuf {
 public:
  BodyBuffer(Transfer& transfer, std::string first) : transfer_(transfer), piece_(std::move(first)) {
    setg(piece_.data(), piece_.data(), piece_.data() + piece_.size());
  }

 private:
  int_type underflow() override {
    if (!transfer_.next(piece_)) return traits_type::eof();
    setg(piece_.data(), piece_.data(), piece_.data() + piece_.size());
    return traits_type::to_int_type(piece_.front());
  }

  Transfer& transfer_;
  std::string piece_;
};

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
  Transfer transfer(*this, method, route, body);
  HttpReply reply;
  std::string piece;
  while (transfer.next(piece)) reply.body += piece;
  transfer.finish(reply);
  return reply;
}

HttpReply SyncClient::receive(const std::string& route, const std::function<void(std::istream&)>& read) const {
  Transfer transfer(*this, "GET", route, std::nullopt);
  HttpReply reply;
  std::string first;
  const bool any = transfer.next(first);  // the reply's head has come with it
  if (!any || transfer.status() < 200 || transfer.status() > 299) {
    // No body to read, or one that is only read as text.
    reply.body = std::move(first);
    for (std::string piece; transfer.next(piece);) reply.body += piece;
    transfer.finish(reply);
    return reply;
  }
  BodyBuffer buffer(transfer, std::move(first));
  std::istream body(&buffer);
  try {
    read(body);
  } catch (...) {
    // A reader that failed before the body's end failed on what it read; one that met the end
    // of a body cut short, too large or broken off fails as that.
    if (!transfer.done()) throw;
    transfer.finish(reply);
    if (!reply.complete) return reply;
    throw;
  }
  for (std::string rest; transfer.next(rest);) {}  // what a reader leaves after its value is waited out
  transfer.finish(reply);
  return reply;
}

}  // namespace velvio::sync
