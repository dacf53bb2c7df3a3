// The ffmpeg check and installation: see ffmpeg_install.h.
#include "services/ffmpeg_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stop_token>
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"
#include "platform/https_download.h"
#include "platform/process.h"
#include "services/jobs/job_runner.h"
#include "platform/file_sha256.h"
#include "platform/system.h"
#include "platform/file_io.h"

namespace velvio::services {
namespace fs = std::filesystem;

namespace {

// Decides whether ffmpeg can be run and installs it from a configured zip archive.
// start_ffmpeg_install hands one job to the runner, whose body goes through install_ffmpeg: read
// the settings, download while hashing, compare the digest, unpack into a private folder, rename
// into the target folder. A step that fails throws Error, and the job's completion callback puts
// the failure text into the final event. The order matters, since unpacking relies on a matching
// digest and the renames rely on both programs being unpacked. The folder and the descriptors
// belong to objects whose destructors clean up when a step throws.
constexpr std::array<const char*, 2> kPrograms = {"ffmpeg", "ffprobe"};
// Byte progress is sent when more than this has passed since the last report, so a fast transfer
// does not flood the listeners with an event per chunk.
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The address and checksum from the settings; refuses when either is missing or malformed.
struct DownloadSource {
  std::string url;
  std::string sha256;  // lower-case hex
};

DownloadSource read_download_source(db::Connection& conn) {
  auto url = db::get_setting(conn, db::setting::kFfmpegDownloadUrl);
  auto sha = db::get_setting(conn, db::setting::kFfmpegDownloadSha256);
  // A missing setting and an empty one are treated alike, and one without the other is refused
  // too.
  if (!url || url->empty() || !sha || sha->empty()) {
    throw Error(
        "No ffmpeg download is configured. Install ffmpeg with your system's package manager "
        "(for example: sudo apt install ffmpeg), then restart Velvio.");
  }
  if (!platform::is_https_url(*url)) {
    throw Error(fmt::format("The ffmpeg download address must start with https://: {}", *url));
  }
  // install_ffmpeg compares digests as plain text and the computed one is lower-case, so a
  // checksum entered as "AB12..." has to be lowered first or it would never match.
  std::string digest = lower(*sha);
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) { return std::isxdigit(c); })) {
    throw Error("The ffmpeg download checksum must be 64 hexadecimal digits (SHA-256)");
  }
  return {*url, digest};
}

