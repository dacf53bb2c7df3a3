// Device import; see device_import.h.
#include "services/devices/device_import.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stop_token>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/import_history.h"
#include "db/settings.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/output_file.h"
#include "services/devices/device_records.h"
#include "services/devices/devices_ios.h"
#include "services/devices/devices_mtp.h"
#include "platform/file_sha256.h"
#include "utils/path_text.h"
#include "utils/time_text.h"
#include "platform/system.h"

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
    if (!platform::file_metadata(folder.native())) {
      platform::os().create_directories(folder, ec);
      if (ec) throw Error(ec.message());
    }
    return folder;
  }
  const auto pictures = platform::pictures_dir();
  if (!pictures) throw Error("Cannot find Pictures directory");
  const time_t now = platform::os().time();
  std::tm local{};
  localtime_r(&now, &local);
  char month[16];
  std::strftime(month, sizeof month, "%Y-%m", &local);
  const fs::path folder = *pictures / "Velvio" / "Imports" / month;
  if (!platform::file_metadata(folder.native())) {
    platform::os().create_directories(folder, ec);
    if (ec) throw Error("Failed to create import folder");
  }
  return folder;
}

bool is_single_component(const std::string& name) { return utils::is_one_path_component(name); }

namespace {

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The real paths of a drive's files, for an import of many files from few folders: the drive's
// mount point and each folder are resolved once; a file's own name is resolved anew only when it
// is a link. Safe on several threads.
class DrivePaths {
 public:
  explicit DrivePaths(const std::optional<std::string>& drive) : drive_(drive) {
    std::error_code ec;
    if (drive) real_root_ = platform::os().canonical(*drive, ec).string();
    if (ec) real_root_.clear();
  }
  const std::optional<std::string>& drive() const { return drive_; }

  // The object's real path when it lies under the drive's real mount point, else none.
  std::optional<std::string> real_path(const std::string& object_id) {
    if (real_root_.empty()) return std::nullopt;
    const fs::path path(object_id);
    const fs::path name = path.filename();
    const auto own = platform::link_metadata(object_id);
    if (!own) return std::nullopt;
    if (name.empty() || name == "." || name == ".." || S_ISLNK(own->st_mode)) {
      return real_path_within(real_root_, object_id);
    }
    const std::string folder = path.parent_path().string();
    std::string real_folder;
    {
      std::lock_guard lock(m_);
      if (auto it = folders_.find(folder); it != folders_.end()) real_folder = it->second;
    }
    if (real_folder.empty()) {
      std::error_code ec;
      real_folder = platform::os().canonical(folder, ec).string();
      if (ec) return std::nullopt;
      std::lock_guard lock(m_);
      folders_.emplace(folder, real_folder);
    }
    if (real_folder != real_root_ && !utils::path_is_inside(real_folder, real_root_)) return std::nullopt;
    return (fs::path(real_folder) / name).string();
  }

