#pragma once
// New output files (edited copies, exports, print files) under a free name in a folder. A file is
// created with O_CREAT|O_EXCL, so a name that another writer takes meanwhile moves on to the next
// candidate, and nothing that exists is ever overwritten. Safe on any thread.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/file_sha256.h"

namespace velvio::platform {

// An open, newly created file; closed when the object goes (the file stays).
class OutputFile {
 public:
  OutputFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Writes all of `data`; throws Error with the system's text.
  void write(std::span<const uint8_t> data);
  // Closes the file; throws Error with the system's text when the last writes fail there.
  void close();

 private:
  std::filesystem::path path_;
  int fd_;
};

// Creates folder/name when free; otherwise "{stem}_{n}.{ext}" (or "{stem}_{n}" without an
// extension; stem "file" when the name has none) for n = 1 .. 9999, then once with the current
// time in milliseconds in place of n. Throws Error with the system's text when the folder
// cannot take a new file, "File exists" when every candidate is taken, or "Invalid file name: ..."
// when `name` is not one path component.
OutputFile unique_output_path(const std::filesystem::path& folder, std::string_view name);

// A name for a temporary file of this process in `folder`, "<prefix>.<process id>-<n>.part", never
// the same twice in one process: output is written there and published under its own name only
// when whole, so a kill or a full disk never leaves a torn file under that name.
std::filesystem::path temporary_output_path(const std::filesystem::path& folder, std::string_view prefix);

// Creates the file of the next temporary_output_path. Throws Error with the system's text.
OutputFile temporary_output(const std::filesystem::path& folder, std::string_view prefix);

// Removes the temporary files of `prefix` in `folder` that processes no longer running left (a
// kill ended their writer); those of running processes are still being written. Failures are
// ignored.
void remove_leftover_temporaries(const std::filesystem::path& folder, std::string_view prefix);

// The entries that hold folder/name and its numbered names (the candidates of
// unique_output_path), in that order, up to the first free one: where earlier writers of `name`
// put their files.
std::vector<std::filesystem::path> taken_names(const std::filesystem::path& folder, std::string_view name);

// Flushes a file's bytes, or a folder's names, to the disk (fsync). Throws Error with the system's
// text.
void flush_to_disk(const std::filesystem::path& path);
// Flushes everything written to the folder's file system (syncfs): for a batch of new files, one
// wait for the disk instead of one per file. Throws Error with the system's text.
void flush_file_system_to_disk(const std::filesystem::path& folder);

// Moves a finished file (`temp`, in `folder`) to folder/name when free, else to the next free name
// of the same candidates as unique_output_path. Every step refuses to replace an existing file
// (renameat2 with RENAME_NOREPLACE; a hard link and unlink where the file system lacks it), so two
// writers publishing the same name at once both keep their files. The files published are the
// user's: the caller flushes `temp` to the disk first (flush_to_disk, or with its batch), so a power
// cut never leaves a torn or empty file under the name, and the folder before it reports the file
// kept. Returns the final path. Throws Error with the system's text when no candidate can be taken;
// `temp` then stays.
std::filesystem::path publish_unique(const std::filesystem::path& temp, const std::filesystem::path& folder,
                                     std::string_view name);

// Copies a regular file's content and permission bits into an open output file. Throws Error.
void copy_file_into(const std::filesystem::path& source, OutputFile& output);

// The same copy in one read pass through a buffer of the caller's (reused between files), each
// piece fed to `digest` on its way to the output, so the content is hashed without reading the
// new file again. Throws Error.
void copy_file_into(const std::filesystem::path& source, OutputFile& output, platform::Sha256& digest,
                    std::vector<uint8_t>& buffer);

}  // namespace velvio::platform
