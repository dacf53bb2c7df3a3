// The self-updater against a loopback HTTPS server: the release record, version comparison,
// the minisign signature made here with a key pair of the test's own, and the installation
// into a temporary application folder that either holds the new version afterwards (the old one
// kept beside it) or is exactly as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/error.h"
#include "services/updater.h"
#include "support/https_server.h"
#include "support/update_fixtures.h"

using namespace velvio;
using namespace velvio::services;
using velvio::test::SigningKey;
using velvio::test::tar_gz;
using velvio::test::write_text;
namespace fs = std::filesystem;

namespace {

// A shell script stands in for the program: running it prints its version and a newline, so a test
// finds out which version is installed by starting it. Expected outputs therefore end in "\n".
std::string program_printing(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// The folder's files and their contents, sorted by name.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keys are paths relative to dir, such as "share/readme", so snapshots of two folders compare
    // equal when they hold the same files. Empty folders and file modes do not show up here.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = test::read_text(e.path());
  }
  return out;
}

// Both the version the updater is told is running and the one the installed script prints. Offers
// are measured against it: 0.1.142 is newer, 0.1.140 is not.
constexpr const char* kRunning = "0.1.141";

// A gzip stream whose start the archive reader refuses without a message of its own.
const std::string kDamagedArchive(
    "\x1f\x8b\x08\x00\x99\x9a\x23\x6b\x00\x03\x2b\x4b\xcd\x29\xcb\xcc"
    "\x67\xa0\x29\x30\x30\x30\x30\x33\x31\x51\x00\xd1\x40\x80\x4e\x83"
    "\x80\xa1\x02\x82\x6d\xa0\x60\x60\x68\x60\x62\x60\xcc\xa0\x60\x40"
    "\x5b\x67\x41\x40\x69\x71\x49\x62\x11\xd0\x29\x94\x9a\x83\xee\xb9"
    "\x21\x02\x2a\x06\xda\x01\xa3\x60\x40\x81\x9e\x9e\x7e\x6a\x71\x72"
    "\x62\x40\x80\x4e\x83\x80\xb1\x02\x82\x6d\xa0\x60\x60\x68\x60\x66"
    "\x6c\xc0\xa0\x60\x40\x4b\x47\xc1\x40\x69\x71\x49\x62\x11\xd0\x29"
    "\x94\x9a\x00\x0c\x00\x00\x5b",
    119);

// Each test gets its own temporary root with an old version installed under apps/Velvio, while the
// server and the key are shared by the suite. A test publishes a release first, which sets
// options.endpoint, then checks for it and passes the result to the installation.
class Updater : public testing::Test {
 protected:
  // Runs once for each suite built on this fixture, so UpdateRefusal gets a server and a key of
  // its own after those of Updater are deleted.
  static void SetUpTestSuite() {
    server = new test::HttpsServer();
    key = new SigningKey();
  }
  static void TearDownTestSuite() {
    delete server;
    delete key;
  }

  Updater() {
    fs::create_directories(app);
    write_text(app / "velvio", program_printing(kRunning));
    // started_version executes this file directly, so it needs the execute bit.
    fs::permissions(app / "velvio", fs::perms::owner_all);
    write_text(app / "data.txt", "old");
    options.pubkey = key->pubkey();
    options.current_version = kRunning;
    // The test server's own certificate serves as the CA file, which lets the HTTPS connection to
    // it be verified.
    options.ca_file = server->cert();
    options.stall_timeout = std::chrono::seconds(2);
  }