 private:
  std::optional<std::string> drive_;
  std::string real_root_;
  std::mutex m_;
  std::unordered_map<std::string, std::string> folders_;
};

// A file that could not be copied, with the system's reason ("...: No space left on device").
std::string copy_failure(const std::string& object_id, const fs::path& temp, std::string_view reason) {
  return fmt::format("Failed to copy {} to {}: {}", object_id, temp.string(), reason);
}

// Copies a drive object into the open temporary file, hashing it on the way. The object must lie
// under the drive's real mount point; anything else is refused as outside the device, whatever
// exists there.
void copy_drive_object(DrivePaths& paths, const std::string& object_id, platform::OutputFile& temp,
                       platform::Sha256& digest, std::vector<uint8_t>& buffer) {
  const auto& drive = paths.drive();
  auto real = paths.real_path(object_id);
  if (!real) {
    // A file that could not be looked up (a failing card) is neither missing nor elsewhere.
    const std::string lexical = fs::path(object_id).lexically_normal().string();
    const auto own = platform::link_metadata(lexical);
    if (!own && errno != ENOENT && errno != ENOTDIR) {
      throw Error(copy_failure(object_id, temp.path(), std::strerror(errno)));
    }
    // Only a path that would lie on the device may be reported as missing there.
    const bool on_device = drive && fs::path(object_id).is_absolute() && utils::path_is_inside(lexical, *drive) && !own;
    if (on_device) throw Error(fmt::format("Source file does not exist: {}", object_id));
    throw Error(fmt::format("Source file is outside the device: {}", object_id));
  }
  try {
    platform::copy_file_into(*real, temp, digest, buffer);
  } catch (const std::exception& e) {
    throw Error(copy_failure(object_id, temp.path(), message_with_reason(e)));
  }
}

bool is_drive_copy(const std::string& device_id, const db::DeviceObject& object) {
  if (starts_with(device_id, kIosIdPrefix) && device_id.size() >= 4) return false;
  return !(starts_with(device_id, kMtpIdPrefix) && device_id.size() >= 4 && object.id.find('|') != std::string::npos);
}

// Fetches one object into `temp` (created empty and exclusively by the caller, who closes it; a
// phone's file service writes it through the open file, never through its folder's path).
// Returns the hash when the fetch computed it on the way (drive copies), else an empty text.
// Throws Error with the per-object message.
std::string fetch_object(const DeviceBackends& backends, DrivePaths& drive, const std::string& device_id,
                         const db::DeviceObject& object, platform::OutputFile& temp, std::vector<uint8_t>& buffer) {
  if (is_drive_copy(device_id, object)) {
    platform::Sha256 digest;
    copy_drive_object(drive, object.id, temp, digest, buffer);
    return digest.hex();
  }
  if (starts_with(device_id, kIosIdPrefix)) {
    if (!backends.ios) throw Error("iOS device access is not available");
    download_ios_file(*backends.ios, device_id.substr(4), object.id, temp.open_file_path());
  } else {
    if (!backends.mtp) throw Error("MTP device access is not available");
    fetch_mtp_object(*backends.mtp, device_id.substr(4), object.id, temp.open_file_path());
  }
  return {};
}

// Objects land in temporary files of this prefix (never a picture's extension, so never
// catalogued); those a killed import left are removed when the next import starts.
constexpr std::string_view kTemporaryPrefix = ".importing_";

// Temporaries named without the ".part" suffix ("<prefix><name>") are all leftovers: no import
// writes such names any more, and their pictures' extensions would let them into the catalogue.
void remove_unsuffixed_temporaries(const platform::RealFolder& folder) {
  for (const auto& name : folder.names()) {
    if (name.starts_with(kTemporaryPrefix) && !name.ends_with(".part")) folder.remove_file(name);
  }
}

// The file that an earlier import put in `folder` for this object, found by its content among the
// files of the object's name and numbered names (an import killed after the file landed and
// before its history row was written). Files this import placed itself (`placed`) do not count:
// an object listed twice is imported twice.
std::optional<fs::path> find_in_place(const platform::RealFolder& folder, const std::string& name,
                                      const std::string& temp, const std::string& hash,
                                      const std::unordered_set<std::string>& placed) {
  const auto temp_metadata = folder.entry_metadata(temp);
  if (!temp_metadata || !S_ISREG(temp_metadata->st_mode)) return std::nullopt;
  const auto size = uint64_t(temp_metadata->st_size);
  for (const fs::path& candidate : platform::taken_names(folder, name)) {
    if (placed.count(candidate.string()) || platform::regular_file_size(candidate) != size) continue;
    try {
      if (platform::sha256_file_hex(candidate) == hash) return candidate;
    } catch (const std::exception&) {
      let_go("a candidate that cannot be read is not this object's file");
    }
  }
  return std::nullopt;
}

// What fetching one object left for the publishing step: nothing (not a file), a per-object
// failure message, or a temporary file (its name in the import folder) with its content's hash.
struct Fetched {
  bool is_file = false;
  std::optional<std::string> failure;
  std::string temp;
  std::string hash;
};

// Drive copies run on this many workers at once; fetches from phones one at a time.
constexpr size_t kDriveCopyThreads = 4;
// How far the fetching workers may run ahead of publishing (objects taken and not yet published).
constexpr size_t kFetchAheadPerThread = 4;
// While drive copies stream in, fetched files are flushed to the disk, published and their history
// rows written together (in one short transaction) once this many wait or the oldest has waited
// this long.
constexpr size_t kHistoryBatch = 64;
constexpr auto kHistoryDelay = std::chrono::milliseconds(100);

class ObjectImport {
 public:
  ObjectImport(const DeviceBackends& backends, const ImportRequest& request, const std::unordered_set<std::string>& known,
               db::Connection& conn, std::mutex& conn_lock, EventSink& events, std::stop_token stop)
      : backends_(backends),
        request_(request),
        known_(known),
        conn_(conn),
        conn_lock_(conn_lock),
        events_(events),
        stop_(std::move(stop)) {
    std::optional<std::string> drive;
    if (!starts_with(request.device_id, kIosIdPrefix) && !starts_with(request.device_id, kMtpIdPrefix)) {
      for (const auto& d : list_drive_devices(backends.mounts)) {
        if (d.id == request.device_id) drive = d.id;
      }
    }
    drive_.emplace(drive);
  }

