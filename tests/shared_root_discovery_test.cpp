// The remote shared root as the page asks for it, and the configured server address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/settings.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "support/sync_stand_in.h"
#include "sync/client.h"
#include "sync/protocol.h"

using namespace velvio;
using ::testing::HasSubstr;

namespace {

struct DiscoveryFixture : test::AppFixture {
  test::SyncStandIn server;

  void set(const char* key, const std::string& value) {
    auto conn = state.db->lock_write();
    db::set_setting(*conn, key, value);
  }
  void configure() {
    set("sync_server_url", server.url());
    set("device_uuid", "uuid-this");
  }
  // Another PC of the library tells the server its shared root.
  void other_pc_registers(const std::string& root) {
    sync::push_shared_root(sync::create_sync_client(server.url(), "uuid-other"), root);
  }
  size_t full_state_requests() {
    size_t n = 0;
    for (const auto& entry : server.log()) n += entry.dump().find("full-state") != std::string::npos;
    return n;
  }
};

}  // namespace

TEST(SharedRootDiscovery, RemoteRootIsAskedOnlyWhenSyncIsConfigured) {
  DiscoveryFixture f;
  f.other_pc_registers("D:\\OneDrive\\Photos");
  // Without a server address (or without a device identity) nothing is sent.
  EXPECT_EQ(f.ok("get_remote_shared_root"), nullptr);
  f.set("sync_server_url", f.server.url());
  EXPECT_EQ(f.ok("get_remote_shared_root"), nullptr);
  EXPECT_EQ(f.full_state_requests(), 0u);

  f.set("device_uuid", "uuid-this");
  EXPECT_EQ(f.ok("get_remote_shared_root"), "D:\\OneDrive\\Photos");
  // The latest registration wins, and the path comes back exactly as it was sent.
  f.other_pc_registers("/home/ann/Cloud/Photos");
  EXPECT_EQ(f.ok("get_remote_shared_root"), "/home/ann/Cloud/Photos");
  EXPECT_EQ(f.full_state_requests(), 2u);
}

TEST(SharedRootDiscovery, NoRootOrAFailingServerGivesNullAndOnlyALogLine) {
  DiscoveryFixture f;
  f.configure();
  EXPECT_EQ(f.ok("get_remote_shared_root"), nullptr);

  f.other_pc_registers("D:\\Photos");
  test::LogCapture log;
  f.server.fault({{"route", "GET /sync/full-state"}, {"status", 500}, {"body", "down for maintenance"}, {"count", 1}});
  EXPECT_EQ(f.ok("get_remote_shared_root"), nullptr);
  EXPECT_THAT(log.text(), HasSubstr("Failed to get remote shared root: Full state failed: down for maintenance"));
  f.server.fault({{"route", "GET /sync/full-state"}, {"status", 200}, {"body", "not json"}, {"count", 1}});
  EXPECT_EQ(f.ok("get_remote_shared_root"), nullptr);
  EXPECT_THAT(log.text(), HasSubstr("Failed to get remote shared root: Failed to parse full state"));

  // An address the client refuses is a failed request too, not a failed command.
  f.set("sync_server_url", "http://sync.example.com");
  EXPECT_EQ(f.ok("get_remote_shared_root"), nullptr);
  EXPECT_THAT(log.text(), HasSubstr("Failed to get remote shared root: Sync server address must use https"));
}

TEST(SharedRootDiscovery, ServerAddressForTheStatusLine) {
  DiscoveryFixture f;
  EXPECT_EQ(f.ok("get_sync_server_url"), nullptr);
  f.configure();
  EXPECT_EQ(f.ok("get_sync_server_url"), f.server.url());
}
