#pragma once
// The one door to the sync server's REST interface: a client built from the server address and
// this device's uuid, which sends one request at a time and hands back the status and body, or
// fails with "Network error: {}". Used by the one task or thread that created it; never shared.
//
// Safety: no redirect is followed, TLS certificates and host names are always verified, and a plain
// http:// address is refused unless its host is a loopback address, since the uuid header is the
// only identification the protocol has. The uuid is never logged (the client logs nothing).
#include <chrono>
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

// The reply to one request. `complete` is false when the time ran out while the body was arriving.
struct HttpReply {
  long status = 0;
  std::string body;
  bool complete = true;

  bool ok() const { return status >= 200 && status <= 299; }
};

class SyncClient {
 public:
  SyncClient(std::string base_url, std::string device_uuid, std::chrono::milliseconds timeout);

  const std::string& base_url() const { return base_url_; }
  const std::string& device_uuid() const { return device_uuid_; }

  // One exchange: `method` on base_url + REST base + `route` (with its query), the identification
  // header, and the body as compact JSON with sorted keys when there is one. The time-out covers
  // the whole exchange. A transport failure, or a time-out before the reply's head, throws
  // SyncError("Network error: {}").
  HttpReply send(const char* method, const std::string& route, const std::optional<Json>& body = std::nullopt) const;

 private:
  std::string base_url_;
  std::string device_uuid_;
  std::chrono::milliseconds timeout_;
};

// Removes every trailing "/" from the address. Fails with "Sync server address must use https: {}"
// for any address that is not https, except http on a loopback host.
SyncClient create_sync_client(const std::string& server_url, const std::string& device_uuid,
                              std::chrono::milliseconds timeout = kRequestTimeout);

// Throws the error create_sync_client would for this address.
void check_server_address(const std::string& server_url);

// The identification headers of one request: `X-Device-UUID` with the uuid, or with the empty
// value when the uuid holds anything but printable ASCII.
std::vector<std::pair<std::string, std::string>> sync_auth_headers(const SyncClient& client);

}  // namespace velvio::sync
