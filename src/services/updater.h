#pragma once
// The self-updater: reading the release record of the update endpoint, comparing versions,
// downloading the application's archive, checking its minisign (ed25519) signature and
// replacing the application folder with the archive's contents.
//
// Safety: only https addresses are fetched (redirects too); the archive is capped in size;
// nothing older than or equal to the running version is offered or installed, and the version
// installed is the one the signature's trusted comment names; the signature is
// checked against the configured public key before a byte is unpacked; the new folder is
// unpacked beside the running one and swapped in with one atomic rename, so a bad signature, a
// broken download or a failed unpacking leaves the installed version as it was. The previous
// version stays beside the new one (`<folder>.previous`) until the new one has started.
//
// Every function blocks its caller; none keeps state between calls, so any thread may call them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velvio::services {

// The platform key of the release record on this system.
inline constexpr const char* kUpdatePlatform = "linux-x86_64";
// The update path under the server address.
inline constexpr const char* kUpdateCheckPath = "/wp-json/velvio/v1/update/check";
// The program inside the application folder that a restart starts.
inline constexpr const char* kApplicationProgram = "velvio";

// Compares two dotted versions by their first three numeric parts (a missing part is 0):
// negative, 0 or positive as `a` is below, equal to or above `b`.
int compare_versions(const std::string& a, const std::string& b);

// A newer release that the endpoint offers for this platform.
struct UpdateRelease {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;     // when non-empty
  std::optional<std::string> pub_date;  // when non-empty
  std::string url;                      // the archive, https
  std::string signature;                // base64 of the minisign signature file
};
// {"version", "currentVersion", "date", "body", "url"} as the page reads it.
Json to_json(const UpdateRelease& release);

struct UpdaterOptions {
  std::string endpoint;
  std::string pubkey;  // base64 of the minisign public-key file
  std::string current_version;
  uint64_t max_archive_bytes = 512ull * 1024 * 1024;
  uint64_t max_unpacked_bytes = 2048ull * 1024 * 1024;
  std::chrono::milliseconds check_timeout{10000};
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
  std::optional<std::string> ca_file;  // a certificate file to trust instead of the system's
};

// Whether `endpoint` is the built-in placeholder under `placeholder_server`, which has no server
// behind it: the check then answers "no update" without a request.
bool is_placeholder_endpoint(const std::string& endpoint, const std::string& placeholder_server);

// The release record of the endpoint read for this platform. None when the endpoint answers 204,
// gives no version, or a version that is not above the running one. Throws Error: "Server
// returned {status}" for a refused request, the transport's text, or a text naming what the
// record lacks.
std::optional<UpdateRelease> check_for_update(const UpdaterOptions& options, const std::stop_token& stop = {});
// The release that an update record (the endpoint's reply body) offers, read as above: none for no
// version or one not above `current_version`; throws Error when the record is not a JSON object or
// has no signed download for this platform.
std::optional<UpdateRelease> read_update_record(std::string_view body, const std::string& current_version);

// The download's reports: the announced length (0 when none), the length of what arrived since
// the last report, and the end of the download (before the signature check and the unpacking).
struct UpdateProgress {
  std::function<void(uint64_t content_length)> on_started;
  std::function<void(uint64_t chunk_length)> on_progress;
  std::function<void()> on_finished;
};

// Checks that `signature_b64` (a minisign signature file, base64) signs the file at `path` with
// the key of `pubkey_b64` (a minisign public-key file, base64), its trusted comment included;
// returns the trusted comment. Throws Error saying why not.
std::string verify_update_signature(const std::filesystem::path& path, const std::string& signature_b64,
                                    const std::string& pubkey_b64);

// The version a trusted comment names: its tab-separated field "version:<version>" (minisign's own
// fields, "timestamp:..." and "file:...", stand beside it). None when it names none.
std::optional<std::string> signed_version(const std::string& trusted_comment);

// Downloads `release`, verifies it and installs it into `app_dir`; returns the program to start.
// Refuses a release that is not newer than `options.current_version`, and an archive whose
// signature's trusted comment does not name exactly the release's version. On any failure the
// installed folder is unchanged and the text says what went wrong.
std::filesystem::path download_and_install_update(const UpdateRelease& release, const UpdaterOptions& options,
                                                  const std::filesystem::path& app_dir, const UpdateProgress& progress,
                                                  const std::stop_token& stop = {});

// Unpacks the tar.gz at `archive` into the new folder `target`: every entry name is checked before
// anything is written (relative, no "..", only folders, files and links), and no more than
// `max_bytes` are written. Throws Error "Failed to unpack the update: ..." when the archive is
// refused or broken, or holds no program kApplicationProgram.
void unpack_update_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                           uint64_t max_bytes);

// The folder that holds the previous version after an installation.
std::filesystem::path previous_version_dir(const std::filesystem::path& app_dir);
// Removes the previous version once the new one runs; a failure is logged only.
void remove_previous_version(const std::filesystem::path& app_dir);
// Removes the staging folders that updates ended part-way (the program killed during a download)
// left beside the application folder; called at start, when no update runs. Failures are logged.
void remove_update_staging(const std::filesystem::path& app_dir);

}  // namespace velvio::services
