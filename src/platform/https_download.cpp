// The https download: see https_download.h.
#include "platform/https_download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace velvio::platform {
namespace {

// An unlisted status gives an empty phrase, and check_status then drops the space too: 418 reads
// "Download failed: HTTP 418".
std::string reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// The state of one request, used for a single run. It keeps references to the options, callbacks
// and stop token, so these must outlive it. libcurl calls back into it through the static
// functions, which receive the object as their user pointer.
class Transfer {
 public:
  Transfer(const HttpsDownloadOptions& options, const HttpsDownloadCallbacks& callbacks, const std::stop_token& stop)
      : options_(options), callbacks_(callbacks), stop_(stop) {}

  long run(const std::string& url) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw Error("Failed to start download: the HTTP client could not be created");
    curl_ = curl.get();
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
    if (options_.total_timeout) {
      curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
    }
    if (options_.ca_file) curl_easy_setopt(curl_, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    // Progress calls are off by default; without this on_tick would not run and a requested stop
    // would go unnoticed.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_tick);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);

    const CURLcode code = curl_easy_perform(curl_);
    // Comes before the result code: when take gives up, libcurl reports only a write error, which
    // would hide the real cause.
    if (abort_) std::rethrow_exception(abort_);
    if (code != CURLE_OK) {
      const std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
      // bytes_ counts the chunks already handed on, so a failure before the first one reads as a
      // failure to start.
      throw Error((bytes_ == 0 ? "Failed to start download: " : "Download error: ") + detail);
    }
    const long status = response_status();
    // take checks the status only when body bytes arrive; a response without a body, such as a
    // bare 404, is caught here.
    check_status(status);
    // An empty body never reaches take, so on_start is still owed, with a length of 0.
    if (!started_ && callbacks_.on_start) callbacks_.on_start(0);
    return status;
  }

 private:
  // libcurl passes an element size that is always 1, so the second count alone is the number of
  // bytes.
  static size_t on_body(char* data, size_t, size_t size, void* self) {
    return static_cast<Transfer*>(self)->take(data, size);
  }
  // A nonzero return makes libcurl abort the transfer. It is also called while no data arrives, so
  // a stop works on a stalled connection.
  static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->stop_.stop_requested() ? 1 : 0;
  }

  long response_status() const {
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  static void check_status(long status) {
    if (status >= 200 && status <= 299) return;
    const std::string phrase = reason_phrase(status);
    throw HttpStatusError(status, fmt::format("Download failed: HTTP {}{}{}", status, phrase.empty() ? "" : " ", phrase));
  }

  // A chunk of the body; returning less than `size` ends the transfer.
  size_t take(const char* data, size_t size) {
    // Exceptions must not cross libcurl's C frames, so they are stored here and thrown again by
    // run once the transfer has ended.
    try {
      // Checked ahead of the callbacks, so the body of an error page is never handed on as
      // content.
      check_status(response_status());
      if (!started_) {
        started_ = true;
        curl_off_t length = -1;
        curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // libcurl gives -1 for an unknown length, which becomes 0, the callers' value for "not
        // announced".
        total_ = length > 0 ? static_cast<uint64_t>(length) : 0;
        if (callbacks_.on_start) callbacks_.on_start(total_);
      }
      // With a limit of 1000, an announced 1500 fails at the first chunk; with nothing announced,
      // 900 bytes taken plus a chunk of 200 makes 1100 and fails before that chunk is passed on.
      // The default limit of 0 refuses every body that is not empty.
      if (std::max(total_, bytes_ + size) > options_.max_bytes) {
        throw Error(fmt::format("Download error: the {} is larger than {} bytes", options_.subject, options_.max_bytes));
      }
      if (callbacks_.on_chunk) callbacks_.on_chunk(data, size);
      bytes_ += size;
      return size;
    } catch (...) {
      abort_ = std::current_exception();
      return 0;
    }
  }

  const HttpsDownloadOptions& options_;
  const HttpsDownloadCallbacks& callbacks_;
  const std::stop_token& stop_;
  CURL* curl_ = nullptr;
  bool started_ = false;
  uint64_t bytes_ = 0;
  uint64_t total_ = 0;
  std::exception_ptr abort_;
};

}  // namespace

long https_download(const std::string& url, const HttpsDownloadOptions& options, const HttpsDownloadCallbacks& callbacks,
                    const std::stop_token& stop) {
  return Transfer(options, callbacks, stop).run(url);
}

HttpsText https_get_text(const std::string& url, const HttpsDownloadOptions& options, const std::stop_token& stop) {
  HttpsText text;
  HttpsDownloadCallbacks callbacks;
  // The whole body is held in memory, bounded by max_bytes. When the transfer throws, the part
  // received so far is discarded.
  callbacks.on_chunk = [&text](const char* data, size_t size) { text.body.append(data, size); };
  text.status = https_download(url, options, callbacks, stop);
  return text;
}

bool is_https_url(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  return url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace velvio::platform