  // The import folder is held once opened: every file is created, published and removed in it,
  // never again by path, so a folder swapped for a link meanwhile leads no file elsewhere.
  ImportResult run(const fs::path& folder) {
    folder_.emplace(platform::RealFolder::open(folder, {}, false));
    result_.destination_folder = folder.string();
    platform::remove_leftover_temporaries(*folder_, kTemporaryPrefix);
    remove_unsuffixed_temporaries(*folder_);
    const size_t total = request_.objects.size();
    const bool copies_only = std::all_of(request_.objects.begin(), request_.objects.end(),
                                         [&](const auto& o) { return is_drive_copy(request_.device_id, o); });
    const size_t threads = copies_only ? std::min(kDriveCopyThreads, total) : 0;
    if (threads <= 1) {
      std::vector<uint8_t> buffer;
      for (size_t i = 0; i < total && !stop_.stop_requested(); ++i) {
        announce(i);
        publish(request_.objects[i], fetch(request_.objects[i], buffer));
        write_history();
      }
    } else {
      run_in_parallel(threads);
    }
    if (result_.errors.size() > kImportErrorLimit) {
      const size_t dropped = result_.errors.size() - kImportErrorLimit;
      result_.errors.resize(kImportErrorLimit);
      result_.errors.push_back(fmt::format("... and {} more errors", dropped));
    }
    return std::move(result_);
  }

 private:
  // Several workers fetch and hash while the objects are taken, and the fetched files published,
  // strictly in list order: each object's progress event goes out as it is taken, so the events
  // keep the list's order, and names are given, counts kept and errors listed exactly as when the
  // objects are imported one after another.
  void run_in_parallel(size_t threads) {
    const size_t total = request_.objects.size();
    tbb::enumerable_thread_specific<std::vector<uint8_t>> buffers;
    size_t next = 0;
    using Item = std::pair<size_t, Fetched>;
    tbb::task_arena arena(static_cast<int>(threads));
    try {
      arena.execute([&] {
        tbb::parallel_pipeline(
            threads * kFetchAheadPerThread,
            tbb::make_filter<void, size_t>(tbb::filter_mode::serial_in_order,
                                           [&](tbb::flow_control& control) -> size_t {
                                             if (next == total || stop_.stop_requested()) {
                                               control.stop();
                                               return total;
                                             }
                                             announce(next);
                                             return next++;
                                           }) &
                tbb::make_filter<size_t, Item>(tbb::filter_mode::parallel,
                                               [&](size_t i) {
                                                 return Item(i, fetch(request_.objects[i], buffers.local(),
                                                                      Flush::by_batch));
                                               }) &
                tbb::make_filter<Item, void>(tbb::filter_mode::serial_in_order, [&](Item fetched) {
                  if (fetched_.empty()) oldest_fetched_ = platform::os().steady_now();
                  fetched_.push_back(std::move(fetched));
                  if (fetched_.size() >= kHistoryBatch || platform::os().steady_now() >= oldest_fetched_ + kHistoryDelay) {
                    publish_fetched();
                  }
                }));
      });
    } catch (...) {
      publish_fetched();
      throw;
    }
    publish_fetched();
  }