  // Serves `archive` and a release record of `version` pointing at `route` + the archive's name.
  void publish(const std::string& version, const std::string& archive, const std::string& signature,
               const std::string& route = "files") {
    // The number is raised once per release and used again for the record, so archive and record
    // of one release share it. After publishing, a test can rebuild the archive's URL from serial.
    // It is never reset, so a later release does not overwrite the files of an earlier one.
    const std::string name = fmt::format("update-{}.tar.gz", ++serial);
    write_text(server->files() / name, archive);
    // The signature goes in as given, without a check against the archive, so that a test can
    // publish one that does not fit.
    Json record = {{"version", version},
                   {"notes", "Faster grid"},
                   {"pub_date", "2026-12-01T00:00:00Z"},
                   {"platforms", {{kUpdatePlatform, {{"url", server->url(route + "/" + name)}, {"signature", signature}}}}}};
    const std::string record_name = fmt::format("record-{}.json", serial);
    write_text(server->files() / record_name, record.dump());
    // The record is always served from "files"; only the archive takes the given route. A route
    // such as "truncate" therefore disturbs the download and leaves the check working.
    options.endpoint = server->url("files/" + record_name);
  }
  // Signs exactly the bytes that are served. The version goes into the record alone; sign is not
  // told it.
  void publish_signed(const std::string& version, const std::string& archive, const std::string& route = "files") {
    publish(version, archive, key->sign(archive), route);
  }
  // Replaces both installed files and adds one in a subfolder, so a comparison of contents shows
  // whether the whole archive arrived.
  std::string new_version_archive() const {
    return tar_gz({{"velvio", program_printing("0.2.0"), 0755}, {"data.txt", "new"}, {"share/readme", "hello"}});
  }

