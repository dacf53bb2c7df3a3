// The ffmpeg check (the `bin` folder first, then PATH) and the installation's refusals, guard and
// outcome events.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>

#include "db/settings.h"
#include "services/ffmpeg_install.h"
#include "services/jobs/job_runner.h"
#include "support/app_fixture.h"
#include "support/event_gate.h"
#include "support/https_server.h"
#include "support/process.h"

using namespace velvio;
using namespace velvio::services;
namespace fs = std::filesystem;

namespace {

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // The stream above is a temporary, closed at the end of its own statement. That matters here,
  // since the system refuses to start a program file that is still open for writing.
  fs::permissions(path, fs::perms::owner_all);
}

// One arrangement of the two places to look in. The name becomes the last part of the test's name,
// so it holds letters and digits only.
struct CheckCase {
  const char* name;
  bool in_bin;                     // an ffmpeg file in the `bin` folder
  std::optional<int> path_exit;    // an ffmpeg on PATH that exits with this code
  bool available;
};

class CheckFfmpeg : public testing::TestWithParam<CheckCase> {};

// PATH is replaced by a single folder of the test's own, so an ffmpeg installed on the machine
// cannot change the result. The scripts still run, because they name their shell by its full path
// and `exit` is built into it.
TEST_P(CheckFfmpeg, LooksInBinThenOnPath) {
  const CheckCase& c = GetParam();
  test::TempDir dir;
  const fs::path bin = dir / "bin", search = dir / "path";
  fs::create_directories(bin);
  fs::create_directories(search);
  // The file in `bin` is never started: it would fail if it were.
  if (c.in_bin) write_script(bin / "ffmpeg", "exit 1");
  // No value means no file at all, which differs from 0, a program that starts and succeeds.
  if (c.path_exit) write_script(search / "ffmpeg", "exit " + std::to_string(*c.path_exit));
  test::ScopedEnv path("PATH", search.c_str());

  const FfmpegStatus status = check_ffmpeg(bin);
  EXPECT_EQ(status.available, c.available);
  // A path is reported only for the file in `bin`. An ffmpeg found through PATH counts as
  // available but leaves the path empty, so this line also tells which of the two places won.
  EXPECT_EQ(status.path, c.in_bin ? std::optional<std::string>((bin / "ffmpeg").string()) : std::nullopt);
}