  // The fetched files of a batch reach the disk together, in one wait, before any of them takes
  // its name; then they are published in list order and their history rows written.
  void publish_fetched() noexcept {
    if (fetched_.empty()) return;
    std::optional<std::string> unflushed;
    try {
      folder_->flush_file_system();
    } catch (const std::exception& e) {
      unflushed = message_with_reason(e);
    }
    for (auto& [i, fetched] : fetched_) {
      const db::DeviceObject& object = request_.objects[i];
      if (unflushed && fetched.is_file && !fetched.failure) {
        folder_->remove_file(fetched.temp);
        fetched.failure = copy_failure(object.id, folder_->path() / fetched.temp, *unflushed);
      }
      publish(object, std::move(fetched));
    }
    fetched_.clear();
    write_history();
  }

  void announce(size_t i) {
    try {
      emit_device_progress(events_, Event::device_import_progress,
                           DeviceProgress{"Importing", i + 1, request_.objects.size(), request_.objects[i].name});
    } catch (const std::exception&) {
      let_go("a progress event that cannot go out changes nothing");
    }
  }

  // Whether a fetched file is flushed to the disk on its own, or with its batch (publish_fetched):
  // either way before it takes its name.
  enum class Flush { each_file, by_batch };

  // Steps that may run on any thread: the fetch into a new temporary file and its hash.
  Fetched fetch(const db::DeviceObject& object, std::vector<uint8_t>& buffer, Flush flush = Flush::each_file) noexcept {
    Fetched out;
    if (object.object_type != "file") return out;
    out.is_file = true;
    if (!is_single_component(object.name)) {
      out.failure = "Refused file name from the device";
      return out;
    }
    std::optional<platform::OutputFile> temp;
    try {
      // A name of its own: the object's name may already take the longest name the folder allows.
      temp.emplace(platform::temporary_output(*folder_, kTemporaryPrefix));
      out.hash = fetch_object(backends_, *drive_, request_.device_id, object, *temp, buffer);
      try {
        if (flush == Flush::each_file) temp->flush();
      } catch (const std::exception& e) {
        throw Error(copy_failure(object.id, temp->path(), message_with_reason(e)));
      }
      if (out.hash.empty()) {
        try {
          // Read through the open file: the folder's path may lead elsewhere by now.
          out.hash = platform::sha256_file_hex(temp->open_file_path());
        } catch (const std::exception& e) {
          throw Error(fmt::format("Failed to hash - {}", message_with_reason(e)));
        }
      }
      temp->close();
    } catch (const std::exception& e) {
      if (temp) folder_->remove_file(temp->name());
      out.failure = message_with_reason(e);
      return out;
    }
    out.temp = temp->name();
    return out;
  }

  // Steps that keep the list's order: the duplicate test, the move to a free name, the history.
  void publish(const db::DeviceObject& object, Fetched fetched) {
    if (!fetched.is_file) return;
    if (fetched.failure) return fail(object, *fetched.failure);
    if (known_.count(fetched.hash)) {
      folder_->remove_file(fetched.temp);
      ++result_.skipped;
      return;
    }
    if (auto earlier = find_in_place(*folder_, object.name, fetched.temp, fetched.hash, placed_)) {
      // Imported before, without its history row: the row is written now, the file kept once.
      folder_->remove_file(fetched.temp);
      ++result_.skipped;
      queue_history({object.id, std::move(fetched.hash), object.name, std::move(*earlier), false});
      return;
    }
    fs::path placed;
    try {
      placed = platform::publish_unique(*folder_, fetched.temp, object.name);
    } catch (const std::exception&) {
      // No rename into place: a copy under a free name instead.
      try {
        auto target = platform::unique_output_path(*folder_, object.name);
        placed = target.path();
        try {
          platform::copy_file_into(folder_->path() / fetched.temp, target);
          target.flush();
          target.close();
        } catch (...) {
          folder_->remove_file(target.name());
          throw;
        }
        folder_->remove_file(fetched.temp);
      } catch (const std::exception& e) {
        folder_->remove_file(fetched.temp);
        return fail(object, message_with_reason(e));
      }
    }
    // The file is in place: only now may its hash join the history. It counts as imported until
    // its row fails to be written.
    ++result_.imported;
    placed_.insert(placed.string());
    queue_history({object.id, std::move(fetched.hash), object.name, std::move(placed), true});
  }

