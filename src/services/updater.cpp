// The self-updater: see updater.h.
#include "services/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <stdio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "core/record_reader.h"
#include "platform/file_io.h"
#include "platform/https_download.h"
#include "platform/media_file.h"
#include "platform/output_file.h"
#include "platform/temp_folder.h"
#include "platform/instance_lock.h"
#include "platform/system.h"

namespace velvio::services {
namespace fs = std::filesystem;

namespace {

// Shortest time between two progress reports of a download, so that a fast one, which hands over
// many small chunks, does not flood the receiver.
constexpr auto kDownloadProgressInterval = std::chrono::milliseconds(100);
// Bound on the update record's reply in check_for_update; the archive has its own bound in the
// options.
constexpr uint64_t kMaxRecordBytes = 1024 * 1024;

// The numeric value of one dotted part: its leading digits, 0 when it has none.
uint64_t part_value(const std::string& part) {
  uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::array<uint64_t, 3> version_parts(const std::string& version) {
  std::array<uint64_t, 3> parts{};
  std::istringstream in(version);
  std::string part;
  for (size_t i = 0; i < parts.size() && std::getline(in, part, '.'); ++i) parts[i] = part_value(part);
  return parts;
}

// A missing field and one that is not a string both come back empty, so callers test for emptiness
// alone and a field of the wrong type cannot throw.
std::string text_field(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> non_empty(std::string text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
}

// The settings that the record's request and the archive's download share. The total timeout is
// left at its default here; check_for_update sets it for the record.
platform::HttpsDownloadOptions download_options(const UpdaterOptions& options, uint64_t max_bytes, const char* subject) {
  platform::HttpsDownloadOptions download;
  download.max_bytes = max_bytes;
  download.subject = subject;
  download.connect_timeout = options.connect_timeout;
  download.stall_timeout = options.stall_timeout;
  download.ca_file = options.ca_file;
  return download;
}

// base64 text to bytes; none when it is not base64.
std::optional<std::string> from_base64(std::string_view text) {
  // Decoded bytes are fewer than their base64 characters, so the text's own length is room enough;
  // the real length is set at the end.
  std::string out(text.size(), '\0');
  size_t length = 0;
  // Spaces and line ends are skipped, so wrapped text or a final newline is accepted. With a null
  // end pointer, sodium reports failure when it stops before the end of the text, so trailing
  // rubbish is refused rather than cut off.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Blank lines are dropped and a final "\r" is cut, so the indexes used by the minisign readers
// count non-empty lines, whichever line ends the file was saved with.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The key line of a minisign public-key file: "Ed", the 8-byte key id, the 32-byte key.
struct PublicKey {
  // The raw 8 bytes, compared as they are with those in a signature; key_id_hex makes them
  // readable.
  std::string key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The setting is base64 twice over: the outer layer holds the whole key file, whose second line,
// after the comment, is base64 again. That line must decode to 2 + 8 + 32 = 42 bytes starting with
// "Ed". Throws Error for an empty or malformed key, which install_release also uses as an early
// check.
PublicKey read_public_key(const std::string& pubkey_b64) {
  if (pubkey_b64.empty()) throw Error("No update signing key is configured");
  const auto file = from_base64(pubkey_b64);
  const auto lines = file ? lines_of(*file) : std::vector<std::string>{};
  const auto raw = lines.size() >= 2 ? from_base64(lines[1]) : std::nullopt;
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0) {
    throw Error("The configured update signing key is not a minisign public key");
  }
  PublicKey key;
  key.key_id = raw->substr(2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

// BLAKE2b-512 of the file, the message of a pre-hashed ("ED") minisign signature.
std::array<unsigned char, crypto_generichash_BYTES_MAX> blake2b_of(const fs::path& path) {
  // No key is given, and the digest length must be the same here and in the final call, since
  // BLAKE2b mixes it into the result: another length is another hash, not a shortened one.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // The file goes through the hash in pieces of at most 64 KiB, so the archive's size does not
  // decide how much memory the check takes.
  std::vector<uint8_t> buffer(1 << 16);
  try {
    platform::MediaFile::open(path).read_pieces(buffer, [&](std::span<const uint8_t> piece) {
      crypto_generichash_update(&state, piece.data(), piece.size());
    });
  } catch (const std::exception&) {
    throw Error(fmt::format("Failed to read the update: {}", path.string()));
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

// Last byte first, as minisign prints a key id: it is a little-endian number. The bytes 01 02 03
// 04 05 06 07 08 read "0807060504030201".
std::string key_id_hex(const std::string& id) {
  std::string hex;
  for (auto it = id.rbegin(); it != id.rend(); ++it) hex += fmt::format("{:02X}", static_cast<unsigned char>(*it));
  return hex;
}

// Checks every entry name before anything is written: relative, no "..", only folders, files and
// links.
void check_entry(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  const std::string text = name ? name : "";
  const fs::path path(text);
  // An entry without a name counts as an empty one and is refused. The ".." test goes by whole
  // path parts: "a/../b" is refused even though it stays inside, while a file called "a..b"
  // passes.
  bool ok = !text.empty() && !path.is_absolute();
  for (const auto& part : path) ok = ok && part != "..";
  const auto type = archive_entry_filetype(entry);
  // A hard link is asked for separately because it is not a file type of its own: such an entry
  // can look like a regular file while naming another path to link to.
  ok = ok && (type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK) && !archive_entry_hardlink(entry);
  if (!ok) throw Error(fmt::format("Failed to unpack the update: the archive holds a refused entry \"{}\"", text));
}

}  // namespace

// Copies the entries one by one from a reader to a disk writer, each checked first. A failure
// throws and leaves what was unpacked so far in `target`, so the caller gives a folder that it can
// throw away. The signature must have been verified before this call: nothing here looks at it.
void unpack_update_archive(const fs::path& archive_path, const fs::path& target, uint64_t max_bytes) {
  using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
  using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;
  // Owned by smart pointers because the many throws below would otherwise leak both handles.
  Reader reader(archive_read_new(), archive_read_free);
  Writer writer(archive_write_disk_new(), archive_write_free);
  // Only gzip and tar are enabled, so an archive in another format fails as unreadable.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // PERM applies the entry's mode as set below instead of leaving it to the umask. SECURE_SYMLINKS
  // keeps an entry from being written through a link that an earlier entry made, which the check
  // of names alone cannot see. NODOTDOT repeats the ".." rule in the writer, and UNLINK removes an
  // existing file instead of writing into it.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  // Throws on every call, so the code after a `fail` runs only when the step succeeded.
  auto fail = [](archive* a) {
    // The reader gives no text for some damaged streams.
    const char* why = archive_error_string(a);
    throw Error(fmt::format("Failed to unpack the update: {}", why ? why : "the archive cannot be read"));
  };
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) fail(reader.get());
  std::error_code ec;
  platform::os().create_directories(target, ec);
  if (ec) throw Error(fmt::format("Failed to unpack the update: {}", ec.message()));
  uint64_t written = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings fail too: libarchive has codes between OK and fatal, and an update that unpacked
    // only partly right must not be installed.
    if (r != ARCHIVE_OK) fail(reader.get());
    // Must see the archive's own name, so it comes before the target is put in front: afterwards
    // the path would be absolute, and joining an absolute name would have replaced the target.
    check_entry(entry);
    // The content is signed, its modes are not: no setuid, setgid or sticky bit, and only the
    // owner may write.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (target / archive_entry_pathname(entry)).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) fail(writer.get());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) fail(reader.get());
      // The sum runs over all entries, not per file, and is tested before the write, so the block
      // that crosses the limit is not written. This bounds what a small, highly compressed archive
      // can expand to.
      written += size;
      if (written > max_bytes) throw Error(fmt::format("Failed to unpack the update: more than {} bytes", max_bytes));
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) fail(writer.get());
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) fail(writer.get());
  }
  // Closing is a step that can fail: the writer leaves some folder modes and times until then, so
  // that a folder without write permission can still be filled.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) fail(writer.get());
  // An archive can unpack without error and still not be the application, so the program has to be
  // there as a regular file before the caller swaps anything in.
  const auto program = platform::link_metadata((target / kApplicationProgram).native());
  if (!program || !S_ISREG(program->st_mode)) {
    throw Error(fmt::format("Failed to unpack the update: the archive has no program \"{}\"", kApplicationProgram));
  }
  // `target` becomes the application folder, so its mode must not depend on the umask or on an
  // entry for "." in the archive. It comes after the close, which may still set folder modes.
  platform::os().fchmodat(AT_FDCWD, target.c_str(), 0755, 0);
}

// Negative, zero or positive as `a` is older, equal or newer. Parts are compared as numbers:
// "1.10.0" against "1.9.3" is decided by 10 > 9 and gives 1, where a comparison of text would put
// it first.
int compare_versions(const std::string& a, const std::string& b) {
  const auto left = version_parts(a), right = version_parts(b);
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

Json to_json(const UpdateRelease& release) {
  return Json{{"version", release.version},
              {"currentVersion", release.current_version},
              {"date", release.pub_date ? Json(*release.pub_date) : Json(nullptr)},
              {"body", release.notes ? Json(*release.notes) : Json(nullptr)},
              {"url", release.url}};
}

// The added "/" makes the server's name end there: a longer host name that merely begins with the
// same characters does not match.
bool is_placeholder_endpoint(const std::string& endpoint, const std::string& placeholder_server) {
  return endpoint.rfind(placeholder_server + "/", 0) == 0;
}

std::optional<UpdateRelease> check_for_update(const UpdaterOptions& options, const std::stop_token& stop) {
  if (!platform::is_https_url(options.endpoint)) {
    throw Error(fmt::format("The update address must start with https://: {}", options.endpoint));
  }
  auto download = download_options(options, kMaxRecordBytes, "update record");
  // Bounds the whole request, on top of the connect and stall timeouts. install_release sets no
  // such limit, since the time a large archive needs depends on the connection.
  download.total_timeout = options.check_timeout;
  platform::HttpsText reply;
  try {
    reply = platform::https_get_text(options.endpoint, download, stop);
  } catch (const platform::HttpStatusError& refused) {
    throw Error(fmt::format("Server returned {}", refused.status()));
  }
  // 204 is the server's answer for "no update". It has no body, so it must be handled before the
  // parsing, which would refuse the empty text.
  if (reply.status == 204) return std::nullopt;
  return read_update_record(reply.body, options.current_version);
}

// None means no newer version; an Error means a record that cannot be used. The signature is only
// carried along here: nothing in the record is proven until install_release has checked the
// archive.
std::optional<UpdateRelease> read_update_record(std::string_view body, const std::string& current_version) {
  Json record;
  try {
    record = parse_json_text(body).value;
  } catch (const ArgReason&) {
    let_go("an unreadable record is refused below as not a JSON object");
  }
  if (!record.is_object()) throw Error("The update record is not a JSON object");
  UpdateRelease release;
  release.version = text_field(record, "version");
  release.current_version = current_version;
  // Comes before the platforms are read, so a record of the running version or an older one is
  // simply no update, even when it has no download for this platform. A missing version counts as
  // no update too.
  if (release.version.empty() || compare_versions(release.version, current_version) <= 0) return std::nullopt;
  release.notes = non_empty(text_field(record, "notes"));
  release.pub_date = non_empty(text_field(record, "pub_date"));
  // `value` throws on JSON that is not an object, hence the tests of both levels: "platforms"
  // given as a string or a list ends in the Error below, with the version named.
  const Json platforms = record.value("platforms", Json::object());
  const Json entry = platforms.is_object() ? platforms.value(kUpdatePlatform, Json::object()) : Json::object();
  release.url = entry.is_object() ? text_field(entry, "url") : "";
  release.signature = entry.is_object() ? text_field(entry, "signature") : "";
  if (release.url.empty() || release.signature.empty()) {
    throw Error(fmt::format("The update {} has no signed download for {}", release.version, kUpdatePlatform));
  }
  return release;
}

// Returns the trusted comment once both signatures verify: the first covers the file's digest, the
// second covers the first signature and the comment. The cheap checks of layout and key id come
// before the file is read. Throws Error on every mismatch.
std::string verify_update_signature(const fs::path& path, const std::string& signature_b64,
                                    const std::string& pubkey_b64) {
  const PublicKey key = read_public_key(pubkey_b64);
  const auto file = from_base64(signature_b64);
  const auto lines = file ? lines_of(*file) : std::vector<std::string>{};
  // The four lines are an untrusted comment, the signature, the trusted comment and the signature
  // over that comment. The first decodes to 2 + 8 + 64 = 74 bytes, the second to 64. The untrusted
  // comment is not used, as no signature covers it.
  const auto raw = lines.size() >= 4 ? from_base64(lines[1]) : std::nullopt;
  const auto global = lines.size() >= 4 ? from_base64(lines[3]) : std::nullopt;
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES ||
      lines[2].rfind(kTrusted, 0) != 0) {
    throw Error("The update's signature is not a minisign signature");
  }
  // The case matters: "ED" signs the BLAKE2b digest, "Ed" the file's bytes themselves. Only the
  // digest is computed here, so an "Ed" signature could not be verified.
  if (raw->compare(0, 2, "ED") != 0) {
    throw Error("The update's signature is not a pre-hashed (ED) minisign signature");
  }
  const std::string key_id = raw->substr(2, 8);
  // The id only picks the clearer message for a wrong key; it proves nothing, and the verification
  // below decides.
  if (key_id != key.key_id) {
    throw Error(fmt::format("The update is signed with another key ({}, expected {})",
                            key_id_hex(key_id), key_id_hex(key.key_id)));
  }
  // Skips the 2 bytes of algorithm and the 8 of key id.
  const auto* signature = reinterpret_cast<const unsigned char*>(raw->data() + 10);
  const auto digest = blake2b_of(path);
  if (crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data()) != 0) {
    throw Error("The update's signature does not match the download");
  }
  // The trusted comment is signed together with the signature.
  const std::string comment = lines[2].substr(kTrusted.size());
  const std::string signed_comment = raw->substr(10) + comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    throw Error("The update's signature comment does not verify");
  }
  return comment;
}

// Fields are separated by tabs and the first match counts: "file:app.tar.gz", a tab and
// "version:1.4.0" give "1.4.0". A bare "version:" counts as no version. Pass only a comment that
// verify_update_signature returned.
std::optional<std::string> signed_version(const std::string& trusted_comment) {
  constexpr std::string_view kKey = "version:";
  std::istringstream fields(trusted_comment);
  std::string field;
  while (std::getline(fields, field, '\t')) {
    if (field.starts_with(kKey) && field.size() > kKey.size()) return field.substr(kKey.size());
  }
  return std::nullopt;
}

// A path ending in "/" has no file name, so its parent is taken first: "/opt/app/" and "/opt/app"
// both give "/opt/app.previous". Staying in the same parent folder lets install_release put the
// old version there by a plain rename.
fs::path previous_version_dir(const fs::path& app_dir) {
  fs::path dir = app_dir.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  return dir.parent_path() / (dir.filename().string() + ".previous");
}

// A failure is only logged: the old folder takes up space but does not stop the application from
// running.
void remove_previous_version(const fs::path& app_dir) {
  std::error_code ec;
  const fs::path previous = previous_version_dir(app_dir);
  if (!platform::link_metadata(previous.native())) return;
  platform::os().remove_all(previous, ec);
  if (ec) log::warn(log::target::kApp, "Could not remove the previous version {}: {}", previous.string(), ec.message());
  else log::info(log::target::kApp, "Removed the previous version {}", previous.string());
}

namespace {

// The staging folder's name before the "-XXXXXX" that TempFolder adds.
std::string staging_prefix(const fs::path& app_dir) { return "." + app_dir.filename().string() + ".update"; }

}  // namespace

void remove_update_staging(const fs::path& app_dir) {
  std::error_code ec;
  fs::path dir = app_dir.lexically_normal();
  // Without this a trailing "/" would leave the name empty, and the prefix would match no staging
  // folder of this application.
  if (!dir.has_filename()) dir = dir.parent_path();
  const std::string prefix = staging_prefix(dir);
  for (const auto& name : platform::names_in_folder(dir.parent_path())) {
    const fs::path entry = dir.parent_path() / name;
    // The 7 are the "-" and the six characters after it. For a folder "velvio" the prefix
    // ".velvio.update" has 14 characters, so only names of 21 pass; other files beside the
    // application are not touched.
    if (!name.starts_with(prefix + "-") || name.size() != prefix.size() + 7) continue;
    if (const auto metadata = platform::file_metadata(entry.native()); !metadata || !S_ISDIR(metadata->st_mode)) continue;
    // install_release holds this lock for as long as it works in its staging folder. The local
    // lock lives to the end of the loop's pass, so it also covers the removal below.
    const platform::FolderLock unused(entry, false);
    // Only `busy` spares the folder; in another state the removal goes ahead.
    if (unused.state() == platform::InstanceLock::busy) {
      log::info(log::target::kApp, "Left the staging folder {}: another running instance is installing an update",
                entry.string());
      continue;
    }
    platform::os().remove_all(entry, ec);
    if (ec) log::warn(log::target::kApp, "Could not remove the update staging folder {}: {}", entry.string(), ec.message());
    else log::info(log::target::kApp, "Removed the staging folder of an unfinished update {}", entry.string());
  }
}

namespace {

// The order is the safeguard: cheap refusals, download, signature, version, unpacking, and the
// swap last. Until the swap the work stays in a staging folder, so a failure or a stop leaves the
// application folder as it was. Returns the path of the program to start.
fs::path install_release(const UpdateRelease& release, const UpdaterOptions& options, const fs::path& app_dir,
                         const UpdateProgress& progress, const std::stop_token& stop) {
  // Checked again although read_update_record did so, because the release comes from the caller.
  // The signed version is later required to equal this one, so the check holds for it too.
  if (compare_versions(release.version, options.current_version) <= 0) {
    throw Error(fmt::format("Version {} is not newer than the running version {}",
                            release.version, options.current_version));
  }
  if (!platform::is_https_url(release.url)) {
    throw Error(fmt::format("The update address must start with https://: {}", release.url));
  }
  read_public_key(options.pubkey);  // a missing or malformed key refuses before the download

  std::error_code ec;
  // Resolves links, so that the swap exchanges the real folder and not a link leading to it, and
  // the staging folder lands beside the real one.
  const fs::path real_dir = platform::os().canonical(app_dir, ec);
  if (ec) throw Error(fmt::format("Failed to find the application folder {}: {}", app_dir.string(), ec.message()));
  std::optional<platform::TempFolder> staging;
  try {
    // Beside the application and not in the system's temporary folder: the exchange and the rename
    // at the end work only within one file system.
    staging.emplace(real_dir.parent_path(), staging_prefix(real_dir));
  } catch (const std::exception& e) {
    throw Error(fmt::format("Failed to prepare the update beside {}: {}", real_dir.string(), full_message(e)));
  }
  // Held until the update has ended: a start of another instance leaves this folder alone.
  const platform::FolderLock in_use(staging->path(), true);
  // Without the lock, remove_update_staging in another instance could delete the folder in the
  // middle of the update.
  if (in_use.state() != platform::InstanceLock::held) {
    throw Error(fmt::format("Failed to prepare the update beside {}: its folder cannot be locked", real_dir.string()));
  }
  const fs::path archive_path = *staging / "update.tar.gz";
  {
    const int fd = platform::os().open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Error(fmt::format("Failed to create {}", archive_path.string()));
    platform::OutputFile out(archive_path, fd);
    // Gives a failing disk its own message, apart from the network errors that https_download
    // raises around the same callback.
    const auto saved = [](auto step) {
      try {
        step();
      } catch (const std::exception&) {
        throw Error("Write error: the update could not be saved");
      }
    };
    // Bytes received since the last report: on_progress gets increments, not totals. Chunks of 16
    // KB at 0, 40 and 110 ms give one report of 48 KB at 110 ms, and the count starts again from
    // 0.
    uint64_t unreported = 0;
    auto last_report = platform::os().steady_now();
    platform::HttpsDownloadCallbacks callbacks;
    callbacks.on_start = [&](uint64_t length) {
      if (progress.on_started) progress.on_started(length);
    };
    callbacks.on_chunk = [&](const char* data, size_t size) {
      saved([&] { out.write({reinterpret_cast<const uint8_t*>(data), size}); });
      unreported += size;
      const auto now = platform::os().steady_now();
      if (now - last_report >= kDownloadProgressInterval && progress.on_progress) {
        progress.on_progress(std::exchange(unreported, 0));
        last_report = now;
      }
    };
    platform::https_download(release.url, download_options(options, options.max_archive_bytes, "update"), callbacks,
                             stop);
    // Closed before the signature check reads the file by its path; a write error may also show
    // only here.
    saved([&] { out.close(); });
    // The bytes that came after the last timed report; with them the increments add up to the
    // whole download.
    if (unreported > 0 && progress.on_progress) progress.on_progress(unreported);
    // Tells of the end of the download alone: the signature check, the unpacking and the swap
    // follow and can still fail.
    if (progress.on_finished) progress.on_finished();
  }
  log::info(log::target::kApp, "Downloaded update {} ({} bytes)", release.version, platform::regular_file_size(archive_path).value_or(0));

  // The version installed is the one the signature names: the release record is not signed, and
  // an older signed archive offered under a newer number would otherwise be installed.
  const auto version = signed_version(verify_update_signature(archive_path, release.signature, options.pubkey));
  if (!version) throw Error("The update's signature names no version");
  // Compared as text, so "1.4" does not pass for "1.4.0", though compare_versions calls them
  // equal: the record and the signature must spell the version alike.
  if (*version != release.version) {
    throw Error(fmt::format("The signed update is version {}, not the offered {}", *version, release.version));
  }
  // Unpacked only now that the archive is verified, so libarchive does not parse data that the
  // key's owner did not sign.
  const fs::path unpacked = *staging / "app";
  unpack_update_archive(archive_path, unpacked, options.max_unpacked_bytes);

  // One atomic swap: the new folder takes the application folder's name, the old one takes the
  // staging name and is then kept as the previous version.
  const fs::path previous = previous_version_dir(real_dir);
  // A rename cannot replace a folder that has content, so the older previous version has to go
  // first. The result is not tested here; a folder left behind makes the rename below fail with
  // its warning.
  platform::os().remove_all(previous, ec);
  // The exchange leaves no moment without an application folder, which two renames would.
  // Afterwards `unpacked` names the old version.
  if (platform::os().renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, real_dir.c_str(), RENAME_EXCHANGE) != 0) {
    throw Error(fmt::format("Failed to install the update: {}", std::strerror(errno)));
  }
  // Only a warning: the new version is already in place, and an Error from here on would reach the
  // user with the claim that nothing changed.
  if (platform::os().rename(unpacked.c_str(), previous.c_str()) != 0)
    log::warn(log::target::kApp, "Could not keep the previous version: {}", std::strerror(errno));
  log::info(log::target::kApp, "Installed update {} into {}", release.version, real_dir.string());
  return real_dir / kApplicationProgram;
}

}  // namespace

fs::path download_and_install_update(const UpdateRelease& release, const UpdaterOptions& options, const fs::path& app_dir,
                                     const UpdateProgress& progress, const std::stop_token& stop) {
  // Every failure comes before the swap: the text says that nothing changed.
  try {
    // A step added to install_release after its swap must not throw, or the message below becomes
    // untrue.
    return install_release(release, options, app_dir, progress, stop);
  } catch (const std::exception& e) {
    log::error(log::target::kApp, "Update {} not installed: {}", release.version, e.what());
    throw Error(fmt::format("{}. The installed version is unchanged.", e.what()));
  }
}

}  // namespace velvio::services