// InBinAndOnPath has both files, and the reported path shows that `bin` goes first. OnPathFailing
// shows that being found on PATH is not enough: exit code 3 makes ffmpeg unavailable, just as if
// there were none.
INSTANTIATE_TEST_SUITE_P(Cases, CheckFfmpeg,
                         testing::Values(CheckCase{"InBin", true, std::nullopt, true},
                                         CheckCase{"InBinAndOnPath", true, 0, true},
                                         CheckCase{"OnPathOnly", false, 0, true},
                                         CheckCase{"OnPathFailing", false, 3, false},
                                         CheckCase{"Nowhere", false, std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a `bin` folder the check has PATH alone to go by. The JSON keeps the `path` key with a
// null instead of dropping it.
TEST(CheckFfmpegWithoutBin, FallsBackToPath) {
  test::TempDir dir;
  write_script(dir / "ffmpeg", "exit 0");
  test::ScopedEnv path("PATH", dir.path().c_str());
  const FfmpegStatus status = check_ffmpeg(std::nullopt);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.path, std::nullopt);
  EXPECT_EQ(to_json(status).dump(), R"({"available":true,"path":null})");
}

// A mebibyte is 1048576 bytes, so 3670016 bytes are 3.5 of them and show as 3, rounded down, while
// 104857600 bytes are exactly 100. The raw byte counts stay in the payload beside the text.
TEST(FfmpegDownloadProgress, MessageInWholeMebibytes) {
  EXPECT_EQ(ffmpeg_download_progress(3670016, 104857600).dump(),
            R"({"bytes_downloaded":3670016,"message":"Downloading ffmpeg... 3 / 100 MB","phase":"downloading",)"
            R"("total_bytes":104857600})");
  // A total of 0 means that the size is not known, and the message shows a question mark in its
  // place.
  EXPECT_EQ(ffmpeg_download_progress(2097152, 0)["message"], "Downloading ffmpeg... 2 / ? MB");
}

// An installation started on a fresh catalogue with a `bin` folder of its own.
struct InstallFixture : test::AppFixture {
  // `dir` belongs to the base class, which is built before this member, so it can be used here.
  fs::path bin = dir / "bin";
  // The folder has to exist even for runs that install nothing, because bin_entries() throws on a
  // missing one.
  InstallFixture() { fs::create_directories(bin); }

  // The write connection is held only until this function returns, so it is released before an
  // installation starts.
  void set(const char* key, const std::string& value) {
    auto conn = state.db->lock_write();
    db::set_setting(*conn, key, value);
  }
  // Runs one installation to its end; the payload of its completion event.
  Json install(FfmpegDownloadOptions options = {}) {
    // Events of earlier runs stay in the list, so the wait is for one more than there were. On a
    // second run `before` is 1 and the wait is for the second completion, not satisfied by the
    // first.
    const size_t before = events->payloads("ffmpeg-download-complete").size();
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(start_ffmpeg_install(state, bin, std::move(options)), FfmpegInstallStart::Started);
    EXPECT_TRUE(events->wait_for_count("ffmpeg-download-complete", before + 1));
    return events->payloads("ffmpeg-download-complete").back();
  }
  // Sorted, because a directory is listed in no particular order and the tests compare the whole
  // list.
  std::vector<std::string> bin_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A checksum of the right form, 64 hexadecimal digits, that gets past the format check. The round
// brackets matter: with braces the string would hold just two characters, the one with code 64 and
// an `a`.
const std::string kSomeSha256(64, 'a');

// Settings that must be refused before anything is downloaded. No value leaves the setting
// unwritten, while an empty string is written as such; the EmptyAddress row shows that both end in
// the same message.
struct RefusalCase {
  const char* name;
  std::optional<std::string> url, sha256;
  const char* error_part;
};

class FfmpegInstallRefusal : public testing::TestWithParam<RefusalCase> {};

// These refusals do not come from the start call, which still answers Started as install()
// expects. They arrive as the error of the completion event.
TEST_P(FfmpegInstallRefusal, EndsAtOnceAndLeavesBinAlone) {
  const RefusalCase& c = GetParam();
  InstallFixture f;
  if (c.url) f.set(db::setting::kFfmpegDownloadUrl, *c.url);
  if (c.sha256) f.set(db::setting::kFfmpegDownloadSha256, *c.sha256);

  // Twice: the guard is free again after each refusal.
  for (int run = 0; run < 2; ++run) {
    // The second round would fail inside install() with a start other than Started if the first
    // refusal had left the guard taken.
    const Json result = f.install();
    EXPECT_EQ(result["success"], false);
    EXPECT_NE(result["error"].get<std::string>().find(c.error_part), std::string::npos) << result.dump();
    // Checked with no further wait, so the job must no longer count as running by the time its
    // completion event can be seen.
    EXPECT_FALSE(f.state.jobs->running(JobKind::FfmpegInstall));
  }
  // A download announces itself with a progress event before anything else, so an empty list shows
  // that none was begun.
  EXPECT_TRUE(f.events->payloads("ffmpeg-download-progress").empty());
  EXPECT_TRUE(f.bin_entries().empty());
}

// The last two rows have one wrong setting each and a well-formed other one, so the message can
// only be about the wrong one. The checksum `abc` has valid digits but 3 of them instead of 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, FfmpegInstallRefusal,
    testing::Values(RefusalCase{"NoSettings", std::nullopt, std::nullopt, "system's package manager"},
                    RefusalCase{"AddressOnly", "https://127.0.0.1/f.zip", std::nullopt, "system's package manager"},
                    RefusalCase{"ChecksumOnly", std::nullopt, kSomeSha256, "system's package manager"},
                    RefusalCase{"EmptyAddress", "", kSomeSha256, "system's package manager"},
                    RefusalCase{"PlainHttp", "http://127.0.0.1/f.zip", kSomeSha256, "must start with https://"},
                    RefusalCase{"ShortChecksum", "https://127.0.0.1/f.zip", "abc", "64 hexadecimal digits"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing folder, unlike bad settings, is refused by the start call itself, and the guard must
// not stay taken after it.
TEST(FfmpegInstallStart, WithoutBinFolderRefuses) {
  InstallFixture f;
  EXPECT_EQ(start_ffmpeg_install(f.state, std::nullopt), FfmpegInstallStart::NoBinDir);
  EXPECT_FALSE(f.state.jobs->running(JobKind::FfmpegInstall));
}

// A zip written at test time: each entry a name and its bytes.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  ASSERT_EQ(archive_write_open_filename(zip, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    // No execute permission in the archive. The 0755 that the download test finds on the installed
    // files therefore has to come from the installation.
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_write_header(zip, entry);
    archive_write_data(zip, data.data(), data.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, the list of entries at its end, so it has to come
  // after the last entry.
  archive_write_close(zip);
  archive_write_free(zip);
}

// The checksum as lower-case hexadecimal text, the form the setting takes. SHA-256 gives 32 bytes,
// hence 64 digits.
std::string sha256_of(const fs::path& path) {
  const std::string data = test::read_text(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits for each byte, with a leading zero where needed: the byte 10 becomes `0a`. Without
  // the padding the text could come out shorter than 64.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The loopback HTTPS server with the test archives.
class HttpsServer : public test::HttpsServer {
 public:
  HttpsServer() {
    // The file in `doc` has the right name in the wrong folder and comes before the real one, so
    // an installation that took the first entry named ffmpeg would install the wrong bytes.
    write_zip(files() / "full.zip", {{"build-1/README.txt", "readme"},
                                     {"doc/ffmpeg", "not this one"},
                                     {"build-1/bin/ffmpeg", "new ffmpeg"},
                                     {"build-1/bin/ffprobe", "new ffprobe"}});
    // Here `bin` is at the top of the archive instead of inside a build folder. The ffmpeg in it
    // still counts as found, as the error for the missing ffprobe shows.
    write_zip(files() / "ffmpeg-only.zip", {{"bin/ffmpeg", "new ffmpeg"}});
  }
};

// One download and its outcome. The defaults describe a success, so a row states only what differs
// from it; the size limit defaults to the installation's own.
struct DownloadCase {
  const char* name;
  const char* route;                 // on the test server; its last part names the archive
  const char* error_part = nullptr;  // none: the installation succeeds
  bool right_checksum = true;
  uint64_t max_archive_bytes = FfmpegDownloadOptions{}.max_archive_bytes;
};

// One server is shared by all cases and lives from before the first to after the last. The cases
// only read its files; what they change is in their own fixture.
class FfmpegDownload : public testing::TestWithParam<DownloadCase> {
 protected:
  static void SetUpTestSuite() { server = new HttpsServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static HttpsServer* server;
};
HttpsServer* FfmpegDownload::server = nullptr;

TEST_P(FfmpegDownload, InstallsBothOrLeavesBinAsItWas) {
  const DownloadCase& c = GetParam();
  InstallFixture f;
  // An earlier ffmpeg, without an ffprobe, so that a replaced file, an untouched one and an added
  // one can be told apart.
  std::ofstream(f.bin / "ffmpeg") << "old ffmpeg";
  // The redirect and stall routes end in the same file name as the plain one, so the checksum is
  // taken from the archive behind each of them.
  const fs::path archive = server->files() / fs::path(c.route).filename();
  f.set(db::setting::kFfmpegDownloadUrl, server->url(c.route));
  // The archive of the NotFound case does not exist and cannot be hashed. It gets the well-formed
  // checksum instead, so that the settings are accepted and the request is really sent.
  f.set(db::setting::kFfmpegDownloadSha256, c.right_checksum && fs::exists(archive) ? sha256_of(archive) : kSomeSha256);

  FfmpegDownloadOptions options;
  // The test server's certificate is not known to the system, so the client is told to accept it
  // as its authority.
  options.ca_file = server->cert();
  // Keeps the StalledBody case short: a body that stops arriving is given up after a second.
  options.stall_timeout = std::chrono::seconds(1);
  options.max_archive_bytes = c.max_archive_bytes;
  const Json result = f.install(options);

  EXPECT_FALSE(f.state.jobs->running(JobKind::FfmpegInstall));
  EXPECT_EQ(f.events->payloads("ffmpeg-download-progress").front()["message"], "Downloading ffmpeg...");
  if (!c.error_part) {
    EXPECT_EQ(result.dump(), R"({"success":true})");
    EXPECT_EQ(f.bin_entries(), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
    EXPECT_EQ(test::read_text(f.bin / "ffmpeg"), "new ffmpeg");
    EXPECT_EQ(test::read_text(f.bin / "ffprobe"), "new ffprobe");
    // Only the permission bits are compared, and they include the execute bits that the archive's
    // entries lack.
    EXPECT_EQ(fs::status(f.bin / "ffprobe").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(f.events->payloads("ffmpeg-download-progress").back()["phase"], "extracting");
  } else {
    EXPECT_EQ(result["success"], false);
    EXPECT_NE(result["error"].get<std::string>().find(c.error_part), std::string::npos) << result.dump();
    // The whole folder is compared, so a leftover temporary file would fail this too. In the
    // WithoutFfprobe case it shows that the ffmpeg that was found is not installed alone.
    EXPECT_EQ(f.bin_entries(), std::vector<std::string>{"ffmpeg"});
    EXPECT_EQ(test::read_text(f.bin / "ffmpeg"), "old ffmpeg");
  }
}

// TooLarge keeps the right checksum, so the limit alone can stop it: the local headers of the four
// entries take at least 30 bytes each, which is already more than 100. The two redirect rows
// differ only in the scheme they lead to, and a redirect away from HTTPS is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FfmpegDownload,
    testing::Values(DownloadCase{"Success", "files/full.zip"},
                    DownloadCase{"RedirectToHttps", "redirect/full.zip"},
                    DownloadCase{"WrongChecksum", "files/full.zip", "does not match", false},
                    DownloadCase{"RedirectToHttpRefused", "redirect-http/full.zip", "Failed to start download"},
                    DownloadCase{"NotFound", "files/none.zip", "Download failed: HTTP 404 Not Found"},
                    DownloadCase{"WithoutFfprobe", "files/ffmpeg-only.zip", "(found_ffmpeg=true, found_ffprobe=false)"},
                    DownloadCase{"TooLarge", "files/full.zip", "larger than 100 bytes", true, 100},
                    DownloadCase{"StalledBody", "stall/full.zip", "Download error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The archive does not exist, so each run ends quickly with a 404; the guard has to work the same
// whether or not an installation succeeds.
TEST(FfmpegInstallGuard, OneInstallationAtATime) {
  HttpsServer server;
  InstallFixture f;
  f.set(db::setting::kFfmpegDownloadUrl, server.url("files/none.zip"));
  f.set(db::setting::kFfmpegDownloadSha256, kSomeSha256);
  FfmpegDownloadOptions options;
  options.ca_file = server.cert();
  {
    // Holds the first installation at its progress event, so the second start is certain to fall
    // within it instead of racing with its end. The gate must be gone before the wait for the
    // completion, hence the block around it.
    test::EventGate gate(*f.events, "ffmpeg-download-progress");
    ASSERT_EQ(start_ffmpeg_install(f.state, f.bin, options), FfmpegInstallStart::Started);
    ASSERT_TRUE(gate.wait_until_held());
    EXPECT_EQ(start_ffmpeg_install(f.state, f.bin, options), FfmpegInstallStart::AlreadyRunning);
  }
  ASSERT_TRUE(f.events->wait_for("ffmpeg-download-complete"));
  // Free again as soon as the completion is out.
  EXPECT_EQ(f.install(options)["error"], "Download failed: HTTP 404 Not Found");
}

}  // namespace
