#pragma once
// New output files (edited copies, exports, imports, print files) under a free name in a folder. A
// file is created with O_CREAT|O_EXCL, so a name that another writer takes meanwhile moves on to the
// next candidate, and nothing that exists is ever overwritten. Every creation, rename and removal
// goes through the held folder (platform/file_io.h RealFolder), never again by path: a folder
// swapped for a link after it was checked leads nothing elsewhere. Safe on any thread.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/file_io.h"
#include "platform/file_sha256.h"

namespace velvio::platform {

// An open, newly created file of a held folder; closed when the object goes (the file stays).
class OutputFile {
 public:
  OutputFile(const RealFolder& folder, std::string name, int fd)
      : path_(folder.path() / name), name_(std::move(name)), fd_(fd) {}
  // A file the caller opened by its path (a file of the program's own, not the user's).
  OutputFile(std::filesystem::path path, int fd) : path_(std::move(path)), name_(path_.filename()), fd_(fd) {}
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  // The folder's path and the name: for texts and the catalogue, never to reach the file again.
  const std::filesystem::path& path() const { return path_; }
  // The name in its folder.
  const std::string& name() const { return name_; }
  int fd() const { return fd_; }
  // A path that names this very file while it is open (the system's link to the open file), for a
  // writer that takes only a path: it reaches the file created, wherever its folder has gone since.
  std::string open_file_path() const;
  // Writes all of `data`; throws Error with the system's text.
  void write(std::span<const uint8_t> data);
  // Flushes the bytes written to the disk (fsync); throws Error with the system's text.
  void flush();
  // Closes the file; throws Error with the system's text when the last writes fail there.
  void close();

 private:
  std::filesystem::path path_;
  std::string name_;
  int fd_;
};

// Creates `name` in the folder when free; otherwise "{stem}_{n}.{ext}" (or "{stem}_{n}" without an
// extension; stem "file" when the name has none) for n = 1 .. 9999, then once with the current
// time in milliseconds in place of n. Throws Error with the system's text when the folder
// cannot take a new file, "File exists" when every candidate is taken, or "Invalid file name: ..."
// when `name` is not one path component.
OutputFile unique_output_path(const RealFolder& folder, std::string_view name);

// A name for a temporary file of this process in `folder`, "<prefix>.<process id>-<n>.part", never
// the same twice in one process: output is written there and published under its own name only
// when whole, so a kill or a full disk never leaves a torn file under that name.
std::filesystem::path temporary_output_path(const std::filesystem::path& folder, std::string_view prefix);

// Creates the file of the next temporary name in the folder. Throws Error with the system's text.
OutputFile temporary_output(const RealFolder& folder, std::string_view prefix);

// Removes the temporary files of `prefix` in the folder that processes no longer running left (a
// kill ended their writer); those of running processes are still being written. Failures are
// ignored.
void remove_leftover_temporaries(const RealFolder& folder, std::string_view prefix);

// The entries that hold `name` and its numbered names in the folder (the candidates of
// unique_output_path), in that order, up to the first free one: where earlier writers of `name`
// put their files.
std::vector<std::filesystem::path> taken_names(const RealFolder& folder, std::string_view name);

// Moves a finished file (named `temp` in the folder) to `name` there when free, else to the next
// free name of the same candidates as unique_output_path. Every step refuses to replace an existing
// file (renameat2 with RENAME_NOREPLACE; a hard link and unlink where the file system lacks it), so
// two writers publishing the same name at once both keep their files. The files published are the
// user's: the caller flushes the file to the disk first (OutputFile::flush, or with its batch), so a
// power cut never leaves a torn or empty file under the name, and the folder (RealFolder::flush)
// before it reports the file kept. Returns the final path. Throws Error with the system's text when
// no candidate can be taken; `temp` then stays.
std::filesystem::path publish_unique(const RealFolder& folder, const std::string& temp, std::string_view name);

// Copies a regular file's content and permission bits into an open output file. Throws Error.
void copy_file_into(const std::filesystem::path& source, OutputFile& output);

// The same copy in one read pass through a buffer of the caller's (reused between files), each
// piece fed to `digest` on its way to the output, so the content is hashed without reading the
// new file again. Throws Error.
void copy_file_into(const std::filesystem::path& source, OutputFile& output, platform::Sha256& digest,
                    std::vector<uint8_t>& buffer);

}  // namespace velvio::platform
