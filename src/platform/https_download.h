#pragma once
// One GET over https, streamed to the caller chunk by chunk. Plain http is refused, for the
// first address and for every redirect; the connection and a stalled transfer time out; the
// body is capped at a size the caller sets, before any byte past it is handed on; a status
// outside 200 to 299 fails. Used by every download of the program (ffmpeg, updates).
//
// Blocks the calling thread for the whole transfer; safe to call from several threads at once
// (each call has its own transfer).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace velvio::platform {

struct HttpsDownloadOptions {
  // The largest body accepted: a longer body, or an announced length above it, fails.
  uint64_t max_bytes = 0;
  // What the body is, in the failure text "... the {subject} is larger than N bytes".
  std::string subject = "download";
  std::chrono::seconds connect_timeout{30};
  // The transfer gives up when fewer than 1 byte per second arrive for this long.
  std::chrono::seconds stall_timeout{60};
  // A limit for the whole request, when set.
  std::optional<std::chrono::milliseconds> total_timeout;
  // A certificate file to trust instead of the system's (tests with their own server).
  std::optional<std::string> ca_file;
};

// A refused status: the text "Download failed: HTTP {status} {reason}".
class HttpStatusError : public Error {
 public:
  HttpStatusError(long status, std::string message) : Error(std::move(message)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

struct HttpsDownloadCallbacks {
  // The announced length (0 when none), once, before the first chunk.
  std::function<void(uint64_t total)> on_start;
  // Each chunk of the body in order. Throwing Error ends the transfer with that error.
  std::function<void(const char* data, size_t size)> on_chunk;
};

// Fetches `url`; returns the response status (200 to 299). Throws Error with the failure text:
// "Failed to start download: ..." when nothing arrived, "Download error: ..." for a transfer
// broken off (a requested stop too), HttpStatusError for a refused status, or the chunk
// callback's own error.
long https_download(const std::string& url, const HttpsDownloadOptions& options, const HttpsDownloadCallbacks& callbacks,
                    const std::stop_token& stop = {});

// `url` as text of at most `max_bytes`, with the status (204 gives an empty body).
struct HttpsText {
  long status = 0;
  std::string body;
};
HttpsText https_get_text(const std::string& url, const HttpsDownloadOptions& options, const std::stop_token& stop = {});

// Whether `url` starts with "https://" (any letter case).
bool is_https_url(const std::string& url);

}  // namespace velvio::platform
