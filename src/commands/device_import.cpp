// The device import commands: the import itself on a worker thread with its own catalogue
// connection, the per-device import history, and the imported folder joining the library.
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/database_error.h"
#include "commands/worker_thread.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/database.h"
#include "db/import_history.h"
#include "db/settings.h"
#include "platform/devices/ios_client.h"
#include "platform/devices/mounted_volumes.h"
#include "platform/devices/mtp.h"
#include "services/devices/device_import.h"
#include "services/import_library.h"

namespace velvio::commands {
namespace {

namespace dev = platform::devices;
using ImportOutcome = services::ImportResult;

// The body of the import's worker: its own connection, the import, the last-import setting, one
// answer.
ImportOutcome run_device_import(const std::filesystem::path& db_path, const services::ImportRequest& request,
                                const std::unordered_set<std::string>& known, EventSink& events,
                                std::stop_token stop) {
  // Declared outside the try so that the block covers the opening alone; errors from the import
  // itself keep their own text.
  std::unique_ptr<db::Connection> conn;
  try {
    conn = db::open_connection(db_path);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Failed to open database: {}", e.what()));
  }
  // Both clients are owned by this function and lent to the import as raw pointers, so they have
  // to stay alive until import_device_objects returns.
  auto ios = dev::make_usbmux_client();
  auto mtp = dev::make_libmtp_client();
  // This mutex belongs to the worker's own connection and travels with it into the import. It does
  // not lock the connections that inv.db() hands to other commands.
  std::mutex conn_lock;
  auto result = services::import_device_objects({ios.get(), mtp.get(), dev::system_mount_sources()}, request, known,
                                                *conn, conn_lock, events, std::move(stop));
  // A run that imported nothing, for example because every file was already known, leaves the
  // stored last-import time as it was.
  if (result.imported > 0) {
    log::info(log::target::kCommands, "Imported {} files from {} device (serial: {})", result.imported,
              request.device_type, request.device_serial);
    try {
      // By now the files are imported, so a failure to record the time is only logged; letting it
      // escape would report a successful import as failed.
      services::stamp_last_import(*conn, request.device_type, request.device_serial);
    } catch (const std::exception& e) {
      log::warn(log::target::kCommands, "Failed to record the last import time: {}", e.what());
    }
  }
  return result;
}

Json import_from_device(Invocation& inv) {
  services::ImportRequest request;
  request.device_id = inv.arg<std::string>("deviceId");
  request.device_type = inv.arg<std::string>("deviceType");
  request.device_serial = inv.arg<std::string>("deviceSerial");
  request.objects = inv.arg<std::vector<db::DeviceObject>>("objects");
  request.destination = inv.arg<std::optional<std::string>>("destinationFolder");
  // The known hashes are loaded before the worker starts, and the read lock ends with this lambda,
  // so it is not held during a long import. The set is a snapshot: hashes recorded after this
  // point are not in it.
  auto known = database_work([&] {
    auto conn = inv.db().lock_read();
    return db::load_import_hashes(*conn);
  });
  // The worker's lambda owns what it uses: the path is copied, the request and hashes are moved
  // in, and the event sink is shared. It therefore holds no reference to this function's locals or
  // to the invocation.
  return wait_for_worker_thread(
      *inv.state().jobs, "Import failed", "import",
      [db_path = inv.db().path(), request = std::move(request), known = std::move(known),
       events = inv.state().events](std::stop_token stop) {
        return run_device_import(db_path, request, known, *events, std::move(stop));
      });
}

// The history commands and the last-import time identify a device by type and serial together. The
// deviceId that an import also receives is not part of this key.
struct DeviceKey {
  std::string type, serial;
};
// Braced initialisation runs left to right, so deviceType is read, and refused if unusable, before
// deviceSerial.
DeviceKey device_key(Invocation& inv) { return {inv.arg<std::string>("deviceType"), inv.arg<std::string>("deviceSerial")}; }

Json get_device_import_count(Invocation& inv) {
  const auto key = device_key(inv);
  return database_work([&] { return db::count_device_imports(*inv.db().lock_read(), key.type, key.serial); });
}

Json get_imported_source_paths(Invocation& inv) {
  const auto key = device_key(inv);
  return database_work([&] { return db::imported_source_paths(*inv.db().lock_read(), key.type, key.serial); });
}

Json clear_device_import_history(Invocation& inv) {
  const auto key = device_key(inv);
  // The result is made a uint64_t so that the reply is an unsigned number.
  return database_work([&] { return uint64_t(db::clear_device_imports(*inv.db().lock_write(), key.type, key.serial)); });
}

Json get_last_import_timestamp(Invocation& inv) {
  const auto key = device_key(inv);
  return database_work([&]() -> Json {
    const auto value = db::get_setting(*inv.db().lock_read(), db::last_import_key(key.type, key.serial));
    // No stored time is an ordinary answer, sent as null and not as an error.
    return value ? Json(*value) : Json(nullptr);
  });
}

Json set_last_import_timestamp(Invocation& inv) {
  const auto key = device_key(inv);
  // Uses the same stamping service as the import, but here a failure reaches the caller, since
  // recording the time is all this command does.
  database_work([&] { services::stamp_last_import(*inv.db().lock_write(), key.type, key.serial); });
  return nullptr;
}

Json add_imported_files_to_library(Invocation& inv) {
  const auto folder = inv.arg<std::string>("folderPath");
  auto conn = inv.db().lock_write();
  try {
    // The write connection stays locked for the whole service call, so other catalogue writes
    // through it wait until the folder has been added.
    return services::add_imported_files_to_library(*conn, folder, inv.state());
  } catch (const std::exception& e) {
    // Catches every standard exception, so a database failure here carries its own message without
    // the "Database error" prefix.
    throw CommandError(e.what());
  }
}

}  // namespace

void register_device_import_commands(CommandRegistry& registry) {
  // The import and the command that adds its folder to the library are marked async; the commands
  // between them are short catalogue reads and writes.
  registry.add("import_from_device", import_from_device, /*async=*/true)
      .args({"deviceId", "deviceType", "deviceSerial", "objects", "destinationFolder"});
  registry.add("get_device_import_count", get_device_import_count).args({"deviceType", "deviceSerial"});
  registry.add("get_imported_source_paths", get_imported_source_paths).args({"deviceType", "deviceSerial"});
  registry.add("clear_device_import_history", clear_device_import_history).args({"deviceType", "deviceSerial"});
  registry.add("get_last_import_timestamp", get_last_import_timestamp).args({"deviceType", "deviceSerial"});
  registry.add("set_last_import_timestamp", set_last_import_timestamp).args({"deviceType", "deviceSerial"});
  registry.add("add_imported_files_to_library", add_imported_files_to_library, /*async=*/true).args({"folderPath"});
}

}  // namespace velvio::commands
