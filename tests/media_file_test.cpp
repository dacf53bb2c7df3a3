// Opening library files: only regular files are read, without blocking, and never past the size
// they had when opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "core/error.h"
#include "image/decode.h"
#include "support/exif_fixtures.h"
#include "support/faulty_system.h"
#include "support/temp_dir.h"
#include "platform/file_io.h"
#include "platform/media_file.h"
#include "platform/output_file.h"
#include "platform/file_sha256.h"

using namespace velvio;
using velvio::test::TempDir;

namespace {

std::string open_error(const std::filesystem::path& path) {
  try {
    platform::MediaFile::open(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(MediaFile, OnlyRegularFilesOpen) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.jpg");
  std::filesystem::create_directory(dir / "folder.jpg");
  { std::ofstream(dir / "empty.jpg"); }
  struct Case {
    std::filesystem::path path;
    std::string error;  // empty: opens
  } cases[] = {
      {dir / "pipe.jpg", "Not a regular file: " + (dir / "pipe.jpg").string()},  // returns at once, no writer needed
      {dir / "zero.jpg", "Not a regular file: " + (dir / "zero.jpg").string()},
      {"/dev/zero", "Not a regular file: /dev/zero"},
      {dir / "folder.jpg", "Not a regular file: " + (dir / "folder.jpg").string()},
      {dir / "missing.jpg", "Failed to open " + (dir / "missing.jpg").string()},
      {dir / "empty.jpg", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.path), c.error) << c.path;
  // A NUL byte would make the system open the shorter path before it.
  EXPECT_TRUE(open_error(std::string("/tmp\0/x", 7)).starts_with("Failed to open")) << "NUL";
  // The whole-file reader follows the same rule.
  EXPECT_THROW(platform::read_file_bytes("/dev/zero"), Error);
  EXPECT_THROW(platform::read_file_bytes(dir / "pipe.jpg", 16), Error);
}

TEST(MediaFile, ReadsStopAtTheSizeWhenOpened) {
  TempDir dir;
  const auto path = dir / "growing.bin";
  { std::ofstream(path, std::ios::binary) << "0123456789"; }
  auto file = platform::MediaFile::open(path);
  { std::ofstream(path, std::ios::binary | std::ios::app) << "more bytes written after the open"; }
  EXPECT_EQ(file.size(), 10u);
  auto all = file.read_head(SIZE_MAX);
  EXPECT_EQ(std::string(all.begin(), all.end()), "0123456789");
  auto head = file.read_head(4);
  EXPECT_EQ(std::string(head.begin(), head.end()), "0123");
  std::array<uint8_t, 8> buffer{};
  EXPECT_EQ(file.read_at(7, buffer), 3u);
  EXPECT_EQ(file.read_at(10, buffer), 0u);
  EXPECT_EQ(file.read_at(1000, buffer), 0u);

  // A library that opens files by name reads the checked file through the descriptor's name.
  std::ifstream again(file.proc_path(), std::ios::binary);
  std::string first;
  again >> first;
  EXPECT_EQ(first.substr(0, 10), "0123456789");
}

// A file whose disk fails under it: every reader of library files says which file and why,
// whatever reads it.
TEST(MediaFile, AReadThatFailsNamesTheFileAndTheReason) {
  TempDir dir;
  const auto photo = dir / "photo.jpg";
  test::write_plain_jpeg(photo);
  std::filesystem::create_directory(dir / "out");
  struct Case {
    const char* reader;
    std::function<void()> read;
  } cases[] = {
      {"head", [&] { platform::MediaFile::open(photo).read_head(SIZE_MAX); }},
      {"whole file", [&] { platform::read_file_bytes(photo); }},
      {"digest", [&] { platform::sha256_file_hex(photo); }},
      {"decoder", [&] { image::decode_image_file(photo); }},
  };
  test::FaultySystem faults({test::FaultySystem::Call::Read, photo, EIO});
  for (const Case& c : cases) {
    std::string text = "no error";
    try {
      c.read();
    } catch (const std::exception& e) {
      text = full_message(e);
    }
    EXPECT_NE(text.find("Failed to read " + photo.string()), std::string::npos) << c.reader << ": " << text;
    EXPECT_NE(text.find(std::strerror(EIO)), std::string::npos) << c.reader << ": " << text;
  }
  // A copy into an output file fails with the reason and leaves the source as it was.
  auto out = platform::temporary_output(platform::RealFolder::open(dir / "out", {}, false), "copy");
  try {
    platform::copy_file_into(photo, out);
    ADD_FAILURE() << "the copy went through";
  } catch (const Error& e) {
    EXPECT_EQ(full_message(e), std::strerror(EIO));
  }
}
