#pragma once
// File-change notifications on inotify. One watcher owns one inotify instance and one thread that
// delivers, to the handler, either an error or one event with a full path. A recursive watch adds
// watches for every subfolder, and for each new subfolder as it appears; the files found in a
// newly created subfolder are reported too, since they may have been written before its watch was
// in place (a folder moved in is reported as one entry, its contents are not).
// Destroying the watcher stops its thread and every watch.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <mutex>
#include <variant>
#include <vector>

namespace velvio::platform {

enum class ChangeKind { Create, Modify, Remove, Other };

enum class FileChange {
  Created,          // a new entry (its data may still be being written)
  MovedIn,          // renamed or moved into a watched folder, complete
  Found,            // already present in a folder that has just come under watch
  Written,          // data written; the file is still open for writing
  WriteClosed,      // a file opened for writing was closed
  MetadataChanged,  // permissions, times, links
  Removed,
  MovedOut,
};

ChangeKind kind_of(FileChange change);

struct FileEvent {
  FileChange change;
  std::string path;  // the watched folder joined with the entry's name
};

struct WatchError {
  std::string message;
  std::vector<std::string> paths;
  // The diagnostic form for log lines: its kind and its paths.
  std::string describe() const;
};

using WatchNotice = std::variant<FileEvent, WatchError>;
using WatchHandler = std::function<void(const WatchNotice&)>;

class FileWatcher {
 public:
  // Throws std::system_error when the notification instance cannot be made.
  explicit FileWatcher(WatchHandler handler);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches a folder (with all its subfolders when recursive) or a single file. Throws
  // std::system_error when the path itself cannot be watched; subfolders that cannot be watched
  // are reported to the handler as errors.
  void watch(const std::string& path, bool recursive);

 private:
  struct Watch {
    std::string path;
    bool recursive;
  };
  void run();
  void handle_buffer(const char* data, size_t length);
  // Adds watches for a folder and every folder below it; reports the files found when asked.
  void add_tree(const std::string& path, bool report_files);
  int add_one(const std::string& path, bool recursive);
  void forget_tree(const std::string& path);
  void deliver(const WatchNotice& notice);

  WatchHandler handler_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mutex_;  // guards watches_
  std::unordered_map<int, Watch> watches_;
  std::thread thread_;
};

}  // namespace velvio::platform
