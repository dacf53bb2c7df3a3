// The sync set-up command line of the program, on a fresh catalogue and a second time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "db/database.h"
#include "db/settings.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "sync/setup.h"

using namespace velvio;
using ::testing::HasSubstr;

namespace {
// What one finished run of the program left behind: its exit status and the whole text of both
// output streams.
struct SetupRun {
  int status;
  std::string out;
  std::string err;
};

// The run is a real child process. LOCALAPPDATA points into the temporary home, so runs given the
// same home share one catalogue, and that is how a second run meets the settings of the first.
SetupRun configure(const test::TempDir& home, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--configure-sync"};
  all.insert(all.end(), args.begin(), args.end());
  test::ChildProcess child(VELVIO_BINARY, all, {{"LOCALAPPDATA", home.path().string()}}, home / "out.txt",
                           home / "err.txt");
  // The output files are read only after this wait, when the child has written all it will write.
  int status = child.wait_exit(std::chrono::seconds(60));
  return {status, test::read_text(home / "out.txt"), test::read_text(home / "err.txt")};
}

// Opens the same catalogue the child used, under the LOCALAPPDATA that configure gave it. Call it
// only between runs. A key that was not stored gives nullopt, which differs from an empty value.
std::optional<std::string> stored_setting(const test::TempDir& home, const char* key) {
  auto db = db::init_database_at(home.path() / "Velvio" / "velvio.db");
  auto conn = db->lock_read();
  return db::get_setting(*conn, key);
}
}  // namespace

TEST(SyncSetup, CommandLineStoresTheSettingsAndKeepsTheUuid) {
  test::TempDir home;
  SetupRun first = configure(home, {"https://sync.example/wp", "--device-name", "Office PC", "--device-id", "12"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The match points into first.out rather than copying it, so first has to live as long as uuid
  // is used, which is to the end of the test.
  std::smatch uuid;
  ASSERT_TRUE(std::regex_search(first.out, uuid,
                                std::regex("Device uuid: ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\n")))
      << first.out;
  EXPECT_THAT(first.out, HasSubstr("Device name: Office PC\n"));
  EXPECT_EQ(stored_setting(home, "sync_server_url"), "https://sync.example/wp");
  EXPECT_EQ(stored_setting(home, "device_uuid"), uuid[1].str());
  EXPECT_EQ(stored_setting(home, "device_name"), "Office PC");
  EXPECT_EQ(stored_setting(home, "device_remote_id"), "12");

  // A second run changes the address and keeps the uuid, name and id it is not given.
  SetupRun second = configure(home, {"http://127.0.0.1:8080"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("Device uuid: " + uuid[1].str() + "\n"));
  EXPECT_THAT(second.out, HasSubstr("Device name: Office PC\n"));
  // Plain http is accepted because the host is the loopback address; the next test has the same
  // scheme refused for another host.
  EXPECT_EQ(stored_setting(home, "sync_server_url"), "http://127.0.0.1:8080");
  EXPECT_EQ(stored_setting(home, "device_remote_id"), "12");
}

// The exit status tells the two kinds of refusal apart: 1 for an address that is not acceptable, 2
// for a command line that cannot be understood.
TEST(SyncSetup, RefusedAddressesAndUsageErrorsStoreNothing) {
  test::TempDir home;
  SetupRun plain = configure(home, {"http://sync.example"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.err, HasSubstr("Sync server address must use https: http://sync.example"));
  EXPECT_EQ(stored_setting(home, "sync_server_url"), std::nullopt);
  EXPECT_EQ(stored_setting(home, "device_uuid"), std::nullopt);

  // The id must be a number as a whole: "12x" is not read as 12.
  EXPECT_EQ(configure(home, {"https://sync.example", "--device-id", "12x"}).status, 2);
  EXPECT_EQ(configure(home, {}).status, 2);
  EXPECT_EQ(configure(home, {"https://sync.example", "--device-name"}).status, 2);
  EXPECT_EQ(stored_setting(home, "sync_server_url"), std::nullopt);
}

TEST(SyncSetup, UuidsAreRandomVersionFour) {
  std::string a = sync::new_device_uuid(), b = sync::new_device_uuid();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  // Index 14 is the first digit of the third group (8 digits, a hyphen, 4 digits, a hyphen), where
  // a uuid carries its version.
  EXPECT_EQ(a[14], '4');
}

TEST(SyncSetup, AnAddressThatCannotBeReachedIsRefused) {
  // Without a port the scheme's own port is used (443, or 80 for a local http server); a port that
  // no server can listen on, or a ":" with no port after it, is refused before anything is stored.
  test::TempDir home;
  // The last address has colons inside its brackets, so only the colon after the "]" may be taken
  // for the one that introduces a port.
  for (const char* unusable : {"https://sync.example:0", "https://sync.example:0/wp", "http://127.0.0.1:0",
                               "http://127.0.0.1:", "http://127.0.0.1:/", "https://[::1]:/wp"}) {
    SetupRun run = configure(home, {unusable});
    EXPECT_EQ(run.status, 1) << unusable;
    EXPECT_THAT(run.err, HasSubstr("Sync server address has no usable port: ")) << unusable;
    EXPECT_EQ(stored_setting(home, "sync_server_url"), std::nullopt) << unusable;
  }
  // An address with no colon after the host is not a missing port. The name is a reserved one with
  // no server behind it, so storing the settings needs no answer from a server.
  EXPECT_EQ(configure(home, {"https://sync.example"}).status, 0);
}