// A private folder inside `bin` (same file system, so the programs move in by rename), removed
// with what is left in it on every path.
class StagingDir {
 public:
  explicit StagingDir(const fs::path& bin_dir) {
    // mkdtemp overwrites the six X characters in place, which is why the pattern is a mutable
    // string and becomes the path afterwards.
    std::string pattern = (bin_dir / ".ffmpeg-install-XXXXXX").string();
    if (!platform::os().mkdtemp(pattern.data())) {
      throw Error(fmt::format("Failed to create zip file: {}", std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~StagingDir() {
    // The error_code form keeps a failed removal from throwing out of a destructor, which would
    // end the program if another exception were already unwinding.
    std::error_code ec;
    platform::os().remove_all(path_, ec);
  }
  // A copy would remove the folder while the first owner is still using it.
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left with -1, which its destructor skips, so the descriptor is closed once.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) platform::os().close(fd_);
  }
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// O_EXCL makes the call fail when the path already exists, so nothing is overwritten and no link
// is followed. The mode is still reduced by the process's umask.
Fd create_file(const fs::path& path, mode_t mode, const char* what) {
  Fd fd(platform::os().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) throw Error(fmt::format("Failed to create {}: {}", what, std::strerror(errno)));
  return fd;
}

// write may accept less than it was offered: of 8192 bytes it may take 5000, and the loop then
// offers the remaining 3192. False means that the data is not completely written.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = platform::os().write(fd, data, size);
    // A signal that arrives before anything was written is no failure; the same bytes are offered
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One download into an open file, hashing as it goes; returns the archive's SHA-256 in
// lower-case hex. Throws the failure text.
std::string download_archive(const AppState& app, const FfmpegDownloadOptions& options, const std::stop_token& stop,
                             int fd, const std::string& url) {
  platform::Sha256 sha;

  platform::HttpsDownloadOptions download;
  download.max_bytes = options.max_archive_bytes;
  download.subject = "archive";
  download.connect_timeout = options.connect_timeout;
  download.stall_timeout = options.stall_timeout;
  download.ca_file = options.ca_file;

  // total stays 0 until a length is announced, and the progress text then shows "?" in its place.
  uint64_t bytes = 0, total = 0;
  auto last_progress = platform::os().steady_now();
  platform::HttpsDownloadCallbacks callbacks;
  callbacks.on_start = [&total](uint64_t length) { total = length; };
  callbacks.on_chunk = [&](const char* data, size_t size) {
    if (!write_all(fd, data, size)) throw Error(fmt::format("Write error: {}", std::strerror(errno)));
    // Hashing the same bytes that were just written saves reading the archive again for the
    // checksum.
    sha.update(data, size);
    bytes += size;
    const auto now = platform::os().steady_now();
    if (now - last_progress > kProgressInterval) {
      last_progress = now;
      emit_quietly(app, Event::ffmpeg_download_progress, ffmpeg_download_progress(bytes, total));
    }
  };
  platform::https_download(url, download, callbacks, stop);
  log::info(log::target::kCommands, "Downloaded {} bytes", bytes);
  return sha.hex();
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Which program an archive entry holds: its name ends in "bin/" or "bin\" and the program's name.
std::optional<size_t> program_of(const std::string& entry_name) {
  for (size_t i = 0; i < kPrograms.size(); ++i) {
    const std::string name = kPrograms[i];
    // "build/bin/ffprobe" gives 1, the program's index in kPrograms, while "build/doc/ffmpeg" and
    // "bin/ffmpeg.exe" give nullopt. Both separators are accepted because some zip tools write
    // backslashes.
    if (ends_with(entry_name, "bin/" + name) || ends_with(entry_name, "bin\\" + name)) return i;
  }
  return std::nullopt;
}

// Copies the current entry into a new executable file.
void extract_entry(archive* reader, const fs::path& target, const char* name, uint64_t max_bytes) {
  // The target is built from kPrograms rather than from the entry's own path, so a name such as
  // "../bin/ffmpeg" cannot steer the file out of the staging folder.
  Fd out = create_file(target, 0755, name);
  uint64_t written = 0;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Warnings from libarchive count as failures too, so a doubtful entry is not installed.
    if (r != ARCHIVE_OK) {
      throw Error(fmt::format("Failed to extract {}: {}", name, archive_error_string(reader)));
    }
    // The block is counted before it is written, so the file on disk never grows past max_bytes.
    // The limit goes by the unpacked data, not by a size stated in the archive.
    written += size;
    if (written > max_bytes) throw Error(fmt::format("Failed to extract {}: the file is too large", name));
    if (!write_all(out.get(), static_cast<const char*>(block), size)) {
      throw Error(fmt::format("Failed to extract {}: {}", name, std::strerror(errno)));
    }
  }
  // The umask may have cut the mode given to open: with 077, 0755 becomes 0700 and other users
  // could not run the program. fchmod is not subject to the umask.
  if (platform::os().fchmod(out.get(), 0755) != 0) {
    throw Error(fmt::format("Failed to extract {}: {}", name, std::strerror(errno)));
  }
  log::info(log::target::kCommands, "Extracted {} ({} bytes)", name, written);
}

// Unpacks ffmpeg and ffprobe from the archive into `staging`; fails unless both came out.
void extract_programs(const fs::path& archive_path, const fs::path& staging, uint64_t max_bytes) {
  // The deleter frees the reader on the throwing paths as well. The error texts are formatted into
  // the Error before that happens, as they belong to the reader.
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  // No other format is enabled, so an archive such as a tar file is refused when it is read.
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 8192) != ARCHIVE_OK) {
    throw Error(fmt::format("Failed to read zip: {}", archive_error_string(reader.get())));
  }
  // Indexed like kPrograms: 0 is ffmpeg, 1 is ffprobe. The loop ends as soon as both are set and
  // leaves the rest of the archive unread.
  std::array<bool, kPrograms.size()> found{};
  archive_entry* entry = nullptr;
  while (!(found[0] && found[1])) {
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) throw Error(fmt::format("Zip entry error: {}", archive_error_string(reader.get())));
    const char* pathname = archive_entry_pathname(entry);
    // Folders and links are passed over even when their name fits, and so is an entry whose name
    // cannot be given as text.
    const auto program = pathname && archive_entry_filetype(entry) == AE_IFREG ? program_of(pathname) : std::nullopt;
    // The first match wins. A second entry for the same program has to be skipped, because
    // create_file refuses a path that exists.
    if (!program || found[*program]) continue;
    extract_entry(reader.get(), staging / kPrograms[*program], kPrograms[*program], max_bytes);
    found[*program] = true;
  }
  if (!(found[0] && found[1])) {
    throw Error(fmt::format("Could not find ffmpeg/ffprobe in archive (found_ffmpeg={}, found_ffprobe={})",
                            found[0], found[1]));
  }
}

