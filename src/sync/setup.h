#pragma once
// How a device joins sync: the server address, this device's uuid (made once, at random), its
// name and its server id are stored in the settings. The server's administrator admits the device
// by its uuid. Runs on the caller's connection; one transaction.
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.h"

namespace velvio::sync {

struct DeviceIdentity {
  std::string uuid;
  std::optional<std::string> name;
};

// Checks the address (as the client would), then writes `sync_server_url`, `device_name` and
// `device_remote_id` when given, and `device_uuid` when the catalogue has none yet. Throws
// SyncError for a refused address and db::DbError for a catalogue failure.
DeviceIdentity configure_sync(db::Connection& conn, const std::string& server_url,
                              const std::optional<std::string>& device_name,
                              const std::optional<int64_t>& device_remote_id);

// A random (version 4) UUID in its lower-case 8-4-4-4-12 text form.
std::string new_device_uuid();

}  // namespace velvio::sync
