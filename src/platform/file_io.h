#pragma once
// Whole-file reads and writes that never leave a torn file behind.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "platform/media_file.h"

namespace velvio::platform {

// A path's metadata, following links; none (with errno set) when it cannot be read. A path with a
// NUL byte names no file: the system would read the shorter path before the NUL instead.
std::optional<struct stat> file_metadata(std::string_view path);
// The same for the path itself: a link is described, not followed.
std::optional<struct stat> link_metadata(std::string_view path);
// The size of a regular file (links followed); none, with errno set, for anything else or when
// it cannot be read.
std::optional<uint64_t> regular_file_size(const std::filesystem::path& path);

// The names in a folder ("." and ".." left out), as far as it could be read: none when it
// cannot be opened, those read before a failure when the listing breaks off.
std::vector<std::string> names_in_folder(const std::filesystem::path& folder);

// A small file's whole text, read to its end (a file under /proc too, whose size says 0); none,
// with errno set, when it cannot be opened or read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// The bytes of a regular file as it was when opened (platform/media_file.h: anything else is refused
// and nothing past the size is read); at most `limit` bytes from its start when a limit is given.
// Throws Error.
std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path, size_t limit = SIZE_MAX);

// Writes `data` to a new file in the destination's folder and renames it over the destination,
// so a reader (or a second writer) sees either the old file or the complete new one. Throws Error.
void write_file_atomically(const std::filesystem::path& destination, std::span<const uint8_t> data);

// Moves a finished file over the destination in one step: a rename when both lie on one file
// system, else a copy into the destination's folder followed by a rename. Throws Error.
void move_file_into_place(const std::filesystem::path& source, const std::filesystem::path& destination);

// True when `e` (or a cause under it) is the system's report of a failing disk: no space, no
// quota left, or an input/output error. Such a failure says nothing of the file being written.
bool is_disk_failure(const std::exception& e);

// A folder that the program writes into and deletes from (the thumbnail and preview caches, and
// the folders of the user's files it writes or deletes: edited copies, exports, imports, deletions
// from disk), held open once it is checked: no component between the root and the folder is a
// link. Files below it are reached from the held folder one name at a time and never through a
// link, so a link planted inside the folder, or the folder swapped for a link after the check,
// cannot lead a write or a deletion elsewhere. Safe on several threads.
class RealFolder {
 public:
  // Opens root/below: the root as given (it may be a link, the user's own choice), each
  // component of `below` a real folder, made when missing if `create`. Throws Error
  // "{quoted folder} is not a real folder under {quoted root}" when one is a link or no folder,
  // else with the system's text.
  static RealFolder open(const std::filesystem::path& root, const std::filesystem::path& below, bool create);
  // Opens an absolute folder as a catalogued file's folder: refused ("Folder {quoted} is reached
  // through a link") unless its real path is its own normal form, no link on the way.
  static RealFolder open_exact(const std::filesystem::path& folder);

  RealFolder(RealFolder&& other) noexcept;
  RealFolder& operator=(RealFolder&&) = delete;
  RealFolder(const RealFolder&) = delete;
  ~RealFolder();

  // The folder's path as it was checked: for texts and the catalogue, never to reach a file again.
  const std::filesystem::path& path() const { return path_; }
  // The held folder, for the platform's own calls relative to it (platform/output_file.h).
  int descriptor() const { return fd_; }

  // Whether anything (a link too) is at the relative path.
  bool has(const std::filesystem::path& relative) const;
  // move_file_into_place to the relative path: the folders on the way are made when missing and
  // refused when they are links; a link at the path itself is replaced, never followed. Throws Error.
  void move_file_in(const std::filesystem::path& source, const std::filesystem::path& relative) const;
  // Opens the file at the relative path to read it (platform/media_file.h), never through a link: a
  // link on the way or at the file's place is refused. Throws Error.
  MediaFile open_file(const std::filesystem::path& relative) const;
  // Removes the file at the relative path (a link as a link). False, with errno set, when it is not
  // there, cannot be reached without following a link, or cannot go.
  bool remove_file(const std::filesystem::path& relative) const;
  // The metadata of the entry of that name directly in this folder (a link described, not followed).
  std::optional<struct stat> entry_metadata(const std::string& name) const;
  // Removes the folder of that name directly in this folder with everything in it, never following
  // a link (a link inside goes as a link). False, with errno set, when something could not go.
  bool remove_folder(const std::string& name) const;
  // The names directly in this folder ("." and ".." left out), as far as they could be read.
  std::vector<std::string> names() const;
  // Sets the last-write time of the entry of that name to now (a link's own time, never its
  // target's); false, with errno set, when it cannot.
  bool touch(const std::string& name) const;
  // Flushes the folder's names to the disk (fsync). Throws Error with the system's text.
  void flush() const;
  // Flushes everything written to the folder's file system (syncfs): for a batch of new files, one
  // wait for the disk instead of one per file. Throws Error with the system's text.
  void flush_file_system() const;

 private:
  RealFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

// A file below a real folder, by its relative path.
struct FileBelow {
  const RealFolder& folder;
  std::filesystem::path relative;
  std::filesystem::path path() const { return folder.path() / relative; }
};

}  // namespace velvio::platform
