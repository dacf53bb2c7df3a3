// The sync set-up command line; see configure_sync.h.
#include "app/configure_sync.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "db/database.h"
#include "sync/config.h"
#include "sync/setup.h"

namespace velvio::app {
namespace {

constexpr const char* kConfigureUsage =
    "usage: velvio --configure-sync URL [--device-name NAME] [--device-id N]\n"
    "  URL              the sync server's address (https; http only on this machine)\n"
    "  --device-name    this device's name as the other devices see it\n"
    "  --device-id N    this device's id on the sync server\n";

// Returns the exit status for a usage error, so callers can report and leave in one statement.
int usage(const std::string& problem = "") {
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  std::fputs(kConfigureUsage, stderr);
  return 2;
}

}  // namespace

const char* configure_sync_usage() { return kConfigureUsage; }

int run_configure_sync(int argc, char** argv) {
  // The count is tested first, which makes argv[1] and argv[2] readable below.
  if (argc < 3 || std::string_view(argv[1]) != kConfigureSyncOption) return usage();
  const std::string url = argv[2];
  std::optional<std::string> name;
  std::optional<int64_t> remote_id;
  for (int i = 3; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Every option takes a value, so an argument in last place is an error; this also keeps the
    // ++i below within argv. A repeated option overrides the earlier one.
    if (i + 1 >= argc) return usage();
    if (arg == "--device-name") {
      name = argv[++i];
    } else if (arg == "--device-id") {
      remote_id = sync::parse_decimal(argv[++i]);
      // The index has already moved on, so argv[i] is the rejected value and not the option's
      // name.
      if (!remote_id) return usage(fmt::format("Device id must be a decimal number: {}", argv[i]));
    } else {
      return usage();
    }
  }
  // The database is opened only once all arguments have passed, so a usage error leaves the
  // catalogue untouched.
  try {
    auto db = db::init_database();
    // Declared after db and therefore destroyed before it.
    auto conn = db->lock_write();
    sync::DeviceIdentity identity = sync::configure_sync(*conn, url, name, remote_id);
    std::printf("Sync server: %s\nDevice uuid: %s\nDevice name: %s\n", url.c_str(), identity.uuid.c_str(),
                identity.name.value_or("").c_str());
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to configure sync: %s\n", e.what());
    return 1;
  }
}

}  // namespace velvio::app