void install_ffmpeg(const AppState& app, db::Connection& conn, const fs::path& bin_dir,
                    const FfmpegDownloadOptions& options, const std::stop_token& stop) {
  // Comes first so that a refusal for missing or malformed settings happens before any folder is
  // made or any event is sent.
  const DownloadSource source = read_download_source(conn);
  log::info(log::target::kCommands, "Downloading ffmpeg from {}", source.url);
  emit_quietly(app, Event::ffmpeg_download_progress,
               Json{{"bytes_downloaded", 0}, {"message", "Downloading ffmpeg..."}, {"phase", "downloading"},
                    {"total_bytes", 0}});

  const StagingDir staging(bin_dir);
  const fs::path archive_path = staging.path() / "ffmpeg-download.zip";
  std::string digest;
  {
    // The inner scope closes the archive before it is opened again by path for unpacking.
    Fd file = create_file(archive_path, 0600, "zip file");
    digest = download_archive(app, options, stop, file.get(), source.url);
  }
  if (digest != source.sha256) {
    throw Error(fmt::format("The downloaded archive does not match the configured SHA-256 (got {})", digest));
  }

  emit_quietly(app, Event::ffmpeg_download_progress, Json{{"message", "Extracting ffmpeg..."}, {"phase", "extracting"}});
  extract_programs(archive_path, staging.path(), options.max_program_bytes);
  // Reached once both programs are unpacked. Each rename replaces an older file in one step, so a
  // reader of that name finds the old program or the new one, not a partly written file.
  for (const char* program : kPrograms) {
    if (platform::os().rename((staging.path() / program).c_str(), (bin_dir / program).c_str()) != 0)
      throw Error(fmt::format("Failed to install {}: {}", program, std::strerror(errno)));
  }
  log::info(log::target::kCommands, "ffmpeg installation complete");
}

}  // namespace

Json to_json(const FfmpegStatus& status) {
  return Json{{"available", status.available}, {"path", status.path ? Json(*status.path) : Json(nullptr)}};
}

FfmpegStatus check_ffmpeg(const std::optional<fs::path>& bin_dir) {
  if (bin_dir) {
    const fs::path installed = *bin_dir / "ffmpeg";
    if (platform::file_metadata(installed.native())) return {true, installed.string()};
  }
  try {
    // Reached when there is no installed file. A path is left out of the reply, since the program
    // was found through the search path.
    return {platform::Command("ffmpeg").arg("-version").output().success(), std::nullopt};
  } catch (const platform::SpawnError&) {
    return {false, std::nullopt};
  }
}

// Sizes are whole MiB, rounded down: 5,767,168 of 104,857,600 bytes reads "5 / 100 MB". The raw
// byte counts go along unrounded.
Json ffmpeg_download_progress(uint64_t bytes_downloaded, uint64_t total_bytes) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const std::string total = total_bytes > 0 ? std::to_string(total_bytes / kMiB) : "?";
  return Json{{"bytes_downloaded", bytes_downloaded},
              {"message", fmt::format("Downloading ffmpeg... {} / {} MB", bytes_downloaded / kMiB, total)},
              {"phase", "downloading"},
              {"total_bytes", total_bytes}};
}

FfmpegInstallStart start_ffmpeg_install(const AppState& app, const std::optional<fs::path>& bin_dir,
                                        FfmpegDownloadOptions options) {
  // An early answer that also takes precedence over a missing folder. It reserves nothing: another
  // caller may start a job right after it, so the result of start below has the last word.
  if (app.jobs->running(JobKind::FfmpegInstall)) return FfmpegInstallStart::AlreadyRunning;
  if (!bin_dir) return FfmpegInstallStart::NoBinDir;
  Job job{"ffmpeg download", JobKind::FfmpegInstall,
          [bin_dir = *bin_dir, options = std::move(options)](JobContext& context) {
            install_ffmpeg(context.app, context.connection(), bin_dir, options, context.stop);
          },
          [](const AppState& app, const std::optional<std::string>& failure) {
            emit_quietly(app, Event::ffmpeg_download_complete,
                         failure ? Json{{"error", *failure}, {"success", false}} : Json{{"success", true}});
          }};
  return app.jobs->start(app, std::move(job)) ? FfmpegInstallStart::Started : FfmpegInstallStart::AlreadyRunning;
}

}  // namespace velvio::services