  // A history row waiting to be written, with the file it stands for.
  struct PendingRow {
    std::string object_id, hash, name;
    fs::path file;
    bool placed_now = false;  // the file came in this run (else an earlier one left it)
  };

  void queue_history(PendingRow row) {
    pending_rows_.push_back(std::move(row));
  }

  // Writes the waiting history rows in one transaction. A file counts as imported only with its
  // row: when a row cannot be written (a full catalogue disk...), a file placed by this run is
  // removed and counted as that object's failure, so the next import brings it again. The folder's
  // new names reach the disk first: a row says the card's file may be wiped.
  void write_history() noexcept {
    if (pending_rows_.empty()) return;
    std::vector<std::pair<const PendingRow*, std::string>> failed;
    try {
      folder_->flush();
      std::lock_guard lock(conn_lock_);
      db::Transaction transaction(conn_);
      for (const auto& row : pending_rows_) {
        try {
          db::insert_import_history(conn_, request_.device_type, request_.device_serial, row.object_id, row.hash);
        } catch (const std::exception& e) {
          failed.emplace_back(&row, e.what());
        }
      }
      transaction.commit();
    } catch (const std::exception& e) {
      failed.clear();
      for (const auto& row : pending_rows_) failed.emplace_back(&row, e.what());
    }
    for (const auto& [row, cause] : failed) {
      log::warn(log::target::kCommands, "Failed to record import of {}: {}", row->object_id, cause);
      if (!row->placed_now) continue;
      folder_->remove_file(row->file.filename());
      --result_.imported;
      fail(row->name, fmt::format("Failed to record the import: {}", cause));
    }
    pending_rows_.clear();
  }

  void fail(const db::DeviceObject& object, const std::string& message) {
    log::warn(log::target::kCommands, "Failed to import {}: {}", object.id, message);
    fail(object.name, message);
  }
  void fail(const std::string& name, const std::string& message) {
    result_.errors.push_back(fmt::format("{}: {}", name, message));
    ++result_.failed;
  }

  const DeviceBackends& backends_;
  const ImportRequest& request_;
  const std::unordered_set<std::string>& known_;
  db::Connection& conn_;
  std::mutex& conn_lock_;
  EventSink& events_;
  const std::stop_token stop_;
  std::optional<DrivePaths> drive_;
  std::optional<platform::RealFolder> folder_;
  ImportResult result_;
  std::vector<PendingRow> pending_rows_;
  std::vector<std::pair<size_t, Fetched>> fetched_;  // fetched drive copies waiting for their batch's flush
  std::chrono::steady_clock::time_point oldest_fetched_;
  std::unordered_set<std::string> placed_;  // the files this import put in place
};

}  // namespace

ImportResult import_device_objects(const DeviceBackends& backends, const ImportRequest& request,
                                   const std::unordered_set<std::string>& known, db::Connection& conn,
                                   std::mutex& conn_lock, EventSink& events, std::stop_token stop) {
  const fs::path folder = import_destination(request.destination);
  return ObjectImport(backends, request, known, conn, conn_lock, events, std::move(stop)).run(folder);
}

void stamp_last_import(db::Connection& conn, const std::string& device_type, const std::string& device_serial) {
  db::set_setting(conn, db::last_import_key(device_type, device_serial), utils::format_utc(platform::os().time()));
}

}  // namespace velvio::services
