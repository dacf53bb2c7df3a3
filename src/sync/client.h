#pragma once
// The one door to the sync server's REST interface: a client built from the server address and
// this device's uuid, which sends one request at a time and hands back the status and body, or
// fails with "Network error: {}". Used by the one task or thread that created it; never shared.
//
// Safety: no redirect is followed, TLS certificates and host names are always verified, and a plain
// http:// address is refused unless its host is a loopback address, since the uuid header is the
// only identification the protocol has. The uuid is never logged (the client logs nothing).
#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "sync/config.h"

namespace velvio::sync {

inline constexpr const char* kRestBase = "/wp-json/velvio/v1";
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
// The largest reply body accepted. The largest real reply is page 1 of the full state, which holds
// every tag, album and link of the library besides its page of media: about 130 MB for a library of
// a million items with two tags and one album each. Past the limit the transfer is aborted.
inline constexpr size_t kMaxReplyBytes = size_t{256} << 20;

// The reply to one request. `complete` is false when the body did not arrive whole: the time ran
// out while it was arriving, or it grew past the client's limit (then `exceeded_limit` is that
// limit, else 0).
struct HttpReply {
  long status = 0;
  std::string body;
  bool complete = true;
  size_t exceeded_limit = 0;

  bool ok() const { return status >= 200 && status <= 299; }
};

class SyncClient {
 public:
  SyncClient(std::string base_url, std::string device_uuid, std::chrono::milliseconds timeout,
             size_t max_reply_bytes = kMaxReplyBytes);

  const std::string& base_url() const { return base_url_; }
  const std::string& device_uuid() const { return device_uuid_; }
  size_t max_reply_bytes() const { return max_reply_bytes_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // One exchange: `method` on base_url + REST base + `route` (with its query), the identification
  // header, and the body as compact JSON with sorted keys when there is one. The time-out covers
  // the whole exchange. A transport failure, or a time-out before the reply's head, throws
  // SyncError("Network error: {}"). A body longer than max_reply_bytes() is not read further: the
  // reply comes back incomplete and too large.
  HttpReply send(const char* method, const std::string& route, const std::optional<Json>& body = std::nullopt) const;

  // A GET as send() makes it, whose body is read as it arrives: with a success status, `read` is
  // given the body as a stream that waits for each piece, and the reply comes back without it.
  // Any other reply, and one without a body, comes back with its body as send() gives it. What
  // `read` throws is thrown again, unless the body was cut short or grew too large (the reply
  // then comes back incomplete) or the transfer broke off (SyncError "Network error: {}").
  HttpReply receive(const std::string& route, const std::function<void(std::istream&)>& read) const;

 private:
  std::string base_url_;
  std::string device_uuid_;
  std::chrono::milliseconds timeout_;
  size_t max_reply_bytes_;
};

// Removes every trailing "/" from the address. Fails with "Sync server address must use https: {}"
// for any address that is not https, except http on a loopback host.
SyncClient create_sync_client(const std::string& server_url, const std::string& device_uuid,
                              std::chrono::milliseconds timeout = kRequestTimeout,
                              size_t max_reply_bytes = kMaxReplyBytes);

// Throws the error create_sync_client would for this address.
void check_server_address(const std::string& server_url);

// The identification headers of one request: `X-Device-UUID` with the uuid, or with the empty
// value when the uuid holds anything but printable ASCII.
std::vector<std::pair<std::string, std::string>> sync_auth_headers(const SyncClient& client);

}  // namespace velvio::sync
