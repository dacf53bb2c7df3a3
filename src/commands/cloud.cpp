// Cloud files: whether a file is an online-only placeholder, and reading it through once so the
// cloud client fetches it, with progress events.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "platform/file_io.h"
#include "platform/cloud_files.h"
#include "utils/shared_root.h"
#include "platform/media_file.h"

namespace velvio::commands {
namespace {

constexpr size_t kChunkSize = 1024 * 1024;

Json cloud_status(platform::CloudFileState state) {
  Json j = Json::object();
  j["is_cloud"] = state == platform::CloudFileState::CloudOnly;
  j["is_available"] = state != platform::CloudFileState::CloudOnly;
  j["status"] = cloud_file_state_name(state);
  return j;
}

Json download_progress(uint64_t bytes, uint64_t total, double percent, const std::string& status) {
  Json j = Json::object();
  j["bytes_downloaded"] = bytes;
  j["total_bytes"] = total;
  j["percent"] = std::isfinite(percent) ? Json(percent) : Json(nullptr);
  j["status"] = status;
  return j;
}

Json get_cloud_status(Invocation& inv) {
  auto path = inv.arg<std::string>("filePath");
  if (!platform::file_metadata(path)) throw CommandError("File does not exist");
  return cloud_status(platform::is_cloud_placeholder(path));
}

Json download_cloud_file(Invocation& inv) {
  auto path = inv.arg<std::string>("filePath");
  if (!platform::file_metadata(path)) throw CommandError("File does not exist");
  auto metadata = platform::file_metadata(path);
  if (!metadata) throw CommandError(fmt::format("Failed to get file metadata: {}", std::strerror(errno)));
  const uint64_t total = static_cast<uint64_t>(metadata->st_size);
  inv.emit(Event::cloud_download_progress, download_progress(0, total, 0.0, "Starting download..."));

  // Reading every byte is what brings an online-only file down; only a regular file is read, and no
  // further than its size (a device or pipe would never end).
  std::optional<platform::MediaFile> file;
  try {
    file = platform::MediaFile::open(path);
  } catch (const Error& e) {
    // A folder, pipe or device opens but is not read: that is a read failure.
    if (e.causes().empty()) throw CommandError(fmt::format("Failed to read file: {}", e.what()));
    throw CommandError(fmt::format("Failed to open file: {}", e.causes().back()));
  }
  std::vector<uint8_t> buffer(kChunkSize);
  uint64_t read_so_far = 0;
  while (true) {
    size_t n = 0;
    try {
      n = file->read_at(read_so_far, buffer);
    } catch (const Error& e) {
      throw CommandError(fmt::format("Failed to read file: {}", e.causes().back()));
    }
    if (n == 0) break;
    read_so_far += n;
    double percent = static_cast<double>(read_so_far) / static_cast<double>(total) * 100.0;
    // A file that grew from nothing has no meaningful percent; its event says so without a number.
    std::string status = std::isfinite(percent) ? fmt::format("Downloading... {:.1f}%", percent) : "Downloading...";
    inv.emit(Event::cloud_download_progress, download_progress(read_so_far, total, percent, status));
  }
  bool available = platform::is_cloud_placeholder(path) != platform::CloudFileState::CloudOnly;
  inv.emit(Event::cloud_download_progress,
           download_progress(read_so_far, total, 100.0,
                             available ? "Download complete" : "Download may still be in progress"));
  return available;
}

}  // namespace

void register_cloud_commands(CommandRegistry& registry) {
  registry.add("get_cloud_status", get_cloud_status).args({"filePath"});
  registry.add("download_cloud_file", download_cloud_file, /*async=*/true).args({"filePath"});
}

}  // namespace velvio::commands
