// Joining sync; see setup.h.
#include "sync/setup.h"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "db/settings.h"
#include "sync/client.h"

namespace velvio::sync {

// Gives the device a lasting identity and stores its sync settings. configure_sync calls
// new_device_uuid only when no uuid is stored, so joining again, even with another server address,
// keeps the identity the server knows.
std::string new_device_uuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw SyncError("no random bytes available");
  // The masks keep the low bits random: 0xab becomes 0x4b here, and 0xff becomes 0xbf on the next
  // line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // Each byte gives two digits, so hyphens before bytes 4, 6, 8 and 10 make the 8-4-4-4-12
    // groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

DeviceIdentity configure_sync(db::Connection& conn, const std::string& server_url,
                              const std::optional<std::string>& device_name,
                              const std::optional<int64_t>& device_remote_id) {
  // Comes before the transaction, so a refused address writes nothing.
  check_server_address(server_url);
  db::Transaction tx(conn);
  db::set_setting(conn, db::setting::kSyncServerUrl, server_url);
  if (device_name) db::set_setting(conn, db::setting::kDeviceName, *device_name);
  if (device_remote_id) db::set_setting(conn, db::setting::kDeviceRemoteId, std::to_string(*device_remote_id));
  DeviceIdentity identity;
  if (auto uuid = db::get_setting(conn, db::setting::kDeviceUuid)) {
    identity.uuid = *uuid;
  } else {
    identity.uuid = new_device_uuid();
    db::set_setting(conn, db::setting::kDeviceUuid, identity.uuid);
  }
  // Read back, so a call without a name returns the one stored earlier.
  identity.name = db::get_setting(conn, db::setting::kDeviceName);
  tx.commit();
  return identity;
}

}  // namespace velvio::sync