  // What the application folder's program prints: the version that a restart would run.
  std::string started_version(const fs::path& dir) const {
    // The output files lie in root, outside apps, so that starting a program adds nothing to what
    // beside_app lists or contents reads.
    test::ChildProcess run((dir / "velvio").string(), {}, {}, root / "run.out", root / "run.err");
    EXPECT_EQ(run.wait_exit(), 0);
    return test::read_text(root / "run.out");
  }
  // Staging folders and the previous version are created next to the application folder, so this
  // list reveals leftovers. It is sorted because directory iteration has no defined order.
  std::vector<std::string> beside_app() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(app.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static test::HttpsServer* server;
  static SigningKey* key;
  static inline int serial = 0;
  test::TempDir root;
  // Built from root, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path app = root / "apps" / "Velvio";
  UpdaterOptions options;
};
test::HttpsServer* Updater::server = nullptr;
SigningKey* Updater::key = nullptr;

TEST(CompareVersions, NumericByThreeParts) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  // Parts compare as numbers: 141 is above 2, although "141" sorts before "2" as text. A missing
  // part counts as 0, and a fourth part or a suffix such as "-beta" is ignored.
  for (const Case& c : {Case{"0.1.141", "0.1.2", 1}, Case{"0.1.2", "0.1.141", -1}, Case{"0.1.141", "0.1.141", 0},
                        Case{"1", "1.0.0", 0}, Case{"0.2", "0.1.999", 1}, Case{"1.0.0.9", "1.0.0", 0},
                        Case{"2.0.0-beta", "2.0.0", 0}, Case{"10.0.0", "9.9.9", 1}}) {
    // Only the sign of the result matters. The expression folds any positive value to 1 - 0 = 1,
    // any negative one to 0 - 1 = -1, and zero to 0.
    const int got = compare_versions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(PlaceholderEndpoint, OnlyUnderThePlaceholderServer) {
  EXPECT_TRUE(is_placeholder_endpoint("https://updates.velvio.invalid/wp-json/velvio/v1/update/check",
                                      "https://updates.velvio.invalid"));
  // This host merely begins with the placeholder's text, so a plain prefix comparison would
  // wrongly accept it. The match has to end where the host name ends.
  EXPECT_FALSE(is_placeholder_endpoint("https://updates.velvio.invalid.example.com/x", "https://updates.velvio.invalid"));
  EXPECT_FALSE(is_placeholder_endpoint("https://example.com/wp-json/velvio/v1/update/check",
                                       "https://updates.velvio.invalid"));
}

TEST_F(Updater, CheckOffersOnlyANewerVersion) {
  // Status 204 is the server's answer for "no update" and gives an empty result, whereas 404 and
  // 500 throw.
  options.endpoint = server->url("status/204");
  EXPECT_EQ(check_for_update(options), std::nullopt);

  // Equal, older and empty versions are not errors, only no offer. In 0.0.999 the large last part
  // does not count, because the second part already decides.
  for (const char* version : {"0.1.141", "0.1.140", "0.0.999", ""}) {
    publish_signed(version, new_version_archive());
    EXPECT_EQ(check_for_update(options), std::nullopt) << version;
  }

  // Without a version there is nothing to offer, and the missing platforms are not reported. A
  // newer version that lacks this platform does throw, as the failure cases below show.
  write_text(server->files() / "no-version.json", R"({"notes":"x"})");
  options.endpoint = server->url("files/no-version.json");
  EXPECT_EQ(check_for_update(options), std::nullopt);

  publish_signed("0.1.142", new_version_archive());
  const auto release = check_for_update(options);
  ASSERT_TRUE(release);
  // The names change on the way: the record's "notes" becomes "body" and "pub_date" becomes
  // "date". The whole object is compared, so an extra key, such as the signature, would fail the
  // test.
  Json expected = {{"version", "0.1.142"},
                   {"currentVersion", "0.1.141"},
                   {"date", "2026-12-01T00:00:00Z"},
                   {"body", "Faster grid"},
                   {"url", server->url(fmt::format("files/update-{}.tar.gz", serial))}};
  EXPECT_EQ(to_json(*release), expected);
}

TEST_F(Updater, CheckFailuresSayWhy) {
  struct Case {
    std::string endpoint;
    const char* error_part;
  };
  // Keeps the stalled case short: the check gives up after half a second.
  options.check_timeout = std::chrono::milliseconds(500);
  write_text(server->files() / "not-json.json", "<html>");
  write_text(server->files() / "slow.json", std::string(1000, ' '));
  write_text(server->files() / "no-platform.json", R"({"version":"9.0.0","platforms":{"windows-x86_64":{"url":"x"}}})");
  // Copying a value recurses once per level: 300,000 levels would overflow the stack.
  write_text(server->files() / "deep.json",
             R"({"version":"9.0.0","platforms":)" + std::string(300000, '[') + std::string(300000, ']') + "}");
  // The nested record is valid JSON but gets the same message as a page that is not JSON. The last
  // address is refused for its scheme.
  for (const Case& c : {Case{server->url("status/500"), "Server returned 500"},
                        Case{server->url("files/none.json"), "Server returned 404"},
                        Case{server->url("files/not-json.json"), "not a JSON object"},
                        Case{server->url("files/no-platform.json"), "no signed download for linux-x86_64"},
                        Case{server->url("files/deep.json"), "not a JSON object"},
                        Case{server->url("stall/slow.json"), "timed out"},
                        Case{"http://127.0.0.1:1/check", "must start with https://"}}) {
    options.endpoint = c.endpoint;
    try {
      check_for_update(options);
      ADD_FAILURE() << c.endpoint << " was accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
  }
}

TEST_F(Updater, InstallsTheNewVersionAndKeepsThePreviousUntilItStarts) {
  const std::string archive = new_version_archive();
  publish_signed("0.2.0", archive);
  const auto release = check_for_update(options);
  ASSERT_TRUE(release);

  // The length is stored but the chunks are added up, so arrived equals the archive's size only if
  // every byte is reported exactly once.
  uint64_t announced = 0, arrived = 0;
  int finished = 0;
  UpdateProgress progress{[&](uint64_t length) { announced = length; }, [&](uint64_t chunk) { arrived += chunk; },
                          [&] { ++finished; }};
  const fs::path program = download_and_install_update(*release, options, app, progress);

  // The returned path has its symbolic links resolved, and the temporary folder may be reached
  // through one, so the expected path is resolved as well.
  EXPECT_EQ(program, fs::canonical(app) / "velvio");
  EXPECT_EQ(announced, archive.size());
  EXPECT_EQ(arrived, archive.size());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(started_version(app), "0.2.0\n");
  EXPECT_EQ(contents(app), (std::map<std::string, std::string>{
                               {"velvio", program_printing("0.2.0")}, {"data.txt", "new"}, {"share/readme", "hello"}}));
  const fs::path previous = previous_version_dir(app);
  EXPECT_EQ(previous, root / "apps" / "Velvio.previous");
  EXPECT_EQ(started_version(previous), std::string(kRunning) + "\n");
  EXPECT_EQ(beside_app(), (std::vector<std::string>{"Velvio", "Velvio.previous"}));

  // The new version, once started, lets the previous one go.
  remove_previous_version(app);
  EXPECT_EQ(beside_app(), std::vector<std::string>{"Velvio"});
}

// An update killed during its download (SIGKILL, in a forked child, as the download starts)
// leaves the installed version as it was and its staging folder beside it; the next start removes
// that folder.
TEST_F(Updater, TheStagingFolderOfAKilledUpdateGoesAtTheNextStart) {
  publish_signed("0.2.0", new_version_archive());
  const auto release = check_for_update(options);
  ASSERT_TRUE(release);
  const pid_t child = ::fork();
  if (child == 0) {
    // The length callback runs once the staging folder exists, which makes it a fixed point at
    // which to die with the folder in place.
    UpdateProgress progress{[](uint64_t) { ::raise(SIGKILL); }, {}, {}};
    try {
      download_and_install_update(*release, options, app, progress);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the callback not run, the child would have left through _exit(0). Requiring death by a
  // signal proves that the update was cut off midway.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(started_version(app), std::string(kRunning) + "\n");
  EXPECT_EQ(beside_app().size(), 2u) << "the kill leaves the staging folder";

  remove_update_staging(app);
  EXPECT_EQ(beside_app(), std::vector<std::string>{"Velvio"});
}

// The archive is signed, but its modes need not survive: every entry is installed without setuid,
// setgid or sticky bits and writable by its owner alone.
TEST_F(Updater, UnpacksEveryEntryWithPlainModes) {
  // Each installed mode equals the archived one masked with 0755: 04755 becomes 0755, 0666 becomes
  // 0644, and 0640 stays as it is. Names ending in a slash are folders.
  const struct {
    const char* name;
    unsigned archived, installed;
  } cases[] = {
      {"velvio", 04755, 0755}, {"setgid", 02755, 0755}, {"sticky", 01644, 0644}, {"shared", 0666, 0644},
      {"everyone", 0777, 0755}, {"plain", 0640, 0640},  {"open/", 01777, 0755}, {"group/", 02775, 0755},
  };
  std::vector<test::ArchiveEntry> entries;
  for (const auto& c : cases) entries.push_back({c.name, "", c.archived});
  const fs::path archive = root / "modes.tar.gz";
  write_text(archive, tar_gz(entries));
  const fs::path unpacked = root / "unpacked";
  unpack_update_archive(archive, unpacked, 1 << 20);
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat((unpacked / c.name).c_str(), &st), 0) << c.name;
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so one that
    // survived would fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, c.installed) << c.name;
  }
}

// A start of another instance (on another catalogue) while an update downloads leaves that update's
// staging folder alone, and the update still installs; once it has ended nothing is left behind.
TEST_F(Updater, AStartKeepsTheStagingFolderOfAnUpdateInProgress) {
  publish_signed("0.2.0", new_version_archive());
  const auto release = check_for_update(options);
  ASSERT_TRUE(release);
  // Two pipes fix the order: the child reports on started that its download has begun, then blocks
  // on go_on until the parent has done its start-up cleaning.
  int started[2], go_on[2];
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(go_on), 0);
  const pid_t child = ::fork();
  if (child == 0) {  // the other instance: it waits in its download until the start below is done
    UpdateProgress progress{[&](uint64_t) {
                              char byte = 1;
                              (void)!::write(started[1], &byte, 1);
                              (void)!::read(go_on[0], &byte, 1);
                            },
                            {}, {}};
    try {
      download_and_install_update(*release, options, app, progress);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
  ASSERT_EQ(beside_app().size(), 2u) << "the update's staging folder";

  // The update runs in another process, whose memory is not shared, so the cleaning must recognise
  // it by something visible across processes.
  remove_update_staging(app);
  EXPECT_EQ(beside_app().size(), 2u) << "kept while its update runs";
  // Releases the child; without this byte it would stay in its callback and the waitpid below
  // would not return.
  ASSERT_EQ(::write(go_on[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the update failed";
  EXPECT_EQ(started_version(app), "0.2.0\n");
  EXPECT_EQ(beside_app(), (std::vector<std::string>{"Velvio", "Velvio.previous"}));
  for (int fd : {started[0], started[1], go_on[0], go_on[1]}) ::close(fd);
}

// The name selects the release in release_for and also becomes part of the test's name, so it may
// hold only letters, digits and underscores.
struct UpdateRefusalCase {
  const char* name;
  const char* error_part;
};

class UpdateRefusal : public Updater, public testing::WithParamInterface<UpdateRefusalCase> {
 protected:
  // Publishes the case's release; returns it as the check would hand it on.
  UpdateRelease release_for(const std::string& name) {
    const std::string good = new_version_archive();
    // The signature is genuine but made over other bytes than those served, so the key matches and
    // the content does not.
    if (name == "BadSignature") publish("0.2.0", good, key->sign(good + "tampered"));
    else if (name == "WrongKey") publish("0.2.0", good, SigningKey().sign(good));
    else if (name == "HttpRedirect") publish_signed("0.2.0", good, "redirect-http");
    else if (name == "TruncatedDownload") publish_signed("0.2.0", good, "truncate");
    else if (name == "TooLarge") options.max_archive_bytes = 64, publish_signed("0.2.0", good);
    else if (name == "NotAnArchive") publish_signed("0.2.0", "not a tar.gz at all");
    else if (name == "DamagedArchive") publish_signed("0.2.0", kDamagedArchive);
    else if (name == "WithoutProgram") publish_signed("0.2.0", tar_gz({{"data.txt", "new"}}));
    else if (name == "EntryLeavingTheFolder") publish_signed("0.2.0", tar_gz({{"velvio", "x"}, {"../escape", "x"}}));
    else if (name == "NoKeyConfigured") options.pubkey.clear(), publish_signed("0.2.0", good);
    else if (name == "OlderSignedVersion") publish("0.2.0", good, key->sign(good, "0.1.140"));
    else if (name == "OtherSignedVersion") publish("0.2.0", good, key->sign(good, "0.2.1"));
    else if (name == "NoSignedVersion") publish("0.2.0", good, key->sign(good, std::nullopt));
    else publish_signed("0.2.0", good);
    // The check offers the release in every case, even with a bad signature or no key, because
    // those are judged only at the installation.
    UpdateRelease release = *check_for_update(options);
    // A check never returns an older version, so the release is altered afterwards. This shows
    // that the installation compares versions again by itself.
    if (name == "Downgrade") release.version = "0.1.140";
    return release;
  }
};

TEST_P(UpdateRefusal, LeavesTheInstalledVersionUntouched) {
  const UpdateRefusalCase& c = GetParam();
  const UpdateRelease release = release_for(c.name);
  const auto before = contents(app);
  try {
    // All progress callbacks are left empty, so the installation has to work without them.
    download_and_install_update(release, options, app, {});
    ADD_FAILURE() << "installed";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    EXPECT_TRUE(std::string(e.what()).ends_with(". The installed version is unchanged.")) << e.what();
  }
  EXPECT_EQ(contents(app), before);
  EXPECT_EQ(started_version(app), std::string(kRunning) + "\n");
  EXPECT_EQ(beside_app(), std::vector<std::string>{"Velvio"});  // no staging folder left behind
  // The place where "../escape" would land if it were unpacked from a folder beside the
  // application.
  EXPECT_FALSE(fs::exists(root / "apps" / "escape"));
}

// The last argument names each test after its case instead of its index. An expected text is only
// a part of the message; the common ending is checked in the test itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRefusal,
    testing::Values(UpdateRefusalCase{"BadSignature", "signature does not match"},
                    UpdateRefusalCase{"WrongKey", "signed with another key"},
                    UpdateRefusalCase{"Downgrade", "is not newer than the running version 0.1.141"},
                    UpdateRefusalCase{"HttpRedirect", "Failed to start download"},
                    UpdateRefusalCase{"TruncatedDownload", "Download error"},
                    UpdateRefusalCase{"TooLarge", "the update is larger than 64 bytes"},
                    UpdateRefusalCase{"NotAnArchive", "Failed to unpack the update"},
                    UpdateRefusalCase{"DamagedArchive", "Failed to unpack the update: the archive cannot be read"},
                    UpdateRefusalCase{"WithoutProgram", "has no program \"velvio\""},
                    UpdateRefusalCase{"EntryLeavingTheFolder", "refused entry \"../escape\""},
                    UpdateRefusalCase{"NoKeyConfigured", "No update signing key is configured"},
                    UpdateRefusalCase{"OlderSignedVersion", "The signed update is version 0.1.140, not the offered 0.2.0"},
                    UpdateRefusalCase{"OtherSignedVersion", "The signed update is version 0.2.1, not the offered 0.2.0"},
                    UpdateRefusalCase{"NoSignedVersion", "The update's signature names no version"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
