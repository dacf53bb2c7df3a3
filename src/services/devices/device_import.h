#pragma once
// Device import: the chosen objects of one device copied into a local folder, each landing first in
// an exclusively created temporary file there, hashed with SHA-256, then dropped as a duplicate of
// an earlier import or moved to a free name (never replacing a file) and recorded in the import
// history. The files of a drive are copied and hashed on a few threads at once, in one read pass;
// names, counts, errors and progress events keep the order of the list all the same. Two imports
// may run at once into the same folder. Log lines go to velvio_lib::commands.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/events.h"
#include "core/json.h"
#include "db/records.h"
#include "db/sqlite.h"
#include "services/devices/devices.h"

namespace velvio::services {

inline constexpr size_t kImportErrorLimit = 20;

struct ImportResult {
  uint64_t imported = 0;
  uint64_t skipped = 0;
  uint64_t failed = 0;
  std::vector<std::string> errors;  // "{name}: {message}", at most 20, then a summary text
  std::string destination_folder;
};
void to_json(Json& j, const ImportResult& r);

struct ImportRequest {
  std::string device_id;
  std::string device_type;
  std::string device_serial;
  std::vector<db::DeviceObject> objects;
  std::optional<std::string> destination;  // none: the default folder
};

// The given folder, or Pictures/Velvio/Imports/<local "%Y-%m">; created with its parents when
// missing. Throws Error with the failure text.
std::filesystem::path import_destination(const std::optional<std::string>& given);

// True for a name that can stand as one file name in a folder: not empty, not "." or "..", and
// without "/" or NUL.
bool is_single_component(const std::string& name);

// The import itself. `known` holds the hashes of earlier imports; `conn` (guarded by `conn_lock`,
// taken only around each write) receives the history rows. Per-object failures go into the
// result; only a destination that cannot be found or made throws (Error with its text). A stop
// ends the import before the next object is taken; what was taken is still published.
ImportResult import_device_objects(const DeviceBackends& backends, const ImportRequest& request,
                                   const std::unordered_set<std::string>& known, db::Connection& conn,
                                   std::mutex& conn_lock, EventSink& events, std::stop_token stop = {});

// Writes the device's "last_import_{type}_{serial}" setting with the current UTC time.
void stamp_last_import(db::Connection& conn, const std::string& device_type, const std::string& device_serial);

}  // namespace velvio::services
