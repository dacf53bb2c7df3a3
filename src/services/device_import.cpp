// Device import; see device_import.h.
#include "services/device_import.h"

#include <unistd.h>

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/import_history.h"
#include "db/settings.h"
#include "platform/known_folders.h"
#include "platform/output_file.h"
#include "services/device_records.h"
#include "services/devices_ios.h"
#include "services/devices_mtp.h"
#include "utils/file_sha256.h"
#include "utils/path_text.h"
#include "utils/time_text.h"

namespace velvio::services {
namespace fs = std::filesystem;

void to_json(Json& j, const ImportResult& r) {
  j = Json::object();
  j["imported"] = r.imported;
  j["skipped"] = r.skipped;
  j["failed"] = r.failed;
  j["errors"] = r.errors;
  j["destination_folder"] = r.destination_folder;
}

fs::path import_destination(const std::optional<std::string>& given) {
  std::error_code ec;
  if (given) {
    const fs::path folder(*given);
    if (!fs::exists(folder, ec)) {
      fs::create_directories(folder, ec);
      if (ec) throw Error(ec.message());
    }
    return folder;
  }
  const auto pictures = platform::pictures_dir();
  if (!pictures) throw Error("Cannot find Pictures directory");
  const time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char month[16];
  std::strftime(month, sizeof month, "%Y-%m", &local);
  const fs::path folder = *pictures / "Velvio" / "Imports" / month;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) throw Error("Failed to create import folder");
  }
  return folder;
}

bool is_single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

namespace {

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Copies a drive object into the open temporary file. The object must lie under the drive's real
// mount point; anything else is refused as outside the device, whatever exists there.
// `drive` is the device id when discovery lists it as a drive (looked up once per import).
void copy_drive_object(const std::optional<std::string>& drive, const std::string& object_id,
                       platform::OutputFile& temp) {
  const auto real = drive ? real_path_within(*drive, object_id) : std::nullopt;
  if (!real) {
    // Only a path that would lie on the device may be reported as missing there.
    std::error_code ec;
    const std::string lexical = fs::path(object_id).lexically_normal().string();
    const bool on_device = drive && fs::path(object_id).is_absolute() &&
                           utils::path_is_inside(lexical, *drive) && !fs::exists(fs::symlink_status(lexical, ec));
    if (on_device) throw Error(fmt::format("Source file does not exist: {}", object_id));
    throw Error(fmt::format("Source file is outside the device: {}", object_id));
  }
  try {
    platform::copy_file_into(*real, temp);
  } catch (const std::exception&) {
    throw Error(fmt::format("Failed to copy {} to {}", object_id, temp.path().string()));
  }
}

// Fetches one object into `temp` (created empty and exclusively by the caller). Throws Error with
// the per-object message.
void fetch_object(const DeviceBackends& backends, const std::optional<std::string>& drive, const std::string& device_id,
                  const db::DeviceObject& object, platform::OutputFile& temp) {
  if (starts_with(device_id, kIosIdPrefix) && device_id.size() >= 4) {
    temp.close();
    if (!backends.ios) throw Error("iOS device access is not available");
    download_ios_file(*backends.ios, device_id.substr(4), object.id, temp.path().string());
  } else if (starts_with(device_id, kMtpIdPrefix) && device_id.size() >= 4 && object.id.find('|') != std::string::npos) {
    temp.close();
    if (!backends.mtp) throw Error("MTP device access is not available");
    fetch_mtp_object(*backends.mtp, device_id.substr(4), object.id, temp.path().string());
  } else {
    copy_drive_object(drive, object.id, temp);
    temp.close();
  }
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace

ImportResult import_device_objects(const DeviceBackends& backends, const ImportRequest& request,
                                   const std::unordered_set<std::string>& known, db::Connection& conn,
                                   std::mutex& conn_lock, EventSink& events) {
  const fs::path folder = import_destination(request.destination);
  ImportResult result;
  result.destination_folder = folder.string();
  const uint64_t total = request.objects.size();
  std::optional<std::string> drive;
  if (!request.device_id.starts_with(kIosIdPrefix) && !request.device_id.starts_with(kMtpIdPrefix)) {
    for (const auto& d : list_drive_devices(backends.mounts)) {
      if (d.id == request.device_id) drive = d.id;
    }
  }
  auto fail = [&](const db::DeviceObject& object, const std::string& message) {
    result.errors.push_back(fmt::format("{}: {}", object.name, message));
    ++result.failed;
  };

  for (uint64_t i = 0; i < total; ++i) {
    const auto& object = request.objects[i];
    emit_device_progress(events, kDeviceImportProgress, DeviceProgress{"Importing", i + 1, total, object.name});
    if (object.object_type != "file") continue;
    if (!is_single_component(object.name)) {
      fail(object, "Refused file name from the device");
      continue;
    }

    std::optional<platform::OutputFile> temp;
    try {
      temp.emplace(platform::unique_output_path(folder, ".importing_" + object.name));
      fetch_object(backends, drive, request.device_id, object, *temp);
    } catch (const std::exception& e) {
      if (temp) remove_quietly(temp->path());
      fail(object, e.what());
      continue;
    }
    const fs::path temp_path = temp->path();

    std::string hash;
    try {
      hash = utils::sha256_file_hex(temp_path);
    } catch (const std::exception& e) {
      remove_quietly(temp_path);
      fail(object, fmt::format("Failed to hash - {}", e.what()));
      continue;
    }
    if (known.count(hash)) {
      remove_quietly(temp_path);
      ++result.skipped;
      continue;
    }

    try {
      platform::publish_unique(temp_path, folder, object.name);
    } catch (const std::exception&) {
      // No rename into place: a copy under a free name instead.
      try {
        auto target = platform::unique_output_path(folder, object.name);
        try {
          platform::copy_file_into(temp_path, target);
          target.close();
        } catch (...) {
          remove_quietly(target.path());
          throw;
        }
        remove_quietly(temp_path);
      } catch (const std::exception& e) {
        remove_quietly(temp_path);
        fail(object, e.what());
        continue;
      }
    }

    // The file is in place: only now does its hash join the history.
    try {
      std::lock_guard lock(conn_lock);
      db::insert_import_history(conn, request.device_type, request.device_serial, object.id, hash);
    } catch (const std::exception& e) {
      log::warn(log::target::kCommands, "Failed to record import of {}: {}", object.id, e.what());
    }
    ++result.imported;
  }

  if (result.errors.size() > kImportErrorLimit) {
    const size_t dropped = result.errors.size() - kImportErrorLimit;
    result.errors.resize(kImportErrorLimit);
    result.errors.push_back(fmt::format("... and {} more errors", dropped));
  }
  return result;
}

void stamp_last_import(db::Connection& conn, const std::string& device_type, const std::string& device_serial) {
  db::set_setting(conn, db::last_import_key(device_type, device_serial), utils::format_utc(std::time(nullptr)));
}

}  // namespace velvio::services
