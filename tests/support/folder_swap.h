#pragma once
// A stand-in for the operating system (platform/system.h) that replaces a folder with a link to
// another folder at a chosen moment: the race of a folder swapped between its check and the writes
// or deletions in it, made to happen every time. The real folder is moved aside (to `aside`) and a
// link to `target` takes its place; restore() takes the link away and puts the folder back.
// Installed while the object lives; safe on any thread.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace velvio::test {

class FolderSwap : public platform::System {
 public:
  // When the swap comes: right after the program has checked the folder it opened (read back the
  // real path of the open folder), right after it first opens the folder or anything in it, or just
  // before it first looks up the metadata of something in it by path.
  enum class When { after_checking_the_folder, after_opening_anything_there, before_a_look_inside };

  FolderSwap(std::filesystem::path folder, std::filesystem::path target, std::filesystem::path aside, When when)
      : folder_(std::move(folder)), target_(std::move(target)), aside_(std::move(aside)), when_(when), installed_(*this) {}

  bool swapped() const { return swapped_; }

  // The folder back at its place, the link gone.
  void restore() {
    if (!swapped_) return;
    std::filesystem::remove(folder_);
    std::filesystem::rename(aside_, folder_);
  }

  int openat(int at, const char* path, int flags, mode_t mode) override {
    const int fd = platform::System::openat(at, path, flags, mode);
    if (at == AT_FDCWD && when_ == When::after_opening_anything_there && inside(path)) swap();
    return fd;
  }

  ssize_t readlinkat(int at, const char* path, char* buffer, size_t size) override {
    const ssize_t n = platform::System::readlinkat(at, path, buffer, size);
    if (when_ == When::after_checking_the_folder && n > 0 && std::string_view(path).starts_with("/proc/self/fd/") &&
        std::filesystem::path(std::string(buffer, size_t(n))) == folder_)
      swap();
    return n;
  }

  int fstatat(int at, const char* path, struct stat* st, int flags) override {
    if (at == AT_FDCWD && when_ == When::before_a_look_inside && inside(path) && std::filesystem::path(path) != folder_)
      swap();
    return platform::System::fstatat(at, path, st, flags);
  }

 private:
  bool inside(const char* path) const {
    const auto relative = std::filesystem::path(path).lexically_relative(folder_);
    return !relative.empty() && *relative.begin() != "..";
  }
  void swap() {
    if (swapped_.exchange(true)) return;
    std::filesystem::rename(folder_, aside_);
    std::filesystem::create_directory_symlink(target_, folder_);
  }

  std::filesystem::path folder_, target_, aside_;
  When when_;
  std::atomic<bool> swapped_{false};
  platform::InstalledSystem installed_;
};

}  // namespace velvio::test
